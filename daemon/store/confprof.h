/* confprof.h -- configuration keys, key groups and profiles: the registries
 * the database mirrors as simple tables, and the profile pointer array. */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>

#include "simpletables.h"

struct T_ost_entry;

/* Database id -> array index. */
typedef std::map<int, int> T_map_intint;
/* Key index -> value text. */
typedef std::map<int, std::string> T_map_intstr;

/* One key group, in conf_grps (count: elems of DT_CONF_GROUPS). */
struct T_conf_grp {
    char* grp;  /* owned: the group name */
    int dbidx;  /* database id */
    int stored; /* not 0 once in the database: 1 when read, else the id written */
};

/* One key, in conf_keys (count: elems of DT_CONF_KEYS). */
struct T_conf_key {
    char* key;  /* owned: the key name */
    int dbidx;  /* database id */
    int grpidx; /* its group in conf_grps */
    int stored; /* 1 when read from the database */
};

/* One profile; lock guards values, expanded_profile and consumers. */
struct T_profile {
    uint16_t index;         /* position in conf_profiles */
    int db_id;              /* config_profiles.id; 0 until in the database */
    T_devid autoprofile_id; /* automatic profile: the device; else 0 */
    T_devid master_id;      /* database id of the automatic profile derived from; else 0 */
    int is_directive;
    T_ost_entry* osver;             /* default profile: its firmware version; else NULL */
    int fwfname;                    /* index in fwfnames; 0 none */
    T_map_intstr* values;           /* own values; created empty with the profile */
    int16_t synced_to_db;           /* 1 when values are in config_values */
    int sync_errors;                /* failed value writes since the last success */
    T_map_intstr* expanded_profile; /* handed to consumers; NULL until the first rebuild */
    T_devid* consumers;             /* governed devices; 0 marks a free slot */
    int consumers_elems;
    uint16_t unsynced_counter, unsynced_counter_loop; /* throttle of the delay line */
    pthread_mutex_t lock;
};

/* Guarded by the DT_CONF_GROUPS and DT_CONF_KEYS row locks; appending moves them. */
extern T_conf_grp* conf_grps;
extern T_conf_key* conf_keys;
extern T_map_strint& conf_group_stridx;
extern T_map_strint& conf_key_stridx;
extern T_map_intint& conf_group_dbiidx;
extern T_map_intint& conf_key_dbiidx;
extern int conf_grp_max_db_idx, conf_key_max_db_idx;

/* Profiles by index (count: elems of DT_CONF_PROFILES), never removed.
 * conf_profile_array_lock guards the array, its length and conf_profile_dbiidx. */
extern T_profile** conf_profiles;
extern int conf_profiles_alems;
extern T_map_intint& conf_profile_dbiidx;
extern pthread_mutex_t conf_profile_array_lock;

/* A profile by database id, else by device (automatic profile), else by
 * firmware version and file (default profile); created when
 * creation_flag_and_result is given and nothing matches (then set to 1).
 * Takes conf_profile_array_lock. */
T_profile* conf_profile_getcreate(int* creation_flag_and_result, int db_id, T_devid device_id,
                                  T_ost_entry* fwver, int fwfname, int master, short direct,
                                  short synced);
/* The profile at an index; NULL outside 0 .. count - 1. */
T_profile* get_cp_ptr(int profile_index, int locked_already);
