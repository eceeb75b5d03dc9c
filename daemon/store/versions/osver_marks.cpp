/* osver_marks.cpp -- the marks of known versions that the main loop keeps:
 * availability (with the database row), approval (from the database) and
 * the queueing of firmware downloads. */
#include <cstring>
#include <unordered_map>

#include "dberr.h"
#include "osver.h"
#include "queue.h"
#include "threads.h"

// The row is updated before the in-memory mark, so a failed UPDATE leaves the entry unavailable
// and the next enumerate_fw scan tries it again. A caller that passes entry skips look-up, parsing
// and the lock.
int set_osver_available(MYSQL* db, T_ost family, const char* osver, T_ost_entry* entry) {
    static const char* const fname = "set_osver_available";
    int rv = 0;
    if (!db) {
        rv = QRV_EDBQ;
    } else if (!entry) {
        // Look-up and addition share one hold of the lock, as add_osver expects it held. add_osver
        // lets it go only while it inserts the row, and then looks the numbers up again.
        pthread_mutex_lock(&device_osver_lock);
        entry = find_osver(family, osver, nullptr, nullptr);
        if (!entry && !osver) {
            rv = QRV_EINVAL;
        } else if (!entry) {
            T_ver_mmp ver;
            char* text = parse_fwver(osver, &ver, family == OST_RUTOS);
            if (!text)
                rv = QRV_EPARSE;
            else if (!(entry = add_osver(family, text, ver, 0)))
                rv = QRV_EFAIL;
            // add_osver stores its own copy of the text, so this one is released whether or not an
            // entry came back.
            quvlib_free(text, nullptr);
        }
        // Entries are never freed, so entry stays valid without the lock and the UPDATE below does
        // not hold up threads waiting to add versions.
        pthread_mutex_unlock(&device_osver_lock);
    }
    // Tested before the statement: rescanning an unchanged store writes no rows, and enumerate_fw
    // takes -3 as the sign to log nothing and save no event.
    if (rv == 0 && entry->available.load(std::memory_order_relaxed)) {
        rv = -3;
    } else if (rv == 0) {
        // The fixed text has 54 characters and an int at most 11, so the statement always fits.
        char sql[96];
        snprintf(sql, sizeof sql, "UPDATE device_os_versions SET available=true WHERE id=%d",
                 entry->db_value);
        if (mysql_real_query(db, sql, strlen(sql)) != 0) {
            quvlib_debug_area(0, QDA_FWUPD | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Unable to insert new os version into DB.");
            mysql_err(nullptr, db, sql, nullptr);
            rv = QRV_EDBQ;
        } else {
            entry->available.store(1, std::memory_order_relaxed);
        }
    }
    quvlib_debug_retval(QDL_DEBUG, fname, rv);
    return rv;
}

/* The approvals of the rows that have one, by id, in one statement: a
 * statement per version would grow with the registry. 0 or QRV_EDBQ. */
static int read_approvals(MYSQL* db, std::unordered_map<int, int>* approved) {
    static const char sql[] = "SELECT id, approved FROM device_os_versions WHERE approved <> 0";
    if (mysql_real_query(db, sql, sizeof sql - 1) != 0) {
        quvlib_debug_area(0, QDA_FWUPD | QDA_DBQ, QDL_ERR,
                          "Unable to fetch approved states of FW versions.");
        mysql_err(nullptr, db, sql, nullptr);
        return QRV_EDBQ;
    }
    MYSQL_RES* res = mysql_store_result(db);
    if (!res) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Error storing MySQL result.");
        mysql_err(nullptr, db, sql, nullptr);
        return QRV_EDBQ;
    }
    while (MYSQL_ROW row = mysql_fetch_row(res))
        if (row[0] && row[1])
            (*approved)[atoi(row[0])] = atoi(row[1]);
    mysql_free_result(res);
    return 0;
}

int get_os_approvals(MYSQL* db) {
    if (!db)
        return QRV_EDBQ;
    std::unordered_map<int, int> rows;
    // All rows are read before any mark is touched. On a failed statement the old approvals stay,
    // where an empty map would withdraw every one of them.
    int rv = read_approvals(db, &rows);
    if (rv < 0)
        return rv;
    int changes = 0;
    char esc[128];
    for (int f = 0; f < OST_MAX; f++) {
        for (T_ost_entry* e = os_versions[f].load(std::memory_order_acquire); e;
             e = e->next.load(std::memory_order_acquire)) {
            if (e->deleted.load(std::memory_order_relaxed))
                continue;
            /* A row that is not listed (or vanished) is not approved. */
            auto it = rows.find(e->db_value);
            int approved = it == rows.end() ? 0 : it->second;
            // Only differences are stored, logged and counted: an entry at 0 whose row says 1
            // counts once, and the next call passes over it.
            if (approved == e->approved.load(std::memory_order_relaxed))
                continue;
            e->approved.store((uint16_t)approved, std::memory_order_relaxed);
            changes++;
            quvlib_debug_area(0, QDA_FWUPD, QDL_NOTE | QDL_NOTHROTTLE,
                              "Changing approval state for OS type %s version %s to %d.",
                              os_types[f].string, log_text(esc, sizeof esc, e->string), approved);
        }
    }
    return changes;
}

int push_fwdownload(MYSQL* db) {
    if (!db)
        return QRV_EDBQ;
    int queued = 0;
    char esc[128];
    time_t now = time(nullptr);
    for (T_ost_entry* e = os_versions[OST_CONELOS].load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->deleted.load(std::memory_order_relaxed) ||
            e->available.load(std::memory_order_relaxed) ||
            e->in_download_queue.load(std::memory_order_acquire))
            continue;
        // Each failure lengthens the wait by FWDOWN_BACKOFF. With a last attempt at 10000 and two
        // failures, due is 10000 + 2 * 900 = 11800, so the version is skipped up to 11800 and
        // queued from 11801. Without failures it only has to be a later second.
        time_t due = e->last_push_time.load(std::memory_order_relaxed) +
                     (time_t)FWDOWN_BACKOFF * e->down_fail_counter.load(std::memory_order_relaxed);
        if (due >= now)
            continue;
        // Set before the outcome is known, so an attempt the queue refuses also restarts the wait.
        e->last_push_time.store(now, std::memory_order_relaxed);
        // The message carries its own copy of the text. After a successful write it is no longer
        // ours to free; after a failed one it is freed below.
        T_message msg = {MSGT_DATA, OST_CONELOS, 0, quvlib_strdup(e->string, nullptr)};
        /* Marked before the write: the download thread clears the mark once
         * it has served the request, which may happen before msg_write returns. */
        e->in_download_queue.store(1, std::memory_order_release);
        // Without a download thread or its queue the request fails as QRV_EINVAL and takes the
        // same undo path as a refused write.
        queue* q = fwd_thread ? fwd_thread->q_ptr : nullptr;
        int rv = q ? q->msg_write(nullptr, THREAD_QUEUE_SECRET, &msg, QOP_ASYNC) : QRV_EINVAL;
        if (rv == 0) {
            quvlib_debug_area(0, QDA_FWUPD, QDL_INFO,
                              "Request for FW download version %s pushed into download queue.",
                              log_text(esc, sizeof esc, e->string));
            queued++;
            continue;
        }
        // Nothing will serve this request, so the mark has to be taken back here; left at 1, it
        // would make each later call skip the version.
        e->in_download_queue.store(0, std::memory_order_release);
        quvlib_free(msg.content_p, nullptr);
        // QRV_EFULL is passed over silently, as a later call tries the version again.
        if (rv != QRV_EFULL)
            quvlib_debug_area(
                0, QDA_FWUPD, QDL_ERR,
                "Unable to push FW download request for version %s into the FWD thread queue - "
                "error %d.",
                log_text(esc, sizeof esc, e->string), rv);
    }
    return queued;
}
