/* statlevels.cpp -- what happens inside a statistic: the sample words, the
 * running averages, the roll-up of a sample through the levels, and the
 * debug text. Callers hold the device's update lock. */
#include <cmath>
#include <string>

#include "stats.h"

// Turns samples into words that hold hundredths in the low bits beside flag bits, and carries them
// up through a statistic's levels. stat_struct_add_value encodes a sample, folds it into a level's
// running average, and moves on to the next level only when this one passes a value up. Encoding
// truncates, so 12.345 becomes 1234, and clamps what does not fit. The saturated flag is set but
// not cleared here, so one variable can collect it over many calls, starting from 0.
int stat_encode(double v, int* saturated) {
    double x = v * 100.0;
    uint32_t n;
    if (!(x >= 0)) { /* negative or NaN: nothing valid below the offset */
        n = 0;
        *saturated = 1;
    } else if (x >= (double)STAT_VALMASK + 1) {
        n = STAT_VALMASK;
        *saturated = 1;
    } else {
        n = (uint32_t)std::trunc(x);
    }
    return (int)(STAT_PRESENT | n);
}

// The flags are dropped, so an absent word of 0 decodes like a real zero; where that matters, test
// with present first.
double stat_decode(int word) {
    return (double)((uint32_t)word & STAT_VALMASK) / 100.0;
}

static inline bool present(int word) {
    return ((uint32_t)word & STAT_PRESENT) != 0;
}

/* running_average with the saturation reported. */
static int fold_average(TECRA_int* e, int s, int* saturated) {
    if (!present(s))
        return 0;
    double old = stat_decode(e->val), nv = stat_decode(s);
    int n = e->samples;
    double avg;
    // While filling, this is the plain mean: 2 samples averaging 10 and a new 16 give 12. Once
    // full, the newcomer weighs 1/n: with a maximum of 4, an average of 12 and a new 20 give (12 *
    // 3 + 20) / 4 = 14.
    if (n < e->samples_max) {
        avg = (old * n + nv) / (n + 1);
        e->samples = n + 1;
    } else {
        avg = (old * (n - 1) + nv) / n;
    }
    e->val = stat_encode(avg, saturated);
    return 0;
}

int running_average(int* target_value, int* samples, int max_samples, int new_stat_sample) {
    if (target_value == nullptr || samples == nullptr)
        return -1;
    TECRA_int e = {*target_value, *samples, max_samples, 0};
    int sat = 0;
    fold_average(&e, new_stat_sample, &sat);
    *target_value = e.val;
    *samples = e.samples;
    return 0;
}

/* One sample into ring level k of depth d; returns 1 and sets *up when the
 * level passes a sample up. */
static int ring_level(const Tstat_generic* g, int k, int s, T_stat_progression prog, int trace,
                      int* up, int* saturated) {
    int* ring = g->hist_int[k];
    int d = g->depth_info[k].l_depth;
    int passes = 0;
    if (trace)
        quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG,
                          "Testing index %d/%d value: %d for start flag...", k, d - 1, ring[d - 1]);
    // The mark sits on the first sample of a round; once it reaches the oldest slot, the ring's d
    // values and the new one go up together. With d = 3, slots 10, 20, 30 and a new 40 pass up 100
    // for STAP_CUM, otherwise 25.
    if ((uint32_t)ring[d - 1] & STAT_STARTMRK) {
        double sum = 0;
        int count = 0;
        for (int j = 0; j < d; j++)
            if (present(ring[j])) {
                sum += stat_decode(ring[j]);
                count++;
            }
        if (present(s)) {
            sum += stat_decode(s);
            count++;
        }
        // A round without any present value still passes, as the absent word 0, so the level above
        // keeps its place in time.
        passes = 1;
        *up = count == 0 ? 0 : stat_encode(prog == STAP_CUM ? sum : sum / count, saturated);
        if (trace)
            quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG,
                              "NEXT level value (avg of existing values and newstat val %f) is %f.",
                              stat_decode(s), stat_decode(*up));
    }
    int marks = 0;
    // Runs from the oldest slot down so that each word is copied before it is overwritten; the
    // mark that drops out is not counted.
    for (int j = d - 1; j >= 1; j--) {
        if (trace)
            quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG,
                              "Rotating index %d/%d value %f to index %d/%d...", k, j - 1,
                              stat_decode(ring[j - 1]), k, j);
        ring[j] = ring[j - 1];
        if ((uint32_t)ring[j] & STAT_STARTMRK)
            marks++;
    }
    ring[0] = s;
    // The sample that closed a round already went up, so the next one opens the new round. At
    // depth 1 the closing sample is marked itself, and every later sample passes.
    if (marks == 0 && (!passes || d == 1)) {
        if (trace)
            quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG, "Marking new value as start value.");
        ring[0] = (int)((uint32_t)ring[0] | STAT_STARTMRK);
    }
    if (trace)
        quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG,
                          "New value on index %d, %d, address %p is %d (converted with flags), "
                          "pure value is %f.",
                          k, 0, (void*)ring, ring[0], stat_decode(s));
    return passes;
}

int stat_struct_add_value(const Tstat_generic* stat, double* newfloat, T_stat_target target) {
    if (stat == nullptr || stat->stattype != SREP_INT)
        return 0;
    int saturated = 0;
    // A null newfloat records a gap: averages stay as they are, but ring levels still shift.
    int s = newfloat ? stat_encode(*newfloat, &saturated) : 0;
    T_stat_progression prog =
        target > STAR_NONE && target < STAR_MAX ? stat_progression[target] : STAP_AVG;
    int trace = checkdebug(QDA_STATIS, QDL_SUPERDEBUG, 0);
    for (int k = 0; k < stat->levels; k++) {
        TECRA_int* e = &stat->ecra_int[k];
        if (trace)
            quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG, "Computing ECRA for level %d.", k);
        fold_average(e, s, &saturated);
        int up = 0, passes = 0;
        if (stat->depth_info[k].flags & SLF_RUNNING) {
            if (trace)
                quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG, "Stat running level.");
            if (present(e->val)) {
                // cycle is compared before its increment, so with samples_max 4 the fifth call
                // passes the average up and restarts the count. The average itself is not reset.
                int old = e->cycle++;
                if (old >= e->samples_max) {
                    e->cycle = 0;
                    up = (int)((uint32_t)e->val & ~STAT_STARTMRK);
                    passes = 1;
                    if (trace)
                        quvlib_debug_area(0, QDA_STATIS, QDL_SUPERDEBUG, "NEXT lev. value is %f.",
                                          stat_decode(up));
                }
            }
        } else {
            passes = ring_level(stat, k, s, prog, trace, &up, &saturated);
        }
        if (!passes)
            break;
        s = up;
    }
    return saturated;
}

char* strdump_stat_var(Tstat_generic* stat) {
    if (stat == nullptr)
        return nullptr;
    std::string out;
    char b[160];
    snprintf(b, sizeof b, "Stat has %d levels.", stat->levels);
    out = b;
    for (int k = 0; k < stat->levels && stat->stattype == SREP_INT; k++) {
        int d = stat->depth_info[k].l_depth;
        snprintf(b, sizeof b, "; Level %d has ECRA %f and %d values:", k,
                 stat_decode(stat->ecra_int[k].val), d);
        out += b;
        for (int j = 0; j < d; j++) {
            uint32_t w = (uint32_t)stat->hist_int[k][j];
            // [S] shows the start mark and [U] a present value, as in "12.34 [S] [U],".
            snprintf(b, sizeof b, " %.2f%s%s,", stat_decode((int)w),
                     (w & STAT_STARTMRK) ? " [S]" : "", (w & STAT_PRESENT) ? " [U]" : "");
            out += b;
        }
    }
    return quvlib_strdup(out.c_str(), nullptr);
}
