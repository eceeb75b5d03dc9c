/* stathist.h -- what the history restart test shares with the helper that
 * loads into a fresh process: one device's statistics as text, and a run of
 * samples of received bytes, each one the number of the sample. */
#pragma once

#include <string>

#include "cruncher.h"

/* One line per statistic: target, then every ring slot and running average
 * level by level ("-" when empty); start marks are left out, as the
 * database does not keep them. */
inline std::string sh_dump(T_devid d) {
    std::string out;
    const T_device_stats* ds = &s_devices[d];
    for (int s = 0; s < ds->elems; s++) {
        const Tstat_generic* g = &ds->array[s].data;
        out += "stat " + std::to_string(ds->array[s].target);
        auto word = [](int w) {
            return ((uint32_t)w & STAT_PRESENT) ? " " + std::to_string((uint32_t)w & ~STAT_STARTMRK)
                                                : std::string(" -");
        };
        for (int k = 0; k < g->levels; k++) {
            out += " |";
            for (int x = 0; x < g->depth_info[k].l_depth; x++)
                out += word(g->hist_int[k][x]);
            out += " a" + word(g->ecra_int[k].val);
        }
        out += "\n";
    }
    return out;
}

/* Samples first .. first + count - 1 of received bytes, one statistics run
 * each, 300 s apart from base on, the device in contact before each. */
inline void sh_samples(MYSQL* db, T_stat_rows* h, T_devid d, int first, int count, time_t base) {
    for (int i = 0; i < count; i++) {
        time_t t = base + 300 * (time_t)i;
        cruncher_fixed_now = t;
        d_devices[d].last_contact = t - 1;
        d_devices[d].in_since_lasttime = (uint64_t)(first + i);
        stat_run(nullptr, db, h, t);
    }
}
