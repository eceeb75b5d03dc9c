/* dcl_stream_bench.cpp -- the change log's stream channel through an
 * InfluxDB outage of 300 s (or the seconds given) at the fleet's rate of
 * about 6,900 records/s, against the private InfluxDB (TAVIK_INFLUX_DIR,
 * TAVIK_INFLUX_PORT) with the default stream backlog. The outage's records
 * are logged faster than real time, one manager run per 6,900 records (one
 * second of the fleet's), each record with its own device, field and second;
 * then the server comes back and runs go on until the stream has caught up.
 * Prints records logged, dropped, the memory held at the outage's end, the
 * catch-up time and the points in InfluxDB. Target: 0 dropped, every record
 * one point. */
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "benchconf.h"
#include "benchtime.h"
#include "dcl.h"
#include "registry.h"
#include "rss.h"
#include "testutil.h"

static const int rate = 6900;       /* records per second of the fleet */
static const int devices = 30000;   /* 6 fields each: 180,000 points per second at most */
static const int real_rate = 90000; /* logged per real second: a point recurs 2 s later */

static std::string influx_query(const std::string& q) {
    const char* port = getenv("TAVIK_INFLUX_PORT");
    return run_program({"/usr/bin/curl", "-s", "-G",
                        std::string("http://127.0.0.1:") + (port ? port : "8086") + "/query",
                        "--data-urlencode", "db=tavikw", "--data-urlencode", "q=" + q})
        .out;
}

/* The number after the time in a one-row answer of a COUNT. */
static long influx_count(const std::string& field) {
    std::string r = influx_query("SELECT COUNT(\"" + field + "\") FROM devdata");
    size_t at = r.find("\"values\":[[");
    if (at == std::string::npos)
        return 0;
    size_t comma = r.find(',', at);
    return comma == std::string::npos ? 0 : atol(r.c_str() + comma + 1);
}

static bool influx_server(const char* cmd) {
    const char* dir = getenv("TAVIK_INFLUX_DIR");
    return dir &&
           run_program({"/bin/bash", TAVIK_SOURCE_DIR "/scripts/influxdb.sh", cmd, dir}).status ==
               0;
}

int main(int argc, char** argv) {
    int marker;
    int seconds = argc > 1 ? atoi(argv[1]) : 300;
    if (seconds <= 0 || !getenv("TAVIK_INFLUX_DIR") || !getenv("TAVIK_INFLUX_PORT")) {
        fprintf(stderr, "usage: %s [seconds], with the private InfluxDB and MariaDB started\n",
                argv[0]);
        return 2;
    }
    char dir[] = "/tmp/dcl_stream_bench_XXXXXX";
    if (!bench_conf_make(dir, std::string("\nDCL_INFLUX_PORT=") + getenv("TAVIK_INFLUX_PORT") + "\n"))
        return 1;
    if (quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300) != 0)
        return 1;
    std::string logpath = std::string(dir) + "/bench.log";
    quvlib_debug_init(logpath.c_str(), QDL_CRIT, 0, 0, 300);
    MYSQL* db = open_db("dcl_stream_bench", nullptr, QDL_CRIT, 0);
    if (db == nullptr || dcl_init(db) != 0) {
        fprintf(stderr, "no private MariaDB (MYSQL_UNIX_PORT) or no change log\n");
        return 1;
    }
    dcl.skip_dcl_stream = 0;
    dcl.skip_dcl_db = dcl.skip_dcl_file = 1;
    dcl_stats = {};
    init_device_locks();
    for (int d = 1; d <= devices; d++)
        device_flags((T_devid)d).store(POS_USED | REG_IN_DB);
    influx_query("DROP MEASUREMENT devdata");
    if (!influx_server("stop"))
        return 1;

    int token = dcl_register();
    static const T_dcl_id atoms[] = {DCL_ATOM_TEMPERATURE, DCL_ATOM_SIGSTR,  DCL_ATOM_MEMAVAIL,
                                     DCL_ATOM_ROOTAVAIL,   DCL_ATOM_REBOOTS, DCL_ATOM_FWVER};
    long total = (long)rate * seconds;
    auto t0 = Clock::now();
    for (long k = 0; k < total; k++) {
        T_devid d = (T_devid)(1 + (k / 6) % devices);
        T_dcl_id id = atoms[k % 6];
        T_dcl_atom atom = {id, DCL_CONTEXT_DEVICE, DCL_NATURE_REPORTED};
        T_var_value v{};
        char fw[32];
        if (id == DCL_ATOM_FWVER) {
            snprintf(fw, sizeof fw, "7.%ld", k % 97);
            v.type = TVT_STR;
            v.str = fw;
        } else {
            v.type = TVT_NUM;
            v.num = (int)(k % 1000);
        }
        dcl_logone(token, DCL_SOURCE_DEVICE, 1, atom, v, &d, nullptr, nullptr);
        if ((k + 1) % rate == 0) {
            dcl_process_data(&marker, nullptr, db, 0, DCL_STREAM_EXPORT);
            double ahead = (double)(k + 1) / real_rate * 1000 - ms_since(t0);
            if (ahead > 0)
                std::this_thread::sleep_for(std::chrono::microseconds((long)(ahead * 1000)));
        }
    }
    dcl_process_data(&marker, nullptr, db, 0, DCL_STREAM_EXPORT);
    pthread_mutex_lock(&dcl.proc.items_lock);
    long held = dcl.proc.taken - dcl.proc.exported, slots = dcl.proc.allocated;
    pthread_mutex_unlock(&dcl.proc.items_lock);
    long rss = resident_kib();
    printf("stream outage of %d s at %d records/s: logged %ld, held %ld (cap %d), dropped %lu; "
           "buffer %ld slots of %zu bytes (%.0f MB), resident %.0f MB\n",
           seconds, rate, total, held, dcl_stream_backlog_max, dcl_stats.backlog_dropped[0], slots,
           sizeof(T_dcl_logitem_processed), (double)slots * sizeof(T_dcl_logitem_processed) / 1e6,
           rss / 1024.0);
    fflush(stdout);

    if (!influx_server("start"))
        return 1;
    auto c0 = Clock::now();
    int runs = 0;
    for (;;) {
        dcl_process_data(&marker, nullptr, db, 0, DCL_STREAM_EXPORT);
        runs++;
        pthread_mutex_lock(&dcl.proc.items_lock);
        held = dcl.proc.taken - dcl.proc.exported;
        pthread_mutex_unlock(&dcl.proc.items_lock);
        if (held == 0 || ms_since(c0) > 600000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(512));
    }
    double catchup = ms_since(c0) / 1000;
    long points = 0;
    for (const char* f : {"Temperature", "Signal Strength", "Allocable memory", "RootFS free space",
                          "Reboot counter", "Firmware version"})
        points += influx_count(f);
    printf("back up: caught up in %.1f s over %d runs, %ld left; points in InfluxDB %ld of %ld "
           "logged\n",
           catchup, runs, held, points, total);
    bool met = dcl_stats.backlog_dropped[0] == 0 && held == 0 && points == total;
    printf("target: 0 dropped, every record one point: %s\n", met ? "met" : "MISSED");
    influx_query("DROP MEASUREMENT devdata");
    dcl_end(&marker, nullptr, db);
    mysql_close(db);
    quvlib_debug_close();
    bench_conf_remove(dir, logpath);
    return met ? 0 : 1;
}
