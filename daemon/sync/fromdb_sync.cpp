/* fromdb_sync.cpp -- the frame of the registry load: arguments, the
 * statements of the mode, the walk over their rows with the per-device lock
 * and validity test, the release of the locks, the deletions of a reload
 * after every lock is released, the summary lines and the result. */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devdel.h"
#include "fromdb.h"
#include "inflight.h"
#include "todb_keys.h"

// Loads device rows from the database into memory, either everything with its related tables or
// just the devices rows inside a window of commit stamps. One T_fromdb_pass is shared by the whole
// run: run_statements sends each statement, handle_row passes its rows on by kind, and the row
// functions report through the pass's counters, lists and end_rv. A nonzero end_rv stops both
// loops, yet the cleanup in fromdb_sync still runs. fromdb_retry outlives a pass and carries the
// ids of failed devices to the next reload.
std::vector<T_devid>& fromdb_retry = *new std::vector<T_devid>;

static T_linked_data col(const char* name, T_valtype type, uint16_t flags = 0) {
    T_linked_data ld{};
    ld.key = KEY_NONE;
    ld.altname = name;
    ld.value.type = type;
    ld.value.flags = flags;
    return ld;
}

// The desire tells two columns of the same key apart: KEY_HOSTNAME and KEY_FWVER are each selected
// once with 0 and once with 1.
static T_linked_data keycol(T_key_uids key, T_valtype type, int desire = 0, uint16_t flags = 0) {
    T_linked_data ld{};
    ld.key = key;
    ld.select_desire = desire;
    ld.value.type = type;
    ld.value.flags = flags;
    return ld;
}

// Order matters, since rows are read by position: id_device must stay first for handle_row, and
// the columns from FDB_DEV_VEC on become the value vector, which has to include KEY_DEVTYPE. A
// column added here needs FDB_DEV_COLS raised with it.
static const T_linked_data* device_cols() {
    static const T_linked_data c[FDB_DEV_COLS] = {
        col("id_device", TVT_NUM),
        col("config_profile", TVT_NUM),
        keycol(KEY_MACHID, TVT_STR),
        keycol(KEY_DEVTYPE, TVT_NUM), /* the vector starts here */
        col("deleted", TVT_NUM),
        col("device_token", TVT_STR),
        col("cert_token", TVT_STR),
        col("agent_profile", TVT_NUM),
        keycol(KEY_SNMPSUBTYPE, TVT_NUM),
        keycol(KEY_SNMPNAME, TVT_STR), /* the ten stored items */
        keycol(KEY_REGTIME, TVT_LONG),
        keycol(KEY_HOSTNAME, TVT_STR),
        keycol(KEY_HOSTNAME, TVT_STR, 1),
        keycol(KEY_FWVER, TVT_NUM),
        keycol(KEY_FWVER, TVT_NUM, 1),
        keycol(KEY_SERNO, TVT_STR),
        keycol(KEY_FWFNAME, TVT_NUM),
        keycol(KEY_ASIM, TVT_STR),
        keycol(KEY_AGVER, TVT_NUM, 0, VFLAG_ZERO_IS_NULL),
    };
    return c;
}

// Split in the same way at FDB_STATS_VEC: the columns before it are left out of the value vector,
// so fromdb_stats_row can get them only from the raw row.
static const T_linked_data* stats_cols() {
    static const T_linked_data c[FDB_STATS_COLS] = {
        col("id_device", TVT_NUM),
        col("sync", TVT_NUM),
        col("livetime_class", TVT_NUM),
        col("livemiss_class", TVT_NUM),
        col("uptime", TVT_NUM),
        col("mem_total", TVT_NUM),
        col("mem_avail", TVT_NUM),
        col("processes", TVT_NUM),
        col("loadavg1", TVT_FLO),
        col("loadavg5", TVT_FLO),
        col("loadavg15", TVT_FLO),
        col("reboot_counter", TVT_NUM),
        col("last_reboot", TVT_LONG, VFLAG_UNIXTIME | VFLAG_ZERO_IS_NULL),
        col("root_avail", TVT_ULONG),
        keycol(KEY_TIME, TVT_NUM), /* the nine stored items */
        keycol(KEY_VOLTAGE, TVT_FLO),
        keycol(KEY_TEMPER, TVT_NUM),
        keycol(KEY_SIGS, TVT_NUM, 0, VFLAG_ZERO_IS_NULL),
        keycol(KEY_SIGQ, TVT_NUM, 0, VFLAG_ZERO_IS_NULL),
        keycol(KEY_SIGCSQ, TVT_NUM, 0, VFLAG_ZERO_IS_NULL),
        keycol(KEY_SIGRSSI, TVT_NUM, 0, VFLAG_ZERO_IS_NULL),
        keycol(KEY_SIMIP, TVT_STR),
        keycol(KEY_SIMIP6, TVT_STR),
    };
    return c;
}

static const char* const netdev_names[FDB_NETDEV_COLS] = {
    "id_device", "id",         "label",      "active",    "mac",        "ipaddr",
    "ipmask",    "ip6addr",    "ip6pref",    "collisions", "rx_packets", "rx_bytes",
    "rx_errors", "tx_packets", "tx_bytes",   "tx_errors"};

/* A SELECT of plain columns. */
static char* plain_select(MYSQL* db, T_sqltable table, const char* const* names, int n,
                          const char* orderby) {
    std::vector<T_linked_data> c;
    for (int i = 0; i < n; i++)
        c.push_back(col(names[i], i == 0 ? TVT_NUM : TVT_STR));
    // Built even without an ordering, because buildsql takes its address; the null passed in that
    // case is what leaves the ordering out.
    T_linked_data ob = col(orderby ? orderby : "", TVT_NUM);
    return buildsql(db, SC_SELECT, table, c.data(), n, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                    0, orderby ? &ob : nullptr, 0);
}

/* The reload's statement: the window, and the rows of earlier failures.
 * Only numbers enter the condition. */
static char* reload_select(MYSQL* db, int minc, int maxc) {
    // Built without a condition, so that the window can be appended as text below.
    char* base = buildsql(db, SC_SELECT, DT_DEVICES, device_cols(), FDB_DEV_COLS, 0, 0, nullptr,
                          0, nullptr, 0, nullptr, 0, 0, nullptr, 0);
    if (base == nullptr)
        return nullptr;
    std::string sql = base;
    quvlib_free(base, nullptr);
    // A closing semicolon would end the statement before the appended WHERE, so it and any blanks
    // around it are cut off first.
    while (!sql.empty() && (sql.back() == ';' || sql.back() == ' '))
        sql.pop_back();
    char cond[96];
    // The lower bound is exclusive and the upper inclusive: 5 and 13 select stamps 6 to 13. With
    // two full-width ints the text has 65 characters, which fits the buffer.
    snprintf(cond, sizeof cond, " WHERE (gui_version > %d AND gui_version <= %d)", minc, maxc);
    sql += cond;
    // An empty list must add nothing, since IN () is a syntax error. Ids 7 and 9 add " OR
    // id_device IN (7,9)", which fetches those rows whatever their stamp.
    if (!fromdb_retry.empty()) {
        sql += " OR id_device IN (";
        for (size_t i = 0; i < fromdb_retry.size(); i++)
            sql += (i ? "," : "") + std::to_string(fromdb_retry[i]);
        sql += ")";
    }
    return quvlib_strdup(sql.c_str(), nullptr);
}

// Only the pointer is kept, so msg must outlive the pass; the callers here pass literals. A later
// call replaces an earlier result.
void fromdb_end_pass(T_fromdb_pass* p, int rv, const char* msg) {
    p->end_rv = rv;
    p->msg = msg;
}

T_devid fromdb_row_device(T_fromdb_pass* p, int s, long long number, int family) {
    // valid_devid sees only an int, to which 4294967301 would arrive as 5; comparing with the full
    // number rejects an id that does not fit T_devid.
    bool numok = valid_devid((int)number) && number == (T_devid)number;
    T_devid dev = numok ? (T_devid)number : 0;
    // The lock is taken at the device's first row and held until fromdb_sync releases it after the
    // last statement. It comes before the type and flags are read below, and locked_map keeps
    // later rows from locking again.
    if (numok && !p->locked_map[dev]) {
        lock_deviceupd(dev, LCK_SYNCER_FROMDB, 0);
        p->locked_map[dev] = 1;
    }
    // Statements other than the devices one bring no type and pass -1, so the type already in
    // memory is used. This is why the devices statement has to run first in a full load.
    if (family < 0)
        family = numok ? a_devices[dev].devtype : 0;
    uint16_t flags = numok ? device_flags(dev).load(std::memory_order_relaxed) : 0;
    bool deleted = flags & DELETED;
    if (!deleted && numok && valid_devtype(family))
        return dev;
    // A deleted device is refused whatever its type. It is counted for its devices row only, or
    // its rows in other tables would count it again and upset the total checked at the end.
    if (deleted) {
        if (s == FS_DEVICES)
            p->deleted_counter++;
        return 0;
    }
    if (s == FS_DEVICES)
        p->fail_counter++;
    // For the other tables a bad type is logged only if the slot is in use; rows belonging to an
    // empty slot are dropped silently.
    if (!numok)
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Invalid device ID in database: %lld.", number);
    else if (s == FS_DEVICES || (flags & POS_USED))
        quvlib_debug_area(dev, QDA_DBQ, QDL_ERR,
                          "Invalid device type in database (value converted to internal): %d.",
                          family);
    return 0;
}

/* One row of a statement read as text; false ends the pass. */
static bool handle_row(T_fromdb_pass* p, int s, char** row, unsigned ncols) {
    // A row without an id belongs to no device; it is skipped and the pass goes on.
    if (row[0] == nullptr)
        return true;
    long long number = strtoll(row[0], nullptr, 10);
    T_linked_data* v = nullptr;
    int velems = 0;
    int family = -1;
    if (s == FS_DEVICES || s == FS_STATS) {
        const T_linked_data* cols = s == FS_DEVICES ? device_cols() : stats_cols();
        int n = s == FS_DEVICES ? FDB_DEV_COLS : FDB_STATS_COLS;
        int skip = s == FS_DEVICES ? FDB_DEV_VEC : FDB_STATS_VEC;
        velems = n - skip;
        v = buildvalues(nullptr, row, cols, n, skip, 0);
        if (v == nullptr) {
            fromdb_end_pass(p, QRV_EFAIL, "Unable to build values from DB row.");
            return false;
        }
    }
    if (s == FS_DEVICES) {
        int dt = 0;
        // The type is needed before the device is judged, because the slot in memory may not have
        // one yet. Without it the whole pass ends, not just this row.
        if (ld_getkeyval(v, velems, KEY_DEVTYPE, &dt) < 0) {
            ld_free(nullptr, v, velems);
            fromdb_end_pass(p, QRV_EFAIL, "Unable to determine device type.");
            return false;
        }
        family = transform_devtype(dt, US_USER);
    }
    T_devid dev = fromdb_row_device(p, s, number, family);
    // A refused row skips its handler but still reaches the release of its vector. History has no
    // case here, as run_statements gives that statement to fromdb_history_read.
    if (dev != 0) {
        switch (s) {
        case FS_DEVICES:
            fromdb_device_row(p, dev, row, v, family);
            break;
        case FS_STATS:
            fromdb_stats_row(p, dev, row, v);
            break;
        case FS_NETDEVS:
            fromdb_netdev_row(p, dev, row, ncols);
            break;
        case FS_UMODS:
            fromdb_umod_row(p, dev, row);
            break;
        case FS_CUSTOM:
            fromdb_custom_row(p, dev, row, ncols);
            break;
        }
    }
    ld_free(nullptr, v, velems);
    // The handlers can end the pass too, so end_rv is looked at after each row.
    return p->end_rv == 0;
}

/* Runs the statements in order; false when a query or result failed. */
static bool run_statements(T_fromdb_pass* p, char** sqls, int n) {
    for (int s = 0; s < n && p->end_rv == 0; s++) {
        // The server reported no error here, so the code is QRV_EFAIL: fromdb_sync then logs the
        // message alone and does not ask the connection for details.
        if (sqls[s] == nullptr) {
            fromdb_end_pass(p, QRV_EFAIL, "Unable to build the load statements.");
            return true;
        }
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "SQL: %s.", sqls[s]);
        if (s == FS_HISTORY) {
            if (!fromdb_history_read(p, sqls[s])) {
                p->failed_stmt = s;
                return false;
            }
            continue;
        }
        if (mysql_query(p->db, sqls[s]) != 0) {
            fromdb_end_pass(p, QRV_EDBQ, "Error during executing MySQL query.");
            p->failed_stmt = s;
            return false;
        }
        /* The full load streams its rows: a store of every history row would
         * double the memory peak of the start-up. */
        MYSQL_RES* res = s == FS_DEVICES ? mysql_store_result(p->db) : mysql_use_result(p->db);
        if (res == nullptr) {
            fromdb_end_pass(p, QRV_EDBQ, "Error during fetching MySQL query results.");
            p->failed_stmt = s;
            return false;
        }
        // The row count is known up front only for a stored result, which is why the devices
        // statement is not streamed. fromdb_sync compares this total with the rows accounted for.
        if (s == FS_DEVICES)
            p->tot_counter = (int)mysql_num_rows(res);
        unsigned ncols = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res))
            if (!handle_row(p, s, row, ncols))
                break;
        // With a streamed result a null row means either the end or a lost connection, and only
        // mysql_errno tells them apart. It is read before the result is freed, while it still
        // describes the fetch.
        bool streamed_fail = s != FS_DEVICES && mysql_errno(p->db) != 0;
        // Also needed when the loop stopped early: it drains the unread streamed rows, without
        // which the connection would refuse the next statement.
        mysql_free_result(res);
        if (streamed_fail) {
            fromdb_end_pass(p, QRV_EDBQ, "Error during fetching MySQL query results.");
            p->failed_stmt = s;
            return false;
        }
    }
    quvlib_debug_flush();
    return true;
}

// A reload must be called with newdevice_lock and fromdb_sync_lock held, since it releases and
// retakes both around deletions; a full load touches neither. Returns 0, a negative error, or the
// positive number of refused devices rows when others were taken.
int fromdb_sync(void* memin_stack_top, T_thread_info* ti, MYSQL* db_conn, int get_all,
                int minimal_commit, int maximal_commit) {
    if (db_conn == nullptr || ti == nullptr)
        return QRV_EFAIL;
    // Equal bounds are allowed: 13 and 13 give an empty window, which fromdb_cycle uses when only
    // the rows in fromdb_retry are due.
    if (!get_all && ((minimal_commit <= 0 && maximal_commit <= 0) || maximal_commit < minimal_commit))
        return QRV_EINVAL;
    T_fromdb_pass* p = new T_fromdb_pass{};
    p->stack_top = memin_stack_top;
    p->db = db_conn;
    p->get_all = get_all;
    p->now = time(nullptr);
    p->locked_map = (uint16_t*)quvlib_alloc(sizeof(uint16_t) * DEVID_SLOTS, nullptr);
    // Starts as nulls, so the loop that frees the statements can run over all slots although a
    // reload fills just one.
    char* sqls[FS_COUNT] = {};
    int nsql;
    if (get_all) {
        quvlib_debug_area(0, QDA_DBQ | QDA_APPSYS, QDL_DEBUG, "Updating all devices from DB.");
        sqls[FS_DEVICES] = buildsql(db_conn, SC_SELECT, DT_DEVICES, device_cols(), FDB_DEV_COLS, 0,
                                    0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0);
        sqls[FS_STATS] = buildsql(db_conn, SC_SELECT, DT_DEVSTATS, stats_cols(), FDB_STATS_COLS,
                                  0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0);
        sqls[FS_NETDEVS] = plain_select(db_conn, DT_NETDEVS, netdev_names, FDB_NETDEV_COLS, nullptr);
        std::vector<std::string> hnames = {"id_device", "history_type", "value_id", "last_used"};
        for (int i = 1; i <= 33; i++)
            hnames.push_back("data_" + std::to_string(i));
        std::vector<const char*> hp;
        // These pointers refer into hnames, which must not grow or change until the statement is
        // built. There are 4 + 33 = 37 names, and FDB_HISTORY_COLS must not exceed that.
        for (auto& h : hnames)
            hp.push_back(h.c_str());
        // Ordered so that the history rows of one device arrive together.
        sqls[FS_HISTORY] = plain_select(db_conn, DT_HISTORY_INT, hp.data(), FDB_HISTORY_COLS,
                                        "id_device");
        static const char* const um[] = {"id_device", "module"};
        sqls[FS_UMODS] = plain_select(db_conn, DT_DEVUMS, um, 2, nullptr);
        const char* cust[FDB_CUSTOM_COLS] = {"id_device"};
        // Shifted by one because id_device takes the first place: cust[1] is custcolnames[0].
        for (int i = 1; i < FDB_CUSTOM_COLS; i++)
            cust[i] = custcolnames[i - 1];
        sqls[FS_CUSTOM] = plain_select(db_conn, DT_CUSTOM_DATA, cust, FDB_CUSTOM_COLS, nullptr);
        nsql = FS_COUNT;
    } else {
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "Updating devices between commits (%d, %d) from DB.",
                          minimal_commit, maximal_commit);
        sqls[FS_DEVICES] = reload_select(db_conn, minimal_commit, maximal_commit);
        nsql = 1;
        // Must come before the query is sent. A write-back that settles during the read is then
        // marked with this pass's number and stays guarded, so an older value in the row cannot
        // replace the newer one in memory.
        inflight_pass_begin();
    }
    // The return value is not needed: end_rv, msg and failed_stmt carry the outcome, and the locks
    // below must be released either way.
    run_statements(p, sqls, nsql);

    for (int d = 0; d < DEVID_SLOTS; d++)
        if (p->locked_map[d])
            unlock_deviceupd((T_devid)d);
    if (!get_all) {
        /* Rows read again this time leave the list; failures join it. */
        fromdb_retry.clear();
        if (!p->to_delete.empty()) {
            // The deletions run with neither global lock nor any device lock of this pass held.
            pthread_mutex_unlock(&fromdb_sync_lock);
            pthread_mutex_unlock(&newdevice_lock);
            for (T_devid dev : p->to_delete) {
                int rv = device_deletion(dev, 0);
                if (rv != 0) {
                    T_devid_str ids;
                    didstr_fast(ids, dev);
                    quvlib_debug_area(dev, QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE,
                                      "Error deleting device: %s. [%d:%s]",
                                      quvlib_retval_string(rv), (int)dev, ids);
                    // A device whose deletion failed is put on the retry list, so the next reload
                    // selects its row again even if its stamp has left the window.
                    p->failed.push_back(dev);
                }
            }
            // Retaken in the order fromdb_cycle uses, newdevice_lock first; the reverse order
            // could deadlock two threads.
            pthread_mutex_lock(&newdevice_lock);
            pthread_mutex_lock(&fromdb_sync_lock);
        }
        fromdb_retry = p->failed;
    }
    if (p->dup_counter)
        quvlib_debug_area(0, QDA_DBQ, QDL_WARN,
                          "Duplicate query: %d already-in-memory devices were skipped.",
                          p->dup_counter);
    if (p->end_rv == QRV_EDBQ) {
        char* err = nullptr;
        // The failed statement's text is still needed here, so the statements are freed only
        // afterwards.
        mysql_err(nullptr, db_conn, sqls[p->failed_stmt], &err);
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "%s: %s", p->msg, err ? err : "");
        quvlib_free(err, nullptr);
    } else if (p->msg != nullptr) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "%s", p->msg);
    }
    for (char* s : sqls)
        quvlib_free(s, nullptr);
    if (p->deleted_counter)
        quvlib_debug_area(0, QDA_APPSYS | QDA_DEVREG, QDL_NOTE,
                          "Found %d deleted but uncollected devices!", p->deleted_counter);
    int rv = p->end_rv;
    // Applies only to a pass that ran to its end. Of 10 rows with 7 taken, 1 deleted and 2
    // refused, 8 is below 10 and the result is 2; if none had been taken it would be QRV_EFAIL.
    if (rv == 0 && p->success_counter + p->deleted_counter < p->tot_counter)
        rv = p->success_counter > 0 ? p->fail_counter : QRV_EFAIL;
    quvlib_free(p->locked_map, nullptr);
    delete p;
    return rv;
}
