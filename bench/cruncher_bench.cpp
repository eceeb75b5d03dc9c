/* cruncher_bench.cpp -- the statistics thread at fleet scale on the private
 * server (MYSQL_UNIX_PORT): one cycle over 65534 registered devices whose
 * classes and sync status all change, one where none does, against 1.5 s
 * (a tenth of the 15 s wait); then the first statistics run (every device's
 * nine statistics made, sampled and inserted: 589806 rows) and a second one
 * (every row overwritten), against 30 s (a tenth of the 300 s period), with
 * the resident size the statistics add. The server's own cost of the same
 * writes is printed beside them: on a busy machine it is most of each. */
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cruncher.h"
#include "rss.h"

static double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void report(const char* what, double s, double period) {
    printf("%-44s %8.3f s  %5.1f %% of %.0f s  (target 10 %%)%s\n", what, s, 100 * s / period,
           period, s <= period / 10 ? "" : "  OVER");
}

static long count(MYSQL* db, const char* sql) {
    if (mysql_query(db, sql) != 0)
        return -1;
    MYSQL_RES* r = mysql_store_result(db);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    long n = row && row[0] ? atol(row[0]) : -1;
    mysql_free_result(r);
    return n;
}

/* The server's own cost of the all-changing write: the same 300-device
 * updates of the three columns as plain statements (to 2, a class the
 * measured cycle then changes). Seconds. */
static double floor_classes(MYSQL* db) {
    double a = now_s();
    for (const char* c : {"livetime_class", "livemiss_class", "sync"})
        for (int first = 1; first <= DEVID_MAX; first += 300) {
            std::string sql =
                std::string("UPDATE device_stats SET ") + c + " = 2 WHERE id_device IN (";
            for (int d = first; d < first + 300 && d <= DEVID_MAX; d++)
                sql += (d > first ? "," : "") + std::to_string(d);
            mysql_query(db, (sql + ")").c_str());
        }
    return now_s() - a;
}

int main() {
    int stack_top = 0;
    const char* sock = getenv("MYSQL_UNIX_PORT");
    if (!sock) {
        fprintf(stderr, "MYSQL_UNIX_PORT is not set\n");
        return 2;
    }
    if (quvlib_debug_init("/dev/null", QDL_ERR, 0, 0, 300) != 0)
        return 2;
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, nullptr, "tavikw", "tavikw-test", "tavikw", 0, sock, 0)) {
        fprintf(stderr, "connect: %s\n", mysql_error(db));
        return 3;
    }
    mysql_query(db, "DELETE FROM device_stats");
    mysql_query(db, "DELETE FROM device_history");
    for (int first = 1; first <= DEVID_MAX; first += 5000) {
        std::string sql = "INSERT INTO device_stats (id_device) VALUES ";
        for (int d = first; d < first + 5000 && d <= DEVID_MAX; d++)
            sql += (d > first ? ",(" : "(") + std::to_string(d) + ")";
        if (mysql_query(db, sql.c_str()) != 0) {
            fprintf(stderr, "rows: %s\n", mysql_error(db));
            return 3;
        }
    }
    init_device_locks();
    aprof_create(1, "Default", 10, 60, 10, 60, 30, 5, 5, 1, 0);
    const time_t t = time(nullptr);
    for (int d = 1; d <= DEVID_MAX; d++) {
        a_devices[d].devtype = DEVT_CONEL; /* the family with the most statistics */
        device_flags((T_devid)d).store(POS_USED | REG_IN_DB);
        T_device_data* dd = &d_devices[d];
        dd->last_contact = t - 5000; /* classes 3 and 4 */
        dd->sync_status = SS_SYNC;
        dd->temperature = 30 + d % 20;
        dd->mem_avail = 100000 + d;
        dd->processes = (uint16_t)(50 + d % 30);
        dd->rootavail = 1000000ull + d;
        dd->signal_strength = -60 - d % 40;
    }
    cruncher_fixed_now = t;

    /* Once to settle the new rows, then measured. */
    floor_classes(db);
    printf("server floor of the all-changing updates as plain statements: %.3f s\n",
           floor_classes(db));
    T_cruncher cr;
    cruncher_init(&cr, t);
    cr.cycle = 1; /* classes only */
    double a = now_s();
    crunch_cycle(&stack_top, db, &cr, t);
    report("cycle, all classes and sync changing", now_s() - a, 15);
    long written = count(db, "SELECT COUNT(*) FROM device_stats WHERE livetime_class = 4 AND "
                             "livemiss_class = 5 AND sync = 3");
    printf("  device_stats rows written: %ld of %d\n", written, DEVID_MAX);
    a = now_s();
    crunch_cycle(&stack_top, db, &cr, t + 15);
    report("cycle, nothing changing", now_s() - a, 15);

    long rss0 = resident_kib();
    for (int run = 0; run < 2; run++) {
        time_t ts = t + 300 * (run + 1);
        cruncher_fixed_now = ts;
        for (int d = 1; d <= DEVID_MAX; d++) {
            d_devices[d].last_contact = ts - 30;
            d_devices[d].contacts_last_period = 5;
            d_devices[d].in_since_lasttime = 4000 + d;
        }
        a = now_s();
        int rows = stat_run(&stack_top, db, &cr.hist, ts);
        report(run ? "statistics run, rows overwritten" : "statistics run, made and inserted",
               now_s() - a, 300);
        printf("  rows built: %d, in device_history: %ld, row buffer: %d rows\n", rows,
               count(db, "SELECT COUNT(*) FROM device_history"), cr.hist.cap);
    }
    long rss1 = resident_kib();
    /* The server's own cost of overwriting every row once, in one statement. */
    std::string upd = "UPDATE device_history SET ";
    for (int c = 1; c <= STAT_DBCOLS; c++)
        upd += (c > 1 ? ", data_" : "data_") + std::to_string(c) + " = COALESCE(data_" +
               std::to_string(c) + ", 0) + 1";
    a = now_s();
    mysql_query(db, upd.c_str());
    printf("server floor of overwriting every row in one statement: %.3f s (buffer pool %ld MiB)\n",
           now_s() - a, count(db, "SELECT @@innodb_buffer_pool_size >> 20"));
    size_t heap = 0;
    for (int d = 1; d <= DEVID_MAX; d++) {
        const T_device_stats* ds = &s_devices[d];
        heap += sizeof(Tstat) * (size_t)ds->elems;
        for (int i = 0; i < ds->elems; i++) {
            const Tstat_generic* g = &ds->array[i].data;
            int slots = 0;
            for (int k = 0; k < g->levels; k++)
                slots += g->depth_info[k].l_depth;
            heap += (sizeof(Tstat_levelinfo) + sizeof(int*) + sizeof(TECRA_int)) * g->levels +
                    sizeof(int) * (size_t)slots;
        }
    }
    printf("statistics resident: %.1f MiB (allocated %.1f MiB, %zu bytes per device)\n",
           (rss1 - rss0) / 1024.0, heap / 1048576.0, heap / DEVID_MAX);
    cruncher_free(&cr);
    mysql_query(db, "DELETE FROM device_stats");
    mysql_query(db, "DELETE FROM device_history");
    mysql_close(db);
    quvlib_debug_close();
    return 0;
}
