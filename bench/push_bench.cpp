/* push_bench.cpp -- data pushes of a simulated fleet against the real
 * listeners, agent protocol and memory-to-database thread in this process,
 * on the test configuration and the private MariaDB. After registering the
 * fleet (timed apart), each device pushes once per interval for a bounded
 * time: pushes/s, answer p50 and p99, and the delay until the value that
 * changes at every push is in MariaDB (p50, p99, max on a sample; every
 * device checked at the end); then pushes as fast as answers come.
 *
 *   eval "$(bash scripts/mariadb.sh start $PWD/build/mariadb)"
 *   build/bench/push_bench [devices, default 2000] [seconds, default 20] [interval s, default 10]
 * Targets: answer p99 below 20 ms, every changed value in MariaDB within 5 s. */
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentsim.h"
#include "benchfleet.h"
#include "todb_syncer.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

static int devnum(const agentsim::Agent& a) {
    int valid = 0;
    return didstr_tonum(a.devid.c_str(), &valid);
}

/* num1 of each device listed, by device number. */
static std::map<int, long> stored(MYSQL* db, const std::string& in) {
    std::map<int, long> out;
    std::string sql =
        "SELECT id_device, num1 FROM device_custom_fields WHERE id_device IN (" + in + ")";
    if (mysql_query(db, sql.c_str()) != 0)
        return out;
    MYSQL_RES* r = mysql_store_result(db);
    while (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr)
        out[atoi(row[0])] = row[1] ? atol(row[1]) : 0;
    if (r)
        mysql_free_result(r);
    return out;
}

int main(int argc, char** argv) {
    const int devices = argc > 1 ? atoi(argv[1]) : 2000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    const int interval = argc > 3 ? atoi(argv[3]) : 10;
    const int listeners = 2;
    MYSQL* db = bench_listeners_up("push_bench", listeners);
    if (!db)
        return 1;
    T_thread_info ti{};
    pthread_mutex_init(&ti.cond_lock, nullptr);
    pthread_cond_init(&ti.cond, nullptr);
    pthread_t todb;
    pthread_create(&todb, nullptr, todb_syncer, &ti);

    agentsim::Config cfg;
    cfg.port = listen_port;
    cfg.server_id = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SERVID);
    std::vector<std::unique_ptr<agentsim::Agent>> fleet(devices);
    const int clients = 16;
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int c = 0; c < clients; c++)
        pool.emplace_back([&, c] {
            for (int i = c; i < devices; i += clients) {
                fleet[i] =
                    std::make_unique<agentsim::Agent>(cfg, "ztveka", "bench-" + std::to_string(i));
                fleet[i]->iccid = "8942" + std::to_string(100000000000000LL + i);
                fleet[i]->register_device();
            }
        });
    for (auto& t : pool)
        t.join();
    pool.clear();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("registered %d devices in %.1f s\n", devices, ms_since(t0) / 1000);

    /* Paced: device i pushes at i * interval / devices within each interval. */
    std::mutex m;
    std::vector<double> answers;
    std::vector<uint64_t> answered(devices, 0);
    long failed = 0;
    const int sample_every = std::max(1, devices / 50);
    std::map<int, std::pair<uint64_t, Clock::time_point>> pending; /* sampled device -> push */
    std::vector<double> delays;
    std::atomic<bool> running{true};
    std::thread checker([&] {
        MYSQL* c = open_db("push_bench", "checker", QDL_ERR, 0);
        while (running || !pending.empty()) {
            std::string in;
            {
                std::lock_guard<std::mutex> l(m);
                for (auto& [d, p] : pending)
                    in += (in.empty() ? "" : ",") + std::to_string(d);
            }
            if (!in.empty()) {
                auto got = stored(c, in);
                std::lock_guard<std::mutex> l(m);
                for (auto it = pending.begin(); it != pending.end();) {
                    auto g = got.find(it->first);
                    if (g != got.end() && (uint64_t)g->second >= it->second.first) {
                        delays.push_back(ms_since(it->second.second));
                        it = pending.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (!running && ms_since(t0) > 1000.0 * (seconds + 30))
                break;
            usleep(50000);
        }
        close_db("push_bench", "checker", &c);
    });
    auto start = Clock::now();
    for (int c = 0; c < clients; c++)
        pool.emplace_back([&, c] {
            for (int round = 0; ms_since(start) < 1000.0 * seconds; round++) {
                for (int i = c; i < devices; i += clients) {
                    double due = 1000.0 * (round * interval + (double)i * interval / devices);
                    double wait = due - ms_since(start);
                    if (wait > 0)
                        usleep((useconds_t)(wait * 1000));
                    if (ms_since(start) >= 1000.0 * seconds)
                        break;
                    auto t = Clock::now();
                    bool ok = fleet[i]->push().ok();
                    double took = ms_since(t);
                    std::lock_guard<std::mutex> l(m);
                    if (!ok) {
                        failed++;
                        continue;
                    }
                    answers.push_back(took);
                    answered[i] = fleet[i]->pushes;
                    if (i % sample_every == 0 && !pending.count(devnum(*fleet[i])))
                        pending[devnum(*fleet[i])] = {fleet[i]->pushes, Clock::now()};
                }
            }
        });
    for (auto& t : pool)
        t.join();
    pool.clear();
    double elapsed = ms_since(start) / 1000;
    running = false;
    checker.join();
    printf("paced: %zu pushes in %.1f s = %.0f pushes/s (%d devices every %d s), %ld failed; "
           "answer p50 %.2f ms, p99 %.2f ms (target below 20 ms)\n",
           answers.size(), elapsed, answers.size() / elapsed, devices, interval, failed,
           pct(answers, 0.5), pct(answers, 0.99));
    printf("value in MariaDB after the answer (sample of %zu): p50 %.0f ms, p99 %.0f ms, max %.0f "
           "ms (target within 5000 ms); %zu never seen\n",
           delays.size(), pct(delays, 0.5), pct(delays, 0.99), pct(delays, 1.0), pending.size());
    /* Every device at the end. */
    usleep(6000000);
    std::string in;
    for (auto& a : fleet)
        in += (in.empty() ? "" : ",") + std::to_string(devnum(*a));
    auto got = stored(db, in);
    int missing = 0;
    for (int i = 0; i < devices; i++)
        if (answered[i] && (uint64_t)got[devnum(*fleet[i])] < answered[i])
            missing++;
    printf("every device: %d of %d lack their last answered value 6 s after the run\n", missing,
           devices);

    /* As fast as answers come. */
    answers.clear();
    failed = 0;
    start = Clock::now();
    const int fast_seconds = std::max(5, seconds / 2);
    for (int c = 0; c < clients; c++)
        pool.emplace_back([&, c] {
            while (ms_since(start) < 1000.0 * fast_seconds)
                for (int i = c; i < devices && ms_since(start) < 1000.0 * fast_seconds;
                     i += clients) {
                    auto t = Clock::now();
                    bool ok = fleet[i]->push().ok();
                    double took = ms_since(t);
                    std::lock_guard<std::mutex> l(m);
                    if (ok)
                        answers.push_back(took);
                    else
                        failed++;
                }
        });
    for (auto& t : pool)
        t.join();
    elapsed = ms_since(start) / 1000;
    printf("fast, %d listener threads, %d clients: %.0f pushes/s; answer p50 %.2f ms, p99 %.2f "
           "ms, max %.2f ms; %ld failed\n",
           listeners, clients, answers.size() / elapsed, pct(answers, 0.5), pct(answers, 0.99),
           pct(answers, 1.0), failed);

    signal_thread_direct(&ti, STT_TERMINATE, 1);
    pthread_join(todb, nullptr);
    listeners_finish(listeners);
    close_db("push_bench", "setup", &db);
    return 0;
}
