/* fromdb_history.cpp -- device_history of the full load: the statistics
 * rings and their running averages. The rows come through a prepared
 * statement with binary results: as text the server would format every one
 * of the ~20 M data columns of a full fleet, which costs more than all the
 * rest of the load together. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fromdb.h"
#include "stats.h"

/* A data column as a sample word: NULL is absent. No start mark: the first
 * new sample starts a fresh roll-up cycle, so nothing restored is rolled up
 * twice or never. */
static int restore_sample(my_bool null, double dbvalue, T_stat_target target) {
    if (null)
        return 0;
    double v = stat_value_convert(target, dbvalue, 0) * 100.0;
    if (!(v >= 0))
        v = 0;
    if (v > (double)STAT_VALMASK)
        v = (double)STAT_VALMASK;
    /* Rounded: a written n / 100 times 100 can come back just below n. */
    return (int)(STAT_PRESENT | ((uint32_t)std::round(v) & STAT_VALMASK));
}

void fromdb_history_row(T_fromdb_pass* p, T_devid dev, const T_history_row* r, unsigned ncols) {
    T_devid_str ids;
    didstr_fast(ids, dev);
    const int lv = QDL_ERR;
    const int area = QDA_STATIS | QDA_DBQ;
    if (r->null[HC_TYPE] || r->null[HC_TARGET] || r->null[HC_LASTUSED]) {
        quvlib_debug_area(dev, area, lv, "Device statistics data metadata is invalid, skipping...");
        return;
    }
    if (ncols != FDB_HISTORY_COLS) {
        quvlib_debug_area(dev, area, lv,
                          "Unexpected number of columns received for device statistics data (%d), "
                          "differs from expected number (%d), please report.",
                          (int)ncols, FDB_HISTORY_COLS);
        return;
    }
    int htype = r->meta[HC_TYPE - 1], target = r->meta[HC_TARGET - 1];
    if (target < 1 || target > 10) {
        quvlib_debug_area(dev, area, lv, "Invalid statistics data target (%d) from DB. [%d:%s]",
                          target, (int)dev, ids);
        return;
    }
    if (htype != stat_profile_map[target] + 1) {
        quvlib_debug_area(dev, area, lv, "Invalid statistics data profile (%d) from DB. [%d:%s]",
                          htype, (int)dev, ids);
        return;
    }
    Tstat* st = stat_find_or_create(dev, (T_stat_target)target, SREP_NONE_ANY, 0);
    if (st == nullptr) {
        quvlib_debug_area(dev, area, lv, "Unable to find/create statistics %d for a device. [%d:%s]",
                          target, (int)dev, ids);
        return;
    }
    st->target = (T_stat_target)target;
    st->last_sampling_time = p->now;
    Tstat_generic* g = &st->data;
    time_t age = p->now - d_devices[dev].registration;
    int c = 0; /* data column, data_1 first */
    for (int k = 0; k < g->levels; k++) {
        for (int s = 0; s < g->depth_info[k].l_depth; s++, c++)
            g->hist_int[k][s] = restore_sample(r->null[HC_DATA + c], r->data[c], st->target);
        TECRA_int* e = &g->ecra_int[k];
        e->val = restore_sample(r->null[HC_DATA + c], r->data[c], st->target);
        c++;
        long len = timeslot_to_seconds(g->depth_info[k].l_type, 0);
        long n = age > 0 ? age / len : 0;
        e->samples = (int)std::min<long>(n, e->samples_max);
    }
}

/* Output buffers of the columns: id_device, the three metadata columns, the
 * data columns; columns beyond those are not fetched. */
static void bind_history(MYSQL_BIND* b, unsigned ncols, long long* id, T_history_row* r) {
    for (unsigned i = 0; i < ncols; i++) {
        b[i].buffer_type = MYSQL_TYPE_NULL;
        if (i >= FDB_HISTORY_COLS)
            continue;
        b[i].is_null = &r->null[i];
        if (i == HC_ID) {
            b[i].buffer_type = MYSQL_TYPE_LONGLONG;
            b[i].buffer = id;
        } else if (i < HC_DATA) {
            b[i].buffer_type = MYSQL_TYPE_LONG;
            b[i].buffer = &r->meta[i - 1];
        } else {
            b[i].buffer_type = MYSQL_TYPE_DOUBLE;
            b[i].buffer = &r->data[i - HC_DATA];
        }
    }
}

bool fromdb_history_read(T_fromdb_pass* p, const char* sql) {
    std::string text = sql;
    while (!text.empty() && (text.back() == ';' || text.back() == ' '))
        text.pop_back();
    MYSQL_STMT* st = mysql_stmt_init(p->db);
    if (st == nullptr || mysql_stmt_prepare(st, text.c_str(), text.size()) != 0 ||
        mysql_stmt_execute(st) != 0) {
        fromdb_end_pass(p, QRV_EDBQ, "Error during executing MySQL query.");
        if (st)
            mysql_stmt_close(st);
        return false;
    }
    unsigned ncols = mysql_stmt_field_count(st);
    std::vector<MYSQL_BIND> b(std::max(ncols, 1u));
    memset(b.data(), 0, sizeof(MYSQL_BIND) * b.size());
    long long id = 0;
    T_history_row r;
    memset(&r, 0, sizeof r);
    std::fill(std::begin(r.null), std::end(r.null), 1); /* columns the result lacks */
    bind_history(b.data(), ncols, &id, &r);
    if (ncols == 0 || mysql_stmt_bind_result(st, b.data()) != 0) {
        fromdb_end_pass(p, QRV_EDBQ, "Error during fetching MySQL query results.");
        mysql_stmt_close(st);
        return false;
    }
    /* Unbuffered: one row at a time from the server, as the text tables. */
    int rc;
    while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
        if (r.null[HC_ID])
            continue;
        T_devid dev = fromdb_row_device(p, FS_HISTORY, id, -1);
        if (dev != 0)
            fromdb_history_row(p, dev, &r, ncols);
        if (p->end_rv != 0)
            break;
    }
    bool failed = rc == 1;
    mysql_stmt_close(st);
    if (failed) {
        fromdb_end_pass(p, QRV_EDBQ, "Error during fetching MySQL query results.");
        return false;
    }
    return true;
}
