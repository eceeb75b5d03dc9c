/* timing.cpp -- timing vectors: stamps and their one-line rendering. */
#include "timing.h"

#include <bsd/string.h>

#include <cstdio>
#include <cstring>
#include <ctime>

/* Durations only: a monotonic clock, so clock steps never show as negative time. */
static uint64_t now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void timevec_init(T_timevec* tv, int capacity) {
    memset(tv, 0, sizeof(*tv));
    tv->capacity = capacity < 1 ? 1 : capacity > TIMEVEC_MAX ? TIMEVEC_MAX : capacity;
}

void timevec_stamp(T_timevec* tv, const char* label) {
    if (tv->used >= tv->capacity) {
        tv->lost++;
        return;
    }
    tv->usec[tv->used] = now_usec();
    strlcpy(tv->label[tv->used], label ? label : "", TIMEVEC_LABEL);
    tv->used++;
}

long long timevec_total(const T_timevec* tv) {
    if (tv->used < 2)
        return 0;
    return (long long)(tv->usec[tv->used - 1] - tv->usec[0]);
}

char* timevec_render(const T_timevec* tv, char* buf, int size) {
    if (size < 1)
        return buf;
    int cut = 0;
    if (strlcpy(buf, "   ", size) >= (size_t)size)
        cut = 1;
    for (int i = 1; i < tv->used; i++) {
        char entry[TIMEVEC_ENTRY_MAX + 1];
        const char* label = tv->label[i];
        int full = snprintf(entry, sizeof(entry), "%lld%s%s,",
                            (long long)(tv->usec[i] - tv->usec[i - 1]), *label ? "-" : "", label);
        if (full > TIMEVEC_ENTRY_MAX)
            cut = 1;
        if (strlcat(buf, entry, size) >= (size_t)size)
            cut = 1;
    }
    /* Flags go into the leading blanks, which a buffer of 3 or more holds. */
    if (tv->lost && size > 1)
        buf[0] = '!';
    if (cut && size > 2)
        buf[1] = '!';
    return buf;
}
