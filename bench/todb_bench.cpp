/* todb_bench.cpp -- the memory-to-database cycle at fleet scale on the
 * private server (MYSQL_UNIX_PORT): the first cycle registering 65534
 * devices, a second writing one new interface of each, then one cycle after
 * every device got a new SIM card, host name, signal values, statistics and
 * interface counters, against 1.0 s (a quarter of the 4.096 s period). Meanwhile 8 threads
 * lock random devices and look SIM cards up; their longest and p99 waits
 * bound how long the cycle held one device or the SIM-card table (target
 * below 1 ms). */
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "simcards.h"
#include "netdev.h"
#include "tavikw.h"
#include "todb_syncer.h"

static double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* The server's own cost of one statement of the cycle's kind: median of
 * five runs writing id_device and ncols BIGINT columns of device_stats for
 * devices 1..rows, as one insert-or-update or as one UPDATE by key, with
 * new values each run. Milliseconds. */
static double floor_ms(void* stack_top, MYSQL* db, int ncols, int rows, int update) {
    static const char* names[] = {"mem_total",       "mem_avail",     "processes", "root_avail",
                                  "reboot_counter",  "uptime",        "timeskew",  "temperature",
                                  "signal_strength", "signal_quality"};
    std::vector<int64_t> vals((size_t)rows * 11);
    std::vector<T_stuff_db_columndata> cols;
    T_stuff_db_columndata where{};
    auto col = [&](const char* name, int at) {
        T_stuff_db_columndata c{};
        c.valtype = at == 0 ? TVT_NUM : TVT_LONG;
        c.array_start = vals.data();
        c.offset = (unsigned long)at * sizeof(int64_t);
        c.element_size = 11 * sizeof(int64_t);
        c.columnname = name;
        c.key = KEY_NONE;
        return c;
    };
    if (update)
        where = col("id_device", 0);
    else
        cols.push_back(col("id_device", 0));
    for (int c = 0; c < ncols; c++)
        cols.push_back(col(names[c], 1 + c));
    std::vector<double> t;
    for (int run = 0; run < 5; run++) {
        for (int i = 0; i < rows; i++) {
            int64_t* r = &vals[(size_t)i * 11];
            int id = i + 1;
            memcpy(r, &id, sizeof id);
            for (int c = 1; c <= ncols; c++)
                r[c] = 1000 * run + i + c;
        }
        const int tableids[] = {DT_DEVSTATS};
        double a = now_us();
        long rv = db_prepstuffer(stack_top, "todb_bench", "floor", db,
                                 update ? sql_prep_update_simple : sql_prep_insert_ondupkey, 1,
                                 tableids, const_cast<const char**>(G_dbtbl),
                                 (unsigned short)cols.size(), cols.data(), nullptr, (unsigned)rows,
                                 nullptr, update ? &where : nullptr, 0, 0, 2, 0, nullptr);
        t.push_back((now_us() - a) / 1e3);
        if (rv < 0)
            fprintf(stderr, "floor statement failed: %ld\n", rv);
    }
    std::sort(t.begin(), t.end());
    return t[2];
}

/* Per statement label of the changed cycle: how many ran and the time since
 * the previous probe (the first of a step also holds its collection). */
static std::map<std::string, std::vector<double>> probe_times;
static double probe_last;
static void probe(MYSQL*, const char* where) {
    double t = now_us();
    probe_times[where].push_back((t - probe_last) / 1e3);
    probe_last = t;
}

static void report_card(const std::string& iccid, T_devid dev, time_t when) {
    simpletable_lock(DT_SIM_CARDS);
    int idx = simpletable_elems(DT_SIM_CARDS);
    if (idx == simcards_allocated) {
        int grown = 2 * simcards_allocated + 256;
        simcards = (T_sim_card*)quvlib_realloc(simcards, simcards_allocated * sizeof(T_sim_card),
                                               grown * sizeof(T_sim_card), nullptr, 0);
        simcards_allocated = grown;
    }
    strncpy(simcards[idx].iccid, iccid.c_str(), 20);
    simcard_map[iccid] = idx;
    simpletable_elems_inc(DT_SIM_CARDS, 1, 1);
    simcards[idx].last_seen = dev;
    simcards[idx].timestamp = when;
    simcard_touch(idx, 1);
    simpletable_unlock(DT_SIM_CARDS);
}

/* Every device gets a new SIM card, host name, signal values, statistics
 * and interface counters, all different in each round. */
static void change_all(int round) {
    for (int i = 1; i < DEVID_SLOTS; i++) {
        lock_deviceupd((T_devid)i, LCK_NOLOCKER, 0);
        T_device_data* d = &d_devices[i];
        quvlib_free(d->hostname, nullptr);
        d->hostname = quvlib_strdup(
            ("host-" + std::to_string(round) + "-" + std::to_string(i)).c_str(), nullptr);
        d->signal_strength = -60 - (i + round) % 40;
        d->signal_quality = (i + round) % 30;
        d->signal_csq = (i + round) % 31;
        d->signal_rssi = -90 + (i + round) % 20;
        d->mem_total = 262144 + round;
        d->mem_avail = 100000 + i + round;
        d->processes = 90 + round;
        d->rootavail = (1u << 30) + round;
        d->load[0] = d->load[1] = d->load[2] = 0.25 * round;
        d->reboot_counter = 3 + round;
        d->last_uptime = 86400 * round;
        d->last_reboot = 1700000000 + round;
        d->varistat_ver++;
        d->netdev_dataver++;
        d->netdev_dataver_updates = d->netdev_dataver;
        d->netdevs[0].dataver = d->netdev_dataver;
        d->netdevs[0].ndstat[NDS_RX_BYTES] = 1000000ULL * i * round;
        d->netdevs[0].ndstat[NDS_TX_BYTES] = 2000000ULL * i * round;
        a_upflags[i].ff_device = 0x3f | 1u << (KEY_SIGS - 1) | 1u << (KEY_SIGQ - 1) |
                                 1u << (KEY_SIGCSQ - 1) | 1u << (KEY_SIGRSSI - 1);
        deviceflag_add((T_devid)i, MEM_DIRTY);
        unlock_deviceupd((T_devid)i);
        report_card(std::to_string(8942000 + round) + std::to_string(100000000000LL + i),
                    (T_devid)i, 1700000000 + i);
    }
}

/* One cycle with 8 lock-taking threads beside it; prints its time with its
 * TDBvector line, per-statement times and the waits. Returns seconds. */
static double measured_cycle(void* stack_top, MYSQL* db, const char* logpath, const char* what) {
    std::atomic<bool> run{true};
    std::vector<std::vector<double>> waits(8);
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (run.load(std::memory_order_relaxed)) {
                T_devid d = (T_devid)(1 + rng() % 65534);
                double a = now_us();
                lock_deviceupd(d, LCK_NOLOCKER, 0);
                double b = now_us();
                unlock_deviceupd(d);
                simpletable_lock(DT_SIM_CARDS);
                double c = now_us();
                simcard_map.find("89420" + std::to_string(100000000000000LL + d));
                simpletable_unlock(DT_SIM_CARDS);
                waits[t].push_back(b - a);
                waits[t].push_back(c - b);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    probe_times.clear();
    double t0 = probe_last = now_us();
    todb_cycle_probe = probe;
    todb_cycle(stack_top, db);
    double cyc = (now_us() - t0) / 1e6;
    todb_cycle_probe = nullptr;
    run = false;
    for (auto& x : th)
        x.join();
    quvlib_debug_flush();
    std::ifstream log(logpath);
    std::string line, tdb;
    while (std::getline(log, line))
        if (line.find("TDBvector") != std::string::npos)
            tdb = line;
    printf("%s (65534 devices: SIM card, host name, signal values, statistics, one interface): "
           "%.3f s, target <= 1.000 s: %s\n",
           what, cyc, cyc <= 1.0 ? "met" : "MISSED");
    printf("  %s\n",
           tdb.empty() ? "(no TDBvector line)" : tdb.substr(tdb.find("TDBvector")).c_str());
    for (auto& [label, t] : probe_times) {
        if (label.find(':') == std::string::npos)
            continue;
        std::vector<double> v = t;
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v)
            sum += x;
        printf("  statements %-10s %4zu, median %.1f ms, total %.3f s\n", label.c_str(), v.size(),
               v[v.size() / 2], sum / 1e3);
    }
    std::vector<double> all;
    for (auto& w : waits)
        all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    double mx = all.empty() ? 0 : all.back();
    printf("  waiters during the cycle: %zu lock waits, p99 %.1f us, longest %.1f us (bounds the "
           "cycle's longest hold of a device or the SIM-card lock); target < 1000 us: %s\n",
           all.size(), p99, mx, p99 < 1000 ? "met" : "MISSED");
    return cyc;
}

int main() {
    int marker;
    char logpath[] = "/tmp/todb_bench_XXXXXX";
    int fd = mkstemp(logpath);
    close(fd);
    quvlib_debug_init(logpath, QDL_NOTE, 0, 0, 300);
    bigbuff_allowed = 1; /* the TDBvector line whole */
    debuglevels[QDAL_DBQ] = QDL_INFO;
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, nullptr, "tavikw", "tavikw-test", "tavikw", 0,
                            getenv("MYSQL_UNIX_PORT"), 0)) {
        fprintf(stderr, "no private server: %s\n", mysql_error(db));
        return 1;
    }
    my_bool on = 1;
    mysql_optionsv(db, MYSQL_OPT_RECONNECT, &on);
    for (const char* t : {"devices", "device_stats", "monitoring_group_device_map", "device_notes",
                          "device_custom_fields", "log_events", "sim_cards", "device_netdevs",
                          "netdevs_daily_traffic"})
        mysql_query(db, (std::string("DELETE FROM ") + t).c_str());
    init_device_locks();
    todb_prepare();
    pthread_mutex_lock(&newdevice_lock);
    for (int i = 1; i < DEVID_SLOTS; i++)
        mark_newdevice((T_devid)i, DEVT_LINUX, US_DEVICE, 1700000000,
                       ("bench-" + std::to_string(i)).c_str());
    pthread_mutex_unlock(&newdevice_lock);

    for (int i = 1; i < DEVID_SLOTS; i++) {
        T_device_data* d = &d_devices[i];
        d->netdevs = (T_netdev*)quvlib_alloc(sizeof(T_netdev), nullptr);
        d->netdevs[0].label = quvlib_strdup("eth0", nullptr);
        d->netdevs[0].active = 1;
        d->netdev_count = 1;
    }

    double t0 = now_us();
    todb_cycle(&marker, db);
    printf("first cycle, registering 65534 devices: %.3f s (no target)\n", (now_us() - t0) / 1e6);
    for (int i = 1; i < DEVID_SLOTS; i++) {
        lock_deviceupd((T_devid)i, LCK_NOLOCKER, 0);
        deviceflag_add((T_devid)i, MEM_DIRTY);
        unlock_deviceupd((T_devid)i);
    }
    t0 = now_us();
    todb_cycle(&marker, db);
    printf("second cycle, 65534 new interfaces: %.3f s (no target)\n", (now_us() - t0) / 1e6);

    /* The first change fills each row's columns for the first time (the rows
     * grow); the second rewrites them in place, as every later report does. */
    double cyc = 0;
    for (int round = 1; round <= 2; round++) {
        change_all(round);
        cyc = measured_cycle(&marker, db, logpath,
                             round == 1 ? "changed cycle, columns filled the first time"
                                        : "changed cycle, columns rewritten");
    }
    double odku10 = floor_ms(&marker, db, 10, 1000, 0), odku1 = floor_ms(&marker, db, 1, 1000, 0);
    double odku4 = floor_ms(&marker, db, 4, 1000, 0), upd10 = floor_ms(&marker, db, 10, 1000, 1);
    double small10 = floor_ms(&marker, db, 10, 250, 0), big10 = floor_ms(&marker, db, 10, 5000, 0);
    /* The changed cycle updates each device's devices, device_stats (key
     * columns and statistics) and device_netdevs rows: four row writes per
     * device at the best multi-column rate. */
    printf("server floor: 1000-row insert-or-update of 10 columns %.1f ms, of 4 columns %.1f ms, "
           "of 1 column %.1f ms; 1000-row UPDATE of 10 columns %.1f ms; 250 rows %.1f ms, 5000 "
           "rows %.1f ms (10 columns); 4 x 65534 row writes at the 1000-row 10-column rate: %.3f "
           "s against the cycle's %.3f s\n",
           odku10, odku4, odku1, upd10, small10, big10, 4 * 65.534 * odku10 / 1e3, cyc);
    quvlib_debug_close();
    unlink(logpath);
    return 0;
}
