/* push_bench.cpp -- the fleet load: a private MariaDB and the real tavikwd
 * started here, simulated devices pushing over loopback for a bounded time,
 * then both stopped. After registering the fleet (timed apart):
 *   1. paced: every device pushes once per interval on 2 listener threads
 *      (65534 devices every 60 s are 1,092 pushes/s), per minute and in all:
 *      pushes/s, answer p50/p99, the delay until the value that changes at
 *      every push is in MariaDB (p50/p99/max on a sample), the archives the
 *      answers asked for; every device checked at the end. A device
 *      registered 300 s ago is asked for its archives and sends them with
 *      its next push: the default 480 s take in that wave;
 *   2. fast: pushes as fast as answers come at 2, then (daemon restarted) at
 *      8 listener threads, held for a while with the value delay sampled and
 *      every device checked at the end;
 *   3. the same pushes against Debian's nginx answering a fixed text with 8
 *      workers.
 *
 *   build/bench/push_bench [devices 65534] [paced s 480] [interval s 60]
 *                          [fast s 20] [hold s 60]
 * Targets: answer p99 below 20 ms and every changed value in MariaDB within
 * 5 s when paced; at 8 listener threads at least half of nginx's rate, and
 * held at that rate every changed value in MariaDB within 10 s, none lost. */
#include <signal.h>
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
#include "benchtime.h"
#include "daemon/sync/rundaemon.h"
#include "nginx_fixed.h"
#include "registry.h"

using Fleet = std::vector<std::unique_ptr<agentsim::Agent>>;

static int devnum(const agentsim::Agent& a) {
    int valid = 0;
    return didstr_tonum(a.devid.c_str(), &valid);
}

/* num1 of the devices listed, by device number. */
static std::map<int, uint64_t> stored(MYSQL* db, const std::string& in) {
    std::map<int, uint64_t> out;
    std::string sql =
        "SELECT id_device, num1 FROM device_custom_fields WHERE id_device IN (" + in + ")";
    if (mysql_query(db, sql.c_str()) != 0)
        return out;
    MYSQL_RES* r = mysql_store_result(db);
    while (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr)
        out[atoi(row[0])] = row[1] ? strtoull(row[1], nullptr, 10) : 0;
    if (r)
        mysql_free_result(r);
    return out;
}

/* The private server: started through the project's script, its exports
 * taken into this process (the daemon inherits them). */
static bool mariadb(const char* cmd, const std::string& dir) {
    RunResult r = run_program({"/bin/bash", TAVIK_SOURCE_DIR "/scripts/mariadb.sh", cmd, dir});
    if (r.status != 0) {
        fprintf(stderr, "push_bench: mariadb.sh %s failed: %s\n", cmd, r.err.c_str());
        return false;
    }
    size_t at = 0;
    while ((at = r.out.find("export ", at)) != std::string::npos) {
        size_t eq = r.out.find('=', at), nl = r.out.find('\n', at);
        if (eq == std::string::npos || eq > nl)
            break;
        std::string v = r.out.substr(eq + 1, nl - eq - 1);
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\''))
            v = v.substr(1, v.size() - 2);
        setenv(r.out.substr(at + 7, eq - at - 7).c_str(), v.c_str(), 1);
        at = nl;
    }
    return true;
}

/* Answers and the value delay of one run. The sampled devices wait in
 * pending until their pushed value is in MariaDB. */
struct Run {
    std::mutex m;
    std::vector<double> answers, delays;
    long failed = 0, retried = 0, archives = 0;
    std::map<int, std::pair<uint64_t, Clock::time_point>> pending;
    std::vector<uint64_t> answered; /* by fleet index: the last value answered */

    explicit Run(size_t devices) : answered(devices, 0) {}
    /* Pushes device i once, once more when no answer came. */
    void push(Fleet& fleet, size_t i, bool sample) {
        agentsim::Agent& a = *fleet[i];
        bool archive = a.want_cfg || a.want_def;
        auto t = Clock::now();
        agentsim::Answer r = a.push();
        bool retry = r.status == 0;
        if (retry)
            r = a.push();
        double took = ms_since(t);
        std::lock_guard<std::mutex> l(m);
        retried += retry;
        archives += archive;
        if (!r.ok()) {
            failed++;
            return;
        }
        answers.push_back(took);
        answered[i] = a.pushes;
        if (sample && !pending.count(devnum(a)))
            pending[devnum(a)] = {a.pushes, Clock::now()};
    }
    /* Moves what reached MariaDB from pending into delays. */
    void probe(MYSQL* db) {
        std::string in;
        {
            std::lock_guard<std::mutex> l(m);
            for (auto& [d, p] : pending)
                in += (in.empty() ? "" : ",") + std::to_string(d);
        }
        if (in.empty())
            return;
        auto got = stored(db, in);
        std::lock_guard<std::mutex> l(m);
        for (auto it = pending.begin(); it != pending.end();) {
            auto g = got.find(it->first);
            if (g != got.end() && g->second >= it->second.first) {
                delays.push_back(ms_since(it->second.second));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    /* The figures so far, then cleared (answered values stay). */
    void print(const char* label, double seconds) {
        std::lock_guard<std::mutex> l(m);
        printf("%s: %.0f pushes/s, answer p50 %.2f ms, p99 %.2f ms, max %.2f ms; value in "
               "MariaDB p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu sampled, %zu waiting); "
               "%ld archives, %ld failed, %ld retried\n",
               label, answers.size() / seconds, pct(answers, 0.5), pct(answers, 0.99),
               pct(answers, 1.0), pct(delays, 0.5), pct(delays, 0.99), pct(delays, 1.0),
               delays.size(), pending.size(), archives, failed, retried);
        answers.clear();
        delays.clear();
        archives = failed = retried = 0;
    }
};

/* Devices whose last answered value is not in MariaDB. */
static int lost(MYSQL* db, const Fleet& fleet, const Run& run) {
    std::string in;
    for (auto& a : fleet)
        in += (in.empty() ? "" : ",") + std::to_string(devnum(*a));
    auto got = stored(db, in);
    int n = 0;
    for (size_t i = 0; i < fleet.size(); i++)
        n += run.answered[i] && got[devnum(*fleet[i])] < run.answered[i];
    return n;
}

/* clients threads push for seconds: paced once per interval (0: as fast as
 * answers come), every sample_every-th device sampled; a line per window
 * seconds. The overall p99 answer and value delay in *p99s. */
static double drive(Fleet& fleet, Run& run, MYSQL* db, int clients, int seconds, int interval,
                    int window, const char* label, std::pair<double, double>* p99s) {
    const size_t n = fleet.size(), sample_every = std::max<size_t>(1, n / 200);
    std::atomic<bool> running{true};
    std::vector<double> all_answers, all_delays;
    auto start = Clock::now();
    /* The checker alone probes: one connection, one thread. A line per
     * window, the last one when the run ends. */
    std::thread checker([&] {
        auto last = Clock::now();
        int w = 0;
        auto line = [&] {
            {
                std::lock_guard<std::mutex> l(run.m);
                all_answers.insert(all_answers.end(), run.answers.begin(), run.answers.end());
                all_delays.insert(all_delays.end(), run.delays.begin(), run.delays.end());
            }
            std::string l = std::string(label) + " " + std::to_string(w * window) + "-" +
                            std::to_string((int)(ms_since(start) / 1000)) + " s";
            run.print(l.c_str(), ms_since(last) / 1000);
            last = Clock::now();
            w++;
        };
        while (running) {
            run.probe(db);
            if (window && ms_since(last) >= 1000.0 * window)
                line();
            usleep(50000);
        }
        if (window)
            line();
    });
    std::vector<std::thread> pool;
    for (int c = 0; c < clients; c++)
        pool.emplace_back([&, c] {
            for (long round = 0; ms_since(start) < 1000.0 * seconds; round++)
                for (size_t i = c; i < n && ms_since(start) < 1000.0 * seconds; i += clients) {
                    if (interval) {
                        double due = 1000.0 * ((double)round * interval + (double)i * interval / n);
                        double wait = due - ms_since(start);
                        if (wait > 0)
                            usleep((useconds_t)(wait * 1000));
                        if (ms_since(start) >= 1000.0 * seconds)
                            break;
                    }
                    run.push(fleet, i, i % sample_every == 0);
                }
        });
    for (auto& t : pool)
        t.join();
    double elapsed = ms_since(start) / 1000;
    /* The values still on their way: up to 30 s more. */
    for (int i = 0; i < 600; i++) {
        {
            std::lock_guard<std::mutex> l(run.m);
            if (run.pending.empty())
                break;
        }
        usleep(50000);
    }
    running = false;
    checker.join();
    std::lock_guard<std::mutex> l(run.m);
    all_answers.insert(all_answers.end(), run.answers.begin(), run.answers.end());
    all_delays.insert(all_delays.end(), run.delays.begin(), run.delays.end());
    *p99s = {pct(all_answers, 0.99), pct(all_delays, 0.99)};
    return (double)all_answers.size() / elapsed;
}

/* The daemon with the given listener threads on port, started and
 * listening. */
static std::unique_ptr<RunDaemon> daemon_start(int listeners, int port) {
    auto d = std::make_unique<RunDaemon>(
        std::map<std::string, std::string>{{"TAVIKW_PORT", std::to_string(port)}});
    std::string ini = read_file(d->conf.path + "/tavikw.ini");
    write_file(d->conf.path + "/tavikw.ini",
               ini + "LISTENER_THREADS=" + std::to_string(listeners) + "\n");
    d->start();
    std::string started = "Started " + std::to_string(listeners) + " listener threads.";
    if (!d->wait_log(started, 120)) {
        fprintf(stderr, "push_bench: the daemon did not start:\n%s\n", d->log().c_str());
        return nullptr;
    }
    return d;
}

static bool daemon_stop(std::unique_ptr<RunDaemon>& d) {
    kill(d->pid, SIGTERM);
    int rv = d->wait_exit(120);
    d.reset();
    return rv == 0;
}

int main(int argc, char** argv) {
    const int devices = argc > 1 ? atoi(argv[1]) : 65534;
    const int paced = argc > 2 ? atoi(argv[2]) : 480;
    const int interval = argc > 3 ? atoi(argv[3]) : 60;
    const int fast = argc > 4 ? atoi(argv[4]) : 20;
    const int hold = argc > 5 ? atoi(argv[5]) : 60;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TempDir dir;
    if (!mariadb("start", dir.path + "/mariadb"))
        return 1;
    MYSQL* db = testdb_connect();
    if (!db)
        return 1;
    daemon_db_reset(db);
    int status = 0;
    const int port = free_port();
    auto d = daemon_start(2, port);
    if (!d)
        return 1;

    agentsim::Config cfg;
    cfg.port = port;
    cfg.server_id = "tavikw-local-0001";
    Fleet fleet(devices);
    auto t0 = Clock::now();
    std::atomic<int> unregistered{0};
    std::vector<std::thread> pool;
    for (int c = 0; c < 16; c++)
        pool.emplace_back([&, c] {
            for (int i = c; i < devices; i += 16) {
                fleet[i] =
                    std::make_unique<agentsim::Agent>(cfg, "ztveka", "bench-" + std::to_string(i));
                fleet[i]->iccid = "8942" + std::to_string(100000000000000LL + i);
                unregistered += !fleet[i]->register_device();
            }
        });
    for (auto& t : pool)
        t.join();
    printf("registered %d devices in %.1f s, %d refused\n", devices - unregistered.load(),
           ms_since(t0) / 1000, unregistered.load());

    Run run(fleet.size());
    std::pair<double, double> p99;
    double rate = drive(fleet, run, db, 32, paced, interval, 60, "paced, 2 listener threads", &p99);
    usleep(6000000);
    int missing = lost(db, fleet, run);
    printf("paced, 2 listener threads, %d devices every %d s: %.0f pushes/s; answer p99 %.2f ms "
           "(target below 20 ms), value in MariaDB p99 %.0f ms (target within 5000 ms); "
           "%d devices lack their last answered value 6 s after the run\n",
           devices, interval, rate, p99.first, p99.second, missing);
    status |= p99.first >= 20 || p99.second > 5000 || missing;

    double rate2 = drive(fleet, run, db, 16, fast, 0, 0, "fast, 2 listener threads", &p99);
    run.print("fast, 2 listener threads", fast);
    if (!daemon_stop(d) || !(d = daemon_start(8, port))) {
        fprintf(stderr, "push_bench: the restart with 8 listener threads failed\n");
        return 1;
    }
    double rate8 = drive(fleet, run, db, 32, hold, 0, 0, "fast, 8 listener threads", &p99);
    run.print("fast, 8 listener threads", hold);
    usleep(11000000);
    missing = lost(db, fleet, run);

    /* The same pushes against nginx: copies of the agents, so that the
     * fleet's own state stays as the daemon answered it. */
    FixedNginx nx = nginx_start(8, dir.path);
    agentsim::Config ncfg = cfg;
    ncfg.port = nx.port;
    std::atomic<long> nginx_answers{0};
    auto start = Clock::now();
    pool.clear();
    for (int c = 0; c < 32; c++)
        pool.emplace_back([&, c] {
            while (ms_since(start) < 1000.0 * fast)
                for (int i = c; i < devices && ms_since(start) < 1000.0 * fast; i += 32) {
                    agentsim::Agent copy = *fleet[i];
                    nginx_answers += agentsim::post(ncfg, "/d/d", copy.next_push()).status == 200;
                }
        });
    for (auto& t : pool)
        t.join();
    double nginx_rate = nginx_answers / (ms_since(start) / 1000);
    nginx_stop(&nx);
    double ratio = nginx_rate > 0 ? rate8 / nginx_rate : 0;
    printf("fast: %.0f pushes/s at 2 listener threads, %.0f at 8; nginx, 8 workers: %.0f "
           "requests/s; ratio %.2f (target >= 0.5)\n",
           rate2, rate8, nginx_rate, ratio);
    printf("held %d s at 8 listener threads: value in MariaDB p99 %.0f ms (target within "
           "10000 ms); %d devices lack their last answered value (target 0)\n",
           hold, p99.second, missing);
    status |= ratio < 0.5 || p99.second > 10000 || missing;

    status |= !daemon_stop(d);
    mysql_close(db);
    mariadb("stop", dir.path + "/mariadb");
    return status;
}
