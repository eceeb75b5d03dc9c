/* wsmonitor_bench.cpp -- "dashb" and "mgget" answered by the real listeners
 * in this process while simulated agents push at the design rate (65534
 * devices at the default 260 s interval: about 252 pushes/s), with the
 * all-devices group holding 65534 members (the pushing agents and fixture
 * devices filling every other slot) and 20 alerts evaluated every 10.24 s.
 * Prints each webservice's answer p50 and p99 against the 5 ms target and
 * the longest wait a probe saw for the head group's lock.
 *
 *   eval "$(bash scripts/mariadb.sh start $PWD/build/mariadb)"
 *   build/bench/wsmonitor_bench [agents, default 1000] [seconds, default 20] */
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentsim.h"
#include "alerteval.h"
#include "benchfleet.h"
#include "daemon/monitor/alertfix.h"
#include "devcustom.h"
#include "mongrps.h"
#include "registry.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

/* One GET on a fresh connection, read to the server's close; its bytes. */
static size_t get(const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)listen_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t got = 0;
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0) {
        std::string req = "GET /g/" + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
            char b[65536];
            for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;)
                got += (size_t)n;
        }
    }
    close(fd);
    return got;
}

int main(int argc, char** argv) {
    const int agents = argc > 1 ? atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    const double rate = 65534.0 / 260.0; /* pushes per second */
    const int listeners = 2;
    if (bench_listeners_up("wsmonitor_bench", listeners) == nullptr)
        return 1;
    T_mongrp* head = mongrp_first();

    agentsim::Config cfg;
    cfg.port = listen_port;
    cfg.server_id = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SERVID);
    std::vector<std::unique_ptr<agentsim::Agent>> fleet(agents);
    std::vector<std::thread> pool;
    for (int c = 0; c < 16; c++)
        pool.emplace_back([&, c] {
            for (int i = c; i < agents; i += 16) {
                fleet[i] =
                    std::make_unique<agentsim::Agent>(cfg, "ztveka", "wsm-" + std::to_string(i));
                fleet[i]->iccid = "8942" + std::to_string(100000000000000LL + i);
                fleet[i]->register_device();
                fleet[i]->push();
            }
        });
    for (auto& t : pool)
        t.join();
    pool.clear();
    /* Every other slot a quiet fixture device; all of them members of the head group. */
    static T_cust_vector cust[DEVID_SLOTS];
    time_t now = time(nullptr);
    pthread_mutex_lock(&head->lock);
    for (int d = 1; d < DEVID_SLOTS; d++) {
        if (!(device_flags((T_devid)d).load() & POS_USED)) {
            lock_deviceupd((T_devid)d, LCK_NOLOCKER, 0);
            a_devices[d].devtype = DEVT_ZTVEKA;
            T_device_data* dd = &d_devices[d];
            dd->sync_status = d % 7 ? SS_SYNC : SS_TBS;
            dd->last_contact = now - d % 4000;
            dd->temperature = d % 100;
            cust[d].mask_used_num = 1;
            cust[d].txts[0] = quvlib_strdup("idle", nullptr);
            dd->custom_data = &cust[d];
            device_flags((T_devid)d).store(POS_USED);
            unlock_deviceupd((T_devid)d);
        }
        (*head->devices)[(T_devid)d] = (T_devid)d;
    }
    pthread_mutex_unlock(&head->lock);
    for (int i = 0; i < 10; i++)
        alertfix::alert(AT_DEVS_IN_G, i % 2 ? SPEC_TEMP : SPEC_CTXT1, i % 2 ? OP_GT : OP_EQ, 50 + i,
                        0, "push-1", 0, 1, 10);
    for (int i = 0; i < 10; i++)
        alertfix::alert(AT_DEVICE, SPEC_CNUM1, OP_GT, 3, 0, nullptr, (T_devid)(1 + i));

    std::atomic<bool> running{true};
    /* The design rate, spread over the agents. */
    std::atomic<long> pushes{0}, failed{0};
    for (int c = 0; c < 16; c++)
        pool.emplace_back([&, c] {
            auto start = Clock::now();
            for (long k = c; running; k += 16) {
                auto due = start + std::chrono::microseconds((long)(k * 1e6 / rate));
                std::this_thread::sleep_until(due);
                if (!running)
                    break;
                (fleet[k % agents]->push().ok() ? pushes : failed)++;
            }
        });
    /* The main loop's evaluation every 20 cycles of 512 ms. */
    std::thread evaluator([&] {
        std::vector<T_devid> members;
        while (running) {
            for (int i = 0; i < alert_elems.load() && running; i++) {
                members.clear();
                if (alerts[i].target_type == AT_DEVS_IN_G)
                    mongrp_copy_members(head, &members);
                pthread_mutex_lock(&alerts[i].lock);
                alert_evaluate(nullptr, i, members);
                pthread_mutex_unlock(&alerts[i].lock);
                notification_reap();
            }
            for (int t = 0; t < 1024 && running; t++)
                usleep(10000);
        }
    });
    /* How long anyone keeps the head group's lock, as a waiter sees it. */
    double longest_wait = 0;
    std::thread probe([&] {
        while (running) {
            auto t0 = Clock::now();
            pthread_mutex_lock(&head->lock);
            double w = ms_since(t0);
            pthread_mutex_unlock(&head->lock);
            longest_wait = std::max(longest_wait, w);
            usleep(200);
        }
    });

    std::vector<double> dashb, mgget, mg_devices, mg_alerts;
    size_t dash_bytes = 0, mg_bytes = 0, mg_largest = 0;
    auto t0 = Clock::now();
    for (int k = 0; ms_since(t0) < seconds * 1000.0; k++) {
        auto r0 = Clock::now();
        if (k % 2 == 0) {
            dash_bytes = get("dashb");
            dashb.push_back(ms_since(r0));
        } else {
            int subset = k / 2 % 9;
            mg_bytes = get("mgget?mgid=1&mgsset=" + std::to_string(subset));
            mgget.push_back(ms_since(r0));
            (subset < 6 ? mg_devices : mg_alerts).push_back(mgget.back());
            mg_largest = std::max(mg_largest, mg_bytes);
        }
        usleep(20000);
    }
    running = false;
    for (auto& t : pool)
        t.join();
    evaluator.join();
    probe.join();
    double secs = ms_since(t0) / 1000;
    printf("pushes: %.0f/s (design rate %.0f/s), %ld failed; head group %zu members\n",
           pushes.load() / secs, rate, failed.load(), head->devices->size());
    printf("dashb: %zu answers (%zu bytes), p50 %.2f ms, p99 %.2f ms (target <= 5 ms)\n",
           dashb.size(), dash_bytes, pct(dashb, 0.5), pct(dashb, 0.99));
    printf("mgget: %zu answers (largest %zu bytes), p50 %.2f ms, p99 %.2f ms (target <= 5 ms)\n",
           mgget.size(), mg_largest, pct(mgget, 0.5), pct(mgget, 0.99));
    printf("  device subsets 0-5: p50 %.2f ms, p99 %.2f ms; alert subsets 6-8: p50 %.2f ms, "
           "p99 %.2f ms\n",
           pct(mg_devices, 0.5), pct(mg_devices, 0.99), pct(mg_alerts, 0.5), pct(mg_alerts, 0.99));
    printf("longest wait for the head group's lock: %.3f ms\n", longest_wait);
    stop.store(1);
    listeners_finish(listeners);
    return 0;
}
