/* confprof.cpp -- the key, group and profile registries. */
#include "confprof.h"

// Holds the shared arrays and lookup maps, and hands out profiles by index under the array's
// mutex. While the table length is 0, every index yields NULL.
T_conf_grp* conf_grps = nullptr;
T_conf_key* conf_keys = nullptr;
/* Never destroyed: threads that outlive main may still use them. */
T_map_strint& conf_group_stridx = *new T_map_strint;
T_map_strint& conf_key_stridx = *new T_map_strint;
T_map_intint& conf_group_dbiidx = *new T_map_intint;
T_map_intint& conf_key_dbiidx = *new T_map_intint;
int conf_grp_max_db_idx = 0;
int conf_key_max_db_idx = 0;

T_profile** conf_profiles = nullptr;
int conf_profiles_alems = 0;
T_map_intint& conf_profile_dbiidx = *new T_map_intint;
pthread_mutex_t conf_profile_array_lock = PTHREAD_MUTEX_INITIALIZER;

T_profile* get_cp_ptr(int profile_index, int locked_already) {
    // A caller already holding this mutex must pass non-zero; the mutex is not recursive, so a
    // second lock could block forever.
    if (!locked_already)
        pthread_mutex_lock(&conf_profile_array_lock);
    T_profile* p = nullptr;
    if (profile_index >= 0 && profile_index < simpletable_elems(DT_CONF_PROFILES))
        p = conf_profiles[profile_index];
    // The pointer outlives the unlock: growing the array moves the pointers, not the profiles.
    if (!locked_already)
        pthread_mutex_unlock(&conf_profile_array_lock);
    return p;
}
