/* dcl_bench.cpp -- the change log's database channel at twice the fleet's
 * rate of changed records against the private server (MYSQL_UNIX_PORT): two
 * writer threads log changed values of 20000 registered devices at 13,000
 * records/s (65534 devices pushing once a minute bring about 6,500 changed
 * records/s) for 120 s (or the seconds given), while the real dcl_manager
 * thread exports them; then the stop as the daemon does it (the manager
 * ended, then dcl_end). Prints records in, rows written, records dropped,
 * the backlog's peak against its cap, the stop's time and any "not
 * exported" line. Target: 0 dropped, every record a row, none left at the
 * stop. */
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchconf.h"
#include "benchtime.h"
#include "dcl.h"
#include "registry.h"
#include "startflags.h"
#include "threads.h"

static const int devices = 20000;

static std::string query_value(MYSQL* db, const std::string& sql) {
    if (mysql_query(db, sql.c_str()) != 0)
        return "error: " + std::string(mysql_error(db));
    MYSQL_RES* res = mysql_store_result(db);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    std::string v = row && row[0] ? row[0] : "";
    if (res)
        mysql_free_result(res);
    return v;
}

/* Logs rate records/s until stop, paced every 10 ms; counts what it logged. */
static void writer(int rate, int offset, std::atomic<bool>* stop, std::atomic<long>* in) {
    int token = dcl_register();
    if (token < 0) {
        fprintf(stderr, "no writer token: %d\n", token);
        return;
    }
    static const T_dcl_id atoms[] = {DCL_ATOM_TEMPERATURE, DCL_ATOM_SIGSTR,  DCL_ATOM_MEMAVAIL,
                                     DCL_ATOM_ROOTAVAIL,   DCL_ATOM_REBOOTS, DCL_ATOM_FWVER};
    auto t0 = Clock::now();
    long n = 0;
    while (!stop->load(std::memory_order_relaxed)) {
        long due = (long)(ms_since(t0) * rate / 1000.0);
        for (; n < due; n++) {
            T_devid d = (T_devid)(1 + (offset + n) % devices);
            T_dcl_id id = atoms[n % 6];
            T_dcl_atom atom = {id, DCL_CONTEXT_DEVICE, DCL_NATURE_REPORTED};
            T_var_value v{};
            char fw[32];
            if (id == DCL_ATOM_FWVER) {
                snprintf(fw, sizeof fw, "7.%ld.%ld", n % 13, n % 97);
                v.type = TVT_STR;
                v.str = fw;
            } else {
                v.type = TVT_NUM;
                v.num = (int)(n % 1000);
            }
            if (dcl_logone(token, DCL_SOURCE_DEVICE, 1, atom, v, &d, nullptr, nullptr) == 0)
                in->fetch_add(1, std::memory_order_relaxed);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int main(int argc, char** argv) {
    int marker;
    int seconds = argc > 1 ? atoi(argv[1]) : 120;
    const int rate = 13000;
    if (seconds <= 0) {
        fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    /* The tests' configuration: database name and password for open_db. */
    char dir[] = "/tmp/dcl_bench_XXXXXX";
    if (!bench_conf_make(dir))
        return 1;
    if (quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300) != 0) {
        fprintf(stderr, "no configuration under %s\n", dir);
        return 1;
    }
    std::string logpath = std::string(dir) + "/bench.log";
    quvlib_debug_init(logpath.c_str(), QDL_NOTE, 0, 0, 300);

    MYSQL* db = open_db("dcl_bench", nullptr, QDL_CRIT, 0);
    if (db == nullptr) {
        fprintf(stderr, "no private server (MYSQL_UNIX_PORT)\n");
        return 1;
    }
    std::string range = "id_device BETWEEN 1 AND " + std::to_string(devices);
    mysql_query(db, ("DELETE FROM data_change_log WHERE " + range).c_str());
    init_device_locks();
    for (int d = 1; d <= devices; d++)
        device_flags((T_devid)d).store(POS_USED | REG_IN_DB);
    if (dcl_init(db) != 0) {
        fprintf(stderr, "dcl_init failed\n");
        return 1;
    }
    dcl.skip_dcl_db = 0;
    dcl.skip_dcl_stream = dcl.skip_dcl_file = 1;
    dcl_stats = {};

    initcounter_add(INIT_INIT);
    initcounter_add(INIT_DBREAD);
    initcounter_add(INIT_TUNNELS);
    T_thread_info manager{};
    dcl_thread = &manager;
    pthread_create(&manager.thread, nullptr, dcl_manager, &manager);

    std::atomic<bool> stop{false};
    std::atomic<long> in{0};
    std::thread w1(writer, rate / 2, 0, &stop, &in), w2(writer, rate - rate / 2, 7, &stop, &in);
    /* The backlog: records logged and not yet rows, sampled every second
     * (the bench is the table's only writer). */
    const std::string count = "SELECT COUNT(*) FROM data_change_log";
    long rows0 = atol(query_value(db, count).c_str());
    auto t0 = Clock::now();
    long peak = 0;
    double next_line = 10000;
    while (ms_since(t0) < seconds * 1000.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        long logged = in.load();
        long backlog = logged - (atol(query_value(db, count).c_str()) - rows0);
        if (backlog > peak)
            peak = backlog;
        if (ms_since(t0) >= next_line) {
            printf("  %3.0f s: in %ld, backlog %ld, dropped %lu\n", ms_since(t0) / 1000, in.load(),
                   backlog, dcl_stats.backlog_dropped[1]);
            fflush(stdout);
            next_line += 10000;
        }
    }
    stop = true;
    w1.join();
    w2.join();
    double fed_s = ms_since(t0) / 1000;

    /* The daemon's stop: the manager ends, then the final pass. */
    auto s0 = Clock::now();
    signal_thread_direct(&manager, STT_TERMINATE, 1);
    pthread_join(manager.thread, nullptr);
    dcl_end(&marker, nullptr, db);
    double stop_s = ms_since(s0) / 1000;
    quvlib_debug_flush();

    long fed = in.load();
    long rows =
        atol(query_value(db, "SELECT COUNT(*) FROM data_change_log WHERE " + range).c_str());
    int left_lines = 0;
    std::ifstream log(logpath);
    for (std::string line; std::getline(log, line);)
        if (line.find("not exported") != std::string::npos) {
            printf("  log: %s\n", line.c_str());
            left_lines++;
        }
    unsigned long dropped = dcl_stats.backlog_dropped[1];
    printf("change log, database channel, %.0f s at %d changed records/s (twice the fleet's "
           "6,500/s): records in %ld (%.0f/s), rows written %ld, dropped %lu, backlog peak %ld "
           "records (logged, not yet rows; the channel's cap %d)\n",
           fed_s, rate, fed, fed / fed_s, rows, dropped, peak, dcl_backlog_max);
    printf("stop (manager ended, final pass): %.2f s (bound %d s), \"not exported\" lines: %d\n",
           stop_s, DCL_FINAL_MS / 1000, left_lines);
    bool met = dropped == 0 && rows == fed && left_lines == 0;
    printf("target: 0 dropped, every record a row, none not exported at the stop: %s\n",
           met ? "met" : "MISSED");
    mysql_query(db, ("DELETE FROM data_change_log WHERE " + range).c_str());
    mysql_close(db);
    quvlib_debug_close();
    bench_conf_remove(dir, logpath);
    return met ? 0 : 1;
}
