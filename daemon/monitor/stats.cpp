/* stats.cpp -- the statistics containers: built-in shapes and per-target
 * tables, building a statistic, the per-device lookup-or-create and level
 * lengths. */
#include "stats.h"

#include <cmath>
#include <cstring>

T_device_stats s_devices[DEVID_SLOTS];

/* Definitions: representation, levels, depths, running levels, slot types. */
const Tstat_def stat_defs[ST_MAX] = {
    /* ST_DEFAULT: 25 ring slots and 8 averages (33 values) */
    {SREP_INT,
     8,
     {2, 3, 5, 3, 6, 3, 2, 1},
     {SLF_NONE, SLF_NONE, SLF_NONE, SLF_NONE, SLF_NONE, SLF_NONE, SLF_NONE, SLF_RUNNING},
     {STD_5MIN, STD_15MIN, STD_1HOUR, STD_6HOUR, STD_1DAY, STD_1WEEK, STD_1MONTH, STD_1Q}},
    /* ST_RUNNING: 13 ring slots and 3 averages (16 values) */
    {SREP_INT, 3, {11, 1, 1}, {SLF_NONE, SLF_RUNNING, SLF_RUNNING}, {STD_5MIN, STD_1DAY, STD_1MONTH}},
};

const Tstat_types stat_profile_map[STAR_MAX] = {
    ST_MAX,     /* STAR_NONE */
    ST_MAX,     /* STAR_VOLTAGE */
    ST_DEFAULT, /* STAR_TEMP */
    ST_DEFAULT, /* STAR_MEMAVAIL */
    ST_RUNNING, /* STAR_RUNPROC */
    ST_RUNNING, /* STAR_ROOTAVAIL */
    ST_DEFAULT, /* STAR_REBOOTS */
    ST_DEFAULT, /* STAR_AVAIL */
    ST_DEFAULT, /* STAR_INBYTES */
    ST_DEFAULT, /* STAR_OUTBYTES */
    ST_DEFAULT, /* STAR_SIGSTR */
};

const uint16_t stat_devt_map[STAR_MAX] = {
    0,  /* STAR_NONE */
    50, /* STAR_VOLTAGE: ICR OS, ZT-Veka, SNMP (no statistic all the same) */
    58, /* STAR_TEMP: ICR OS, RutOS, ZT-Veka, SNMP */
    31, /* STAR_MEMAVAIL: all but SNMP */
    31, /* STAR_RUNPROC */
    31, /* STAR_ROOTAVAIL */
    63, /* STAR_REBOOTS: all */
    63, /* STAR_AVAIL */
    63, /* STAR_INBYTES */
    63, /* STAR_OUTBYTES */
    18, /* STAR_SIGSTR: ICR OS, ZT-Veka */
};

/* Traffic counts add up; everything else is averaged. */
const T_stat_progression stat_progression[STAR_MAX] = {
    STAP_AVG, STAP_AVG, STAP_AVG, STAP_AVG, STAP_AVG, STAP_AVG,
    STAP_AVG, STAP_AVG, STAP_CUM, /* STAR_INBYTES */
    STAP_CUM,                     /* STAR_OUTBYTES */
    STAP_AVG,
};

Tstat_generic* stat_struct_prep(Tstat_repr stattype, int levels, const int* depths,
                                const int* depthsflags, const Tstat_timeslot* tslot) {
    if (levels <= 0 || depths == nullptr || stattype == SREP_NONE_ANY)
        return nullptr;
    Tstat_generic* g = (Tstat_generic*)quvlib_alloc(sizeof *g, nullptr);
    g->stattype = stattype;
    g->levels = levels;
    g->depth_info = (Tstat_levelinfo*)quvlib_alloc(sizeof(Tstat_levelinfo) * levels, nullptr);
    int slots = 0;
    for (int k = 0; k < levels; k++) {
        g->depth_info[k].l_depth = depths[k];
        g->depth_info[k].flags = depthsflags ? depthsflags[k] : SLF_NONE;
        g->depth_info[k].l_type = tslot ? tslot[k] : STD_5MIN;
        slots += depths[k];
    }
    if (stattype != SREP_INT) {
        quvlib_free(g->depth_info, nullptr);
        quvlib_free(g, nullptr);
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR,
                          "Late-catch of unknown stat representation. Some memory may have been "
                          "wasted.");
        return nullptr;
    }
    g->values_int = (int*)quvlib_alloc(sizeof(int) * (slots > 0 ? slots : 1), nullptr);
    g->hist_int = (int**)quvlib_alloc(sizeof(int*) * levels, nullptr);
    g->ecra_int = (TECRA_int*)quvlib_alloc(sizeof(TECRA_int) * levels, nullptr);
    for (int k = 0, at = 0; k < levels; at += depths[k], k++) {
        g->hist_int[k] = g->values_int + at;
        g->ecra_int[k].samples_max = depths[k] + 1;
    }
    return g;
}

Tstat_generic* build_stat_var(int profile) {
    if (profile < 0 || profile >= ST_MAX)
        return nullptr;
    const Tstat_def* d = &stat_defs[profile];
    return stat_struct_prep(d->datatype, d->depth, d->depths, d->depthsflags, d->slottypes);
}

Tstat* stat_find_or_create(T_devid idx, T_stat_target target, Tstat_repr repr, int only_find) {
    if (idx >= DEVID_SLOTS || target < STAR_NONE || target >= STAR_MAX)
        return nullptr;
    T_device_stats* ds = &s_devices[idx];
    for (int i = 0; i < ds->elems; i++)
        if (ds->array[i].target == target &&
            (repr == SREP_NONE_ANY || ds->array[i].data.stattype == repr))
            return &ds->array[i];
    if (only_find || stat_profile_map[target] == ST_MAX)
        return nullptr;
    Tstat_generic* g = build_stat_var(stat_profile_map[target]);
    if (g == nullptr) {
        T_devid_str ids;
        didstr_fast(ids, idx);
        quvlib_debug_area(idx, QDA_STATIS, QDL_WARN,
                          "Unable to build new stat data for target %d. [%d:%s]", (int)target,
                          (int)idx, ids);
        return nullptr;
    }
    ds->array = (Tstat*)quvlib_realloc(ds->array, sizeof(Tstat) * ds->elems,
                                       sizeof(Tstat) * (ds->elems + 1), nullptr, 0);
    Tstat* s = &ds->array[ds->elems];
    s->target = target;
    s->data = *g; /* the record takes the level arrays over */
    quvlib_free(g, nullptr);
    ds->elems++;
    return s;
}

long timeslot_to_seconds(Tstat_timeslot ts, int time_accel) {
    static const long seconds[STD_MAX] = {300, 900, 3600, 21600, 86400, 604800, 2419200, 7257600};
    long s;
    if (ts < STD_5MIN || ts >= STD_MAX) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR,
                          "Invalid time interval to seconds requested, returning one minute.");
        s = 60;
    } else {
        s = seconds[ts];
    }
    return time_accel ? (long)std::log((double)s) : s;
}
