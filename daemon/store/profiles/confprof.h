/* confprof.h -- configuration keys, key groups and profiles: the registries
 * the database mirrors as simple tables, the profile pointer array with its
 * look-up indexes, profile values and consumers, and their comparison and
 * rendering. */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "devices.h"
#include "simpletables.h"

struct T_ost_entry;
struct T_cp_consumer_index;

/* Database id -> array index. */
typedef std::map<int, int> T_map_intint;
/* Key index -> value text. */
typedef std::map<int, std::string> T_map_intstr;
/* Key indexes. */
typedef std::set<int> T_set_int;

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
    int stored; /* 1 once in the database: read from it or written to it */
};

/* Values of T_profile.synced_to_db. */
enum : int16_t {
    CPS_UNSYNCED = 0, /* values changed since the last write */
    CPS_SYNCED = 1,   /* values are in config_values */
    CPS_WRITING = 2,  /* a write has collected them; a change sets CPS_UNSYNCED */
};

/* Values of T_profile.rows_state: what config_values holds for the profile. */
enum : int16_t {
    CPR_UNKNOWN = 0,   /* anything: the next write replaces the rows whole */
    CPR_KNOWN = 1,     /* the values, but for the keys in changed_keys */
    CPR_REPLACING = 2, /* a whole replace is in flight */
    CPR_UPDATING = 3,  /* a replace of the changed keys' rows is in flight */
};

/* One profile; lock guards values, expanded_profile and consumers. The
 * attributes (osver .. is_directive, db_id) change under
 * conf_profile_array_lock, which keeps the look-up indexes with them. */
struct T_profile {
    int index;              /* position in conf_profiles */
    int db_id;              /* config_profiles.id; 0 until in the database */
    T_devid autoprofile_id; /* automatic profile: the device; else 0 */
    int master_id;          /* database id of the automatic profile derived from; else 0 */
    int is_directive;
    T_ost_entry* osver;             /* default profile: its firmware version; else NULL */
    int fwfname;                    /* firmware file name id (fwfnames index + 1); 0 none */
    T_map_intstr* values;           /* own values; created empty with the profile */
    int16_t synced_to_db;           /* CPS_*; whoever changes values calls cp_value_changed */
    int16_t rows_state;             /* CPR_* */
    T_set_int* changed_keys;        /* keys changed since the last collect; NULL when none */
    int sync_errors;                /* failed value writes since the last success */
    T_map_intstr* expanded_profile; /* handed to consumers; NULL until the first rebuild */
    T_devid* consumers;             /* governed devices; 0 marks a free slot */
    int consumers_elems;            /* slots, free ones included */
    T_cp_consumer_index* consumers_idx; /* device -> slot and the free slots; NULL with no list */
    uint16_t unsynced_counter, unsynced_counter_loop; /* throttle of the delay line */
    int deleted; /* 1: the automatic profile of a deleted device; never written back */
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

/* ---- Keys and groups (confkeys.cpp) ---- */

/* Index of a group, looked up by *dbidx, then by name, created when missing
 * (dbidx when given, else the highest id + 1; stored as given). -1 without
 * name and id, or to create without a name; QRV_ENOTEXIST with only_get. */
int confgroup_getcreate(const char* group, int locked_already, int* dbidx, int only_get,
                        int stored);
/* The same for a key of group grp_idx. */
int confkey_getcreate(const char* key, int grp_idx, int locked_already, int* dbidx, int only_get,
                      int stored);

/* ---- Profiles (confprof.cpp) ---- */

/* A profile by database id, else by device (automatic profile), else by
 * firmware version and file (default profile); created when
 * creation_flag_and_result is given and nothing matches (then set to 1).
 * Without db_id, device and version every call with a flag creates. */
T_profile* conf_profile_getcreate(int* creation_flag_and_result, int db_id, T_devid device_id,
                                  T_ost_entry* fwver, int fwfname, int master, short direct,
                                  short synced);
/* The profile at an index; NULL outside 0 .. count - 1. */
T_profile* get_cp_ptr(int profile_index, int locked_already);
/* A new copy of the pointer array in *ptrarray_copy (the caller frees it)
 * and its length; -1 for a NULL argument. */
int copy_cp_table(T_profile*** ptrarray_copy);
/* db_id -> target_index in conf_profile_dbiidx. 0; -1 for db_id 0 or an
 * index outside the array; QRV_ENOTUNIQUE when db_id is there already. */
int conf_profile_map_add(int db_id, int target_index);
/* Sets the attributes; the number that changed, -1 for NULL. mark_update has
 * no further effect. */
int conf_profile_update(T_profile* prof, T_ost_entry* fwver, int fwfname, int autoprof, int master,
                        int direct, int mark_update);
/* Sets the database id the write-back got for the profile. */
void conf_profile_set_dbid(T_profile* prof, int db_id);

/* ---- Consumers (confprof_consumers.cpp) ---- */

/* 0 added; -3 already a consumer; -1 no profile with that database id. */
int conf_profile_add_consumer(int profile_dbid, T_devid device);
/* 0 removed (also for profile_dbid 0); QRV_ENOMATCH not a consumer; -1 no
 * profile with that database id. The last one gone releases the list. */
int conf_profile_remove_consumer(int profile_dbid, T_devid device);

/* ---- Values (confprof_values.cpp) ---- */

/* One own value: 1 inserted, 2 changed, 0 equal; -4 no value map; -1 for a
 * source other than US_DEVICE and US_USER, no profile, or keyidx outside the
 * keys. */
int conf_profile_values_update(T_upd_source src, T_profile* profile, int keyidx,
                               const std::string& value);
/* Records a change of the own value of keyidx (inserted, changed or erased):
 * the profile becomes unsynced, and a later write replaces only the rows of
 * the changed keys while the stored rows are known. Under the profile's lock. */
void cp_value_changed(T_profile* profile, int keyidx);
/* Merges vali into *valo (created when NULL); the entries inserted or changed. */
int cp_include(T_map_intstr** valo, T_map_intstr* vali);
/* With rebuild the expanded values become a copy of the own values. 0; -1
 * for NULL. push has no further effect. */
int conf_profile_values_recompute(T_profile* profile, int rebuild, int push);
/* A copy of the profile's own values (expanded: its expanded values) taken
 * under its lock; 0, or QRV_EEMPTY when the map is missing. */
int cp_copy_values(T_profile* profile, int expanded, T_map_intstr* out);

/* ---- Rendering (confprof_render.cpp) ---- */

/* KEY=value lines, one per line of each value, joined by "\n", as a new
 * text; "" for NULL or an empty map. Takes the DT_CONF_KEYS row lock: pass
 * a map no other thread changes (a copy from cp_copy_values). */
char* dump_profile(const T_map_intstr* prof);
/* The pretty JSON document {"operation_result": ..., "Profile": [{"key",
 * "value"}, ...]} of the own values as a new text; NULL for NULL. */
char* dump_profile_json(T_profile* prof);

/* ---- Checks (confprof_check.cpp) ---- */

/* Classifies a reported value of keyidx against the automatic
 * (config_profile) and default profile: 0 equal, QRV_ENOMATCH differs from
 * the automatic one, QRV_EPARMATCH only the default one has it and differs,
 * QRV_ENOTEXIST in neither, -1 for an invalid key or no profiles. update and
 * merge change the automatic profile's value. */
int conf_profile_values_check(T_profile* default_profile, T_profile* config_profile, int keyidx,
                              const std::string& value, int update, int merge);
/* The device's configuration against its governing profile: SD_SYNC,
 * SD_NOSYNC, SD_UNKW, or QRV_ENOTEXIST (slot unused), QRV_EINAPPR (governed
 * by its own automatic profile), QRV_EINVDATA (profiles missing). The caller
 * holds the device's update lock. */
int conf_profile_check_device(T_devid devidx);
/* Checks every consumer but except and feeds its verdict to its state
 * machine, under its update lock (left alone when locker already holds it);
 * the number fed, -1 for NULL. recursive has no further effect. */
int conf_profile_check_consumers(T_profile* profile, T_locker locker, int except, int recursive);
