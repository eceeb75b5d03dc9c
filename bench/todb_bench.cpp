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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ingest/simcards.h"
#include "netdev.h"
#include "tavikw.h"
#include "todb_syncer.h"

static double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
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

int main() {
    int marker;
    char logpath[] = "/tmp/todb_bench_XXXXXX";
    int fd = mkstemp(logpath);
    close(fd);
    quvlib_debug_init(logpath, QDL_NOTE, 0, 0, 300);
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

    for (int i = 1; i < DEVID_SLOTS; i++) {
        lock_deviceupd((T_devid)i, LCK_NOLOCKER, 0);
        T_device_data* d = &d_devices[i];
        quvlib_free(d->hostname, nullptr);
        d->hostname = quvlib_strdup(("host-" + std::to_string(i)).c_str(), nullptr);
        d->signal_strength = -60 - i % 40;
        d->signal_quality = i % 30;
        d->signal_csq = i % 31;
        d->signal_rssi = -90 + i % 20;
        d->mem_total = 262144;
        d->mem_avail = 100000 + i;
        d->processes = 90;
        d->rootavail = 1u << 30;
        d->load[0] = d->load[1] = d->load[2] = 0.25;
        d->reboot_counter = 3;
        d->last_uptime = 86400;
        d->last_reboot = 1700000000;
        d->varistat_ver++;
        d->netdev_dataver++;
        d->netdev_dataver_updates = d->netdev_dataver;
        d->netdevs[0].dataver = d->netdev_dataver;
        d->netdevs[0].ndstat[NDS_RX_BYTES] = 1000000ULL * i;
        d->netdevs[0].ndstat[NDS_TX_BYTES] = 2000000ULL * i;
        a_upflags[i].ff_device = 0x3f | 1u << (KEY_SIGS - 1) | 1u << (KEY_SIGQ - 1) |
                                 1u << (KEY_SIGCSQ - 1) | 1u << (KEY_SIGRSSI - 1);
        deviceflag_add((T_devid)i, MEM_DIRTY);
        unlock_deviceupd((T_devid)i);
        report_card("89420" + std::to_string(100000000000000LL + i), (T_devid)i, 1700000000 + i);
    }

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
    t0 = now_us();
    todb_cycle(&marker, db);
    double cyc = (now_us() - t0) / 1e6;
    run = false;
    for (auto& x : th)
        x.join();
    quvlib_debug_flush();
    std::ifstream log(logpath);
    std::string line, tdb;
    while (std::getline(log, line))
        if (line.find("TDBvector") != std::string::npos)
            tdb = line;
    printf("changed cycle (65534 devices: SIM card, host name, signal values, statistics, one interface): "
           "%.3f s, target <= 1.000 s: %s\n",
           cyc, cyc <= 1.0 ? "met" : "MISSED");
    printf("  %s\n", tdb.c_str());
    std::vector<double> all;
    for (auto& w : waits)
        all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    double mx = all.empty() ? 0 : all.back();
    printf("waiters during the cycle: %zu lock waits, p99 %.1f us, longest %.1f us "
           "(bounds the cycle's longest hold of a device or the SIM-card lock); target < 1000 us: %s\n",
           all.size(), p99, mx, p99 < 1000 ? "met" : "MISSED");
    unlink(logpath);
    return 0;
}
