/* fromdb_syncer.cpp -- the database-to-memory thread: the full registry load
 * at start-up, then every 24 s (or when the database-sync webservice wakes
 * it) the user events and the reload of the devices rows the user interface
 * stamped. A failed cycle is logged and tried again on the next one: the
 * daemon never runs on deaf to the interface. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fromdb.h"
#include "intake.h"

std::atomic<int> db_initial_read{0};
int maxdbcommit = 0;
int trailing_reread = 0;

#define FROMDB_IDLE 24 /* seconds between cycles */

/* The device-commit counter; QRV_EDBQ or QRV_EINVDATA (logged). */
static int read_commit_counter(MYSQL* db, const char* sql, int* out) {
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql, strlen(sql)) != 0) {
        quvlib_debug_area(0, 0, QDL_ERR, "Unable to get max gui commit version from DB. MySQL "
                                         "error follows. The cycle is retried within %d s.",
                          FROMDB_IDLE);
        mysql_err(nullptr, db, nullptr, nullptr);
        return QRV_EDBQ;
    }
    if ((res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, 0, QDL_ERR,
                          "Unable to get devices from DB (get results). MySQL error follows.");
        mysql_err(nullptr, db, nullptr, nullptr);
        return QRV_EDBQ;
    }
    unsigned long long rows = mysql_num_rows(res);
    MYSQL_ROW row = rows == 1 ? mysql_fetch_row(res) : nullptr;
    int rv = 0;
    if (rows != 1) {
        quvlib_debug_area(0, 0, QDL_ERR,
                          "Expected 1 row when getting gui commit version from DB, got: %llu.",
                          rows);
        rv = QRV_EINVDATA;
    } else if (row == nullptr) {
        quvlib_debug_area(0, 0, QDL_ERR, "Invalid row when getting commit version from DB");
        rv = QRV_EINVDATA;
    } else {
        *out = row[0] ? atoi(row[0]) : 0;
    }
    mysql_free_result(res);
    return rv;
}

/* A pass that refused some rows took the others: not a failure. */
static int pass_result(int rv) {
    if (rv > 0)
        quvlib_debug_area(0, QDA_DBQ, QDL_WARN | QDL_NOTHROTTLE,
                          "%d devices rows were refused by the DB read.", rv);
    return rv < 0 ? rv : 0;
}

int fromdb_cycle(void* stack_top, T_thread_info* ti, MYSQL* db, const char* sq_maxcommit) {
    pthread_mutex_lock(&newdevice_lock);
    pthread_mutex_lock(&fromdb_sync_lock);
    quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "fromdb_syncer() active");
    flush_throttled(0);
    read_user_events(stack_top, db, 0);
    int new_commit = 0;
    int rv = read_commit_counter(db, sq_maxcommit, &new_commit);
    if (rv == 0) {
        if (new_commit > maxdbcommit)
            quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "New db commit (%d) detected.", new_commit);
        /* The trailing stamps too, a lower stamp may commit after a higher
         * one; but each of them once more only: one fleet-wide commit must
         * not lock the fleet on every cycle after it. */
        if (trailing_reread > new_commit) /* the counter went back */
            trailing_reread = 0;
        int from = new_commit - COMMIT_TRAILING_WINDOW;
        if (from < trailing_reread)
            from = trailing_reread;
        if (from > maxdbcommit)
            from = maxdbcommit;
        if (from < 0)
            from = 0;
        if (new_commit > 0 && (from < new_commit || !fromdb_retry.empty()))
            rv = pass_result(fromdb_sync(stack_top, ti, db, 0, from, new_commit));
        if (rv != 0) {
            quvlib_debug_area(0, 0, QDL_ERR,
                              "Failure processing DB query; the cycle is retried within %d s.",
                              FROMDB_IDLE);
            mysql_err(nullptr, db, nullptr, nullptr);
        } else {
            if (maxdbcommit > trailing_reread)
                trailing_reread = maxdbcommit;
            maxdbcommit = new_commit;
        }
    }
    taviklib_stackcheck(stack_top, QDL_DEBUG, "fromdb_syncer", __LINE__, 1);
    pthread_mutex_unlock(&fromdb_sync_lock);
    pthread_mutex_unlock(&newdevice_lock);
    return rv;
}

static void* end_with(T_thread_info* ti, int code, int failed) {
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = code;
    if (failed) /* marks the record, so that the start-up stops waiting */
        thread_die(ti, result, 0);
    return result;
}

void* fromdb_syncer(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    int stack_mark_here;
    void* stack_top = &stack_mark_here;
    char sq_maxcommit[256];
    snprintf(sq_maxcommit, sizeof sq_maxcommit, "SELECT %s from %s WHERE %s='%s';", "version",
             G_dbtbl[DT_FLAGS], "id", "user_devchg_version");

    /* The start-up's own wait for the first load bounds this one. */
    MYSQL* db = thread_open_db(ti, "fromdb_syncer", 0);
    if (db == nullptr)
        return end_with(ti, QRV_EINIT, 0);
    initcounter_check("fromdb_syncer", INIT_INIT, 1);

    pthread_mutex_lock(&newdevice_lock);
    int rv = pass_result(fromdb_sync(stack_top, ti, db, 1, 0, 0));
    pthread_mutex_unlock(&newdevice_lock);
    if (rv != 0) {
        quvlib_debug_area(0, 0, QDL_ERR, "Failure processing DB query.");
        mysql_err(nullptr, db, nullptr, nullptr);
        close_db("fromdb_syncer", "end", &db);
        return end_with(ti, QRV_EDBQ, 1);
    }
    db_initial_read.store(1);
    initcounter_add(INIT_DBREAD);

    while (thread_stt(ti) != STT_TERMINATE) {
        fromdb_cycle(stack_top, ti, db, sq_maxcommit);
        thread_idlewait(ti, FROMDB_IDLE, 0);
    }
    close_db("fromdb_syncer", "end", &db);
    return end_with(ti, 0, 0);
}
