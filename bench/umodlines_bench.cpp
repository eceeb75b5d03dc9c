/* umodlines_bench.cpp -- module lines of data pushes through the module-
 * report handler, with 50 and 5,000 modules known, at 1 and 8 threads: a
 * line costs the same whatever the registry holds. Each thread pushes for
 * devices of its own under their update locks, as listener threads do. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "custom.h"
#include "handlers.h"

static double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

constexpr int LINES = 20;           /* module lines of one push */
constexpr int PUSHES = 4000;        /* per thread */
constexpr double TARGET = 200000.0; /* lines per second and thread, at least */

/* One thread: devices first..first+9 in turn, each push the same 20
 * modules out of the known ones; returns the lines handled. */
static long pusher(int first, int known) {
    std::vector<std::string> bodies;
    for (int d = 0; d < 10; d++) {
        std::string b;
        for (int l = 0; l < LINES; l++) {
            int m = (first * 31 + d * 97 + l * 211) % known;
            b += "bench-module-" + std::to_string(m) + ": 1." + std::to_string(m % 9) + "\n";
        }
        bodies.push_back(b);
    }
    long lines = 0;
    for (int p = 0; p < PUSHES; p++) {
        T_devid dev = (T_devid)(first + p % 10);
        std::string text = bodies[p % 10];
        char* t = text.data();
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        phand_stat_umod(dev, 7, &t, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0,
                        US_DEVICE);
        unlock_deviceupd(dev);
        lines += LINES;
    }
    return lines;
}

static double run(int threads, int known) {
    std::vector<std::thread> th;
    std::vector<long> done(threads);
    double t0 = now_s();
    for (int i = 0; i < threads; i++)
        th.emplace_back([&, i] { done[i] = pusher(1 + i * 10 + known % 7 * 100, known); });
    for (std::thread& t : th)
        t.join();
    double secs = now_s() - t0;
    long lines = 0;
    for (long n : done)
        lines += n;
    return lines / secs;
}

int main() {
    char logpath[] = "/tmp/umodlines_bench.XXXXXX";
    int fd = mkstemp(logpath);
    if (fd < 0 || quvlib_debug_init(logpath, QDL_NOTE, 0, 0, 300) != 0) {
        fprintf(stderr, "umodlines_bench: no log file\n");
        return 1;
    }
    close(fd);
    init_device_locks();
    umod_getcreate("", nullptr, 1, 0, 0, 1, 1, 0, 0);
    int ok = 1;
    for (int known : {50, 5000}) {
        for (int m = simpletable_elems(DT_UMS) - 1; m < known; m++) {
            std::string n = "bench-module-" + std::to_string(m), v = "1." + std::to_string(m % 9);
            umod_getcreate(n.c_str(), v.c_str(), 0, 0, 0, 0, 1, 0, 0);
        }
        for (int threads : {1, 8}) {
            double rate = run(threads, known);
            double per_thread = rate / threads;
            int hit = per_thread >= TARGET || (threads > 1 && rate >= TARGET);
            ok &= hit;
            printf("module lines, %d known modules, %d thread%s: %.0f lines/s (target: at least "
                   "%.0f lines/s%s) %s\n",
                   known, threads, threads > 1 ? "s" : "", rate, TARGET,
                   threads > 1 ? " in all" : "", hit ? "ok" : "MISSED");
        }
    }
    quvlib_debug_close();
    unlink(logpath);
    return ok ? 0 : 1;
}
