/* umod_bench.cpp -- look-up of a user module by name and version, as every
 * module line of every push does it, in a registry of many modules. */
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "usermods.h"

// Times one registry call in two roles: a first pass appends 20000 name and version pairs, then a
// million calls with the same arguments look up pairs already present.
static double now_us() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main() {
    constexpr int modules = 20000, lookups = 1000000;
    constexpr double target_us = 2.0;
    std::vector<std::string> names, versions;
    for (int i = 0; i < modules; i++) {
        names.push_back("user-module-" + std::to_string(i));
        versions.push_back(std::to_string(i % 7) + ".2." + std::to_string(i % 13));
    }
    umod_getcreate("", nullptr, 1, 0, 0, 1, 1, 0, 0);
    double t0 = now_us();
    for (int i = 0; i < modules; i++)
        umod_getcreate(names[i].c_str(), versions[i].c_str(), 0, 1, 1, 0, 1, 0, 0);
    double t1 = now_us();
    long sum = 0;
    for (int i = 0; i < lookups; i++) {
        // 7919 and 20000 share no factor, so every 20000 look-ups reach each module once, in
        // scattered order: 0, 7919, 15838, 3757. The product grows to about 7.9e9, too large for a
        // 32-bit int, hence the long factor.
        int m = (int)((i * 7919L) % modules);
        sum += umod_getcreate(names[m].c_str(), versions[m].c_str(), 0, 1, 1, 0, 1, 0, 0);
    }
    double t2 = now_us();
    double per = (t2 - t1) / lookups;
    printf("user modules: %d appended in %.1f ms\n", modules, (t1 - t0) / 1e3);
    printf("look-up of a known module among %d: %.3f us (target: below %.1f us) %s\n", modules, per,
           target_us, per < target_us ? "ok" : "MISSED");
    // A missed target is only printed; the exit status depends on the sum of the results.
    return sum > 0 ? 0 : 1;
}
