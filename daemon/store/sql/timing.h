/* timing.h -- timing vectors of long operations: up to a fixed number of
 * labelled microsecond stamps, rendered into one log-line text. */
#pragma once

#include <cstdint>

#define TIMEVEC_MAX 24       /* most stamps any vector holds */
#define TIMEVEC_LABEL 5      /* 4 characters and a NUL */
#define TIMEVEC_ENTRY_MAX 17 /* characters of one rendered entry; longer ones are cut */

/* Room a rendering of n stamps needs: three flag places, n - 1 entries, NUL. */
#define TIMEVEC_TEXT_SIZE(n) (3 + ((n)-1) * TIMEVEC_ENTRY_MAX + 1)

/* Stamps beyond capacity are not taken but counted in lost. */
struct T_timevec {
    int capacity; /* 1..TIMEVEC_MAX */
    int used;
    int lost;
    uint64_t usec[TIMEVEC_MAX];
    char label[TIMEVEC_MAX][TIMEVEC_LABEL];
};

/* Empties tv; capacity is clamped to 1..TIMEVEC_MAX. */
void timevec_init(T_timevec* tv, int capacity);
/* Takes a stamp now; label may be NULL or "" (unlabelled), longer than 4 is cut. */
void timevec_stamp(T_timevec* tv, const char* label);
/* Microseconds from the first to the last stamp; 0 with fewer than two. */
long long timevec_total(const T_timevec* tv);
/* Renders "   " and, per stamp after the first, "<usec since previous>[-label],"
 * with each entry cut to TIMEVEC_ENTRY_MAX characters; the first character
 * becomes '!' when stamps were lost, the second when something was cut.
 * Returns buf. */
char* timevec_render(const T_timevec* tv, char* buf, int size);
