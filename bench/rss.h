/* rss.h -- what the benchmarks that print a memory figure share. */
#pragma once

#include <cstdio>

/* Resident size in KiB from /proc/self/status; -1 when it cannot be read. */
inline long resident_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}
