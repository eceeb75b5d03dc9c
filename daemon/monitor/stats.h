/* stats.h -- the statistics containers: per device a few multi-level
 * histories (one per statistic target), their sample encoding, the built-in
 * shapes, the lookup-or-create and the length of a history level. */
#pragma once

#include <cstdint>
#include <ctime>

#include "tavikw.h"

/* Sample words: bit 31 present, bit 30 start of the ring's roll-up cycle,
 * bits 0..29 the value times 100. */
#define STAT_PRESENT  (1u << 31)
#define STAT_STARTMRK (1u << 30)
#define STAT_VALMASK  ((1u << 30) - 1)

/* How a level condenses its samples into one of the next level. */
enum T_stat_progression : int {
    STAP_AVG = 0, /* mean of the present samples */
    STAP_CUM = 1, /* their sum */
};

enum Tstat_repr : int {
    SREP_NONE_ANY = 0, /* in lookups: any representation */
    SREP_INT = 1,
    SREP_DOUBLE = 2, /* never built */
};

enum Tstat_level_flag : int {
    SLF_NONE = 0,
    SLF_RUNNING = 1, /* only the running average moves */
};

enum Tstat_timeslot : int {
    STD_5MIN = 0,
    STD_15MIN = 1,
    STD_1HOUR = 2,
    STD_6HOUR = 3,
    STD_1DAY = 4,
    STD_1WEEK = 5,
    STD_1MONTH = 6, /* 4 weeks */
    STD_1Q = 7,     /* 12 weeks */
    STD_MAX = 8,
};

enum Tstat_types : int {
    ST_DEFAULT = 0,
    ST_RUNNING = 1,
    ST_MAX = 2, /* no statistic */
};

#define STAT_LEVELS_MAX 8

struct Tstat_levelinfo {
    int l_depth; /* ring slots */
    int flags;   /* Tstat_level_flag */
    Tstat_timeslot l_type;
};

/* Running average of one level. */
struct TECRA_int {
    int val; /* a sample word */
    int samples;
    int samples_max; /* depth + 1 */
    int cycle;
};

struct Tstat_generic {
    Tstat_repr stattype;
    int levels;
    Tstat_levelinfo* depth_info; /* levels records */
    int** hist_int;              /* per level, its first slot inside values_int */
    int* values_int;             /* every ring slot, level 0 first */
    TECRA_int* ecra_int;         /* levels records */
};

struct Tstat {
    T_stat_target target;
    /* Start of the level-0 period of its last sample (the load time for one
     * restored at start-up); 0: never sampled. No sample before it + 300 s. */
    time_t last_sampling_time;
    Tstat_generic data;
};

/* One device's statistics; guarded by the device's update lock. */
struct T_device_stats {
    int elems;
    time_t last_update_time; /* last run that sampled it; 0: none yet, its statistics get made */
    long dbupd_flags;        /* bit target-1: history row still to be built */
    long ovf_logged;         /* bit target-1: a value beyond the stored range was logged */
    Tstat* array;            /* grown one record at a time, never freed */
};

extern T_device_stats s_devices[DEVID_SLOTS];

struct Tstat_def {
    Tstat_repr datatype;
    int depth; /* levels */
    int depths[STAT_LEVELS_MAX];
    int depthsflags[STAT_LEVELS_MAX];
    Tstat_timeslot slottypes[STAT_LEVELS_MAX];
};

extern const Tstat_def stat_defs[ST_MAX];
/* The shape each target's statistic is built from. */
extern const Tstat_types stat_profile_map[STAR_MAX];
/* The device families (T_devtype bits) that get each target's statistic. */
extern const uint16_t stat_devt_map[STAR_MAX];
/* How each target's levels roll up. */
extern const T_stat_progression stat_progression[STAR_MAX];

/* v as a present sample word: v times 100 truncated, kept within 0 ..
 * STAT_VALMASK so that it never reaches the start mark or the present bit;
 * *saturated is set to 1 when it had to be kept (left alone otherwise). */
int stat_encode(double v, int* saturated);
/* The value of a sample word (bits 0..29 / 100). */
double stat_decode(int word);

/* A new zeroed statistic; NULL for 0 levels, no depths or SREP_NONE_ANY,
 * and (logged) for a representation other than SREP_INT. The caller frees
 * it with its arrays, or moves it into a Tstat. */
Tstat_generic* stat_struct_prep(Tstat_repr stattype, int levels, const int* depths,
                                const int* depthsflags, const Tstat_timeslot* tslot);
/* stat_struct_prep of stat_defs[profile]; NULL outside 0..1. */
Tstat_generic* build_stat_var(int profile);
/* The device's first statistic of target (repr SREP_NONE_ANY: any); when
 * none and not only_find, a new one of the target's shape is appended.
 * NULL for a target without statistic. Caller holds the update lock. */
Tstat* stat_find_or_create(T_devid idx, T_stat_target target, Tstat_repr repr, int only_find);
/* Seconds of a level's slot; 60 (logged) for an unknown slot. With time_accel
 * the natural logarithm of them, truncated. */
long timeslot_to_seconds(Tstat_timeslot ts, int time_accel);
/* Folds the sample word new_stat_sample into the average *target_value over
 * *samples samples (at most max_samples); an empty sample changes nothing.
 * -1 for a missing pointer, else 0. */
int running_average(int* target_value, int* samples, int max_samples, int new_stat_sample);
/* Pushes one sample (newfloat NULL: an empty one) into level 0 and rolls it
 * up through the levels. 0; 1 when a value beyond the stored range was kept
 * at its limit. */
int stat_struct_add_value(const Tstat_generic* stat, double* newfloat, T_stat_target target);
/* A new text describing the statistic, freed by the caller with
 * quvlib_free; NULL without a statistic. */
char* strdump_stat_var(Tstat_generic* stat);
