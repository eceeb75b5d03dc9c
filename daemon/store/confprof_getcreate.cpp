/* confprof_getcreate.cpp -- finding a profile by database id, device or
 * (firmware version, file), and creating one, by a scan in index order. */
#include "confprof.h"

/* conf_profile_array_lock is held. */
static T_profile* find_locked(int db_id, T_devid device_id, const T_ost_entry* fwver,
                              int fwfname) {
    int count = simpletable_elems(DT_CONF_PROFILES);
    for (int i = 0; i < count; i++) {
        T_profile* p = conf_profiles[i];
        // The first criterion given decides alone: with db_id 7 and device_id 3, a profile of
        // device 3 under another database id does not match. With both ids 0 and no fwver nothing
        // matches, so a creating call then adds a new profile each time.
        if (db_id != 0 ? p->db_id == db_id
            : device_id != 0 ? p->autoprofile_id == device_id
            : fwver != nullptr && p->osver == fwver && p->fwfname == fwfname)
            return p;
    }
    return nullptr;
}

T_profile* conf_profile_getcreate(int* creation_flag_and_result, int db_id, T_devid device_id,
                                  T_ost_entry* fwver, int fwfname, int master, short direct,
                                  short synced) {
    // Held from the search to the append, so two threads asking for the same profile cannot both
    // create it.
    pthread_mutex_lock(&conf_profile_array_lock);
    T_profile* p = find_locked(db_id, device_id, fwver, fwfname);
    // A found profile leaves the flag untouched, so the caller must clear it first to recognise a
    // creation.
    if (p || !creation_flag_and_result) {
        pthread_mutex_unlock(&conf_profile_array_lock);
        return p;
    }
    int count = simpletable_elems(DT_CONF_PROFILES);
    // Growth starts from an empty array because of the + 1: capacities run 0, 1, 3, 7, 15.
    if (count + 1 >= conf_profiles_alems) {
        int grown = 2 * conf_profiles_alems + 1;
        conf_profiles = (T_profile**)quvlib_realloc(conf_profiles,
                                                    conf_profiles_alems * sizeof(T_profile*),
                                                    grown * sizeof(T_profile*), nullptr, 0);
        conf_profiles_alems = grown;
    }
    p = (T_profile*)quvlib_alloc(sizeof(T_profile), nullptr);
    pthread_mutex_init(&p->lock, nullptr);
    p->index = (uint16_t)count;
    p->db_id = db_id;
    p->autoprofile_id = device_id;
    p->master_id = (T_devid)master;
    p->is_directive = direct;
    p->osver = fwver;
    p->fwfname = fwfname;
    p->synced_to_db = synced;
    p->values = new T_map_intstr;
    conf_profiles[count] = p;
    // Counted only once its slot is filled, so no index below the count meets an unset pointer.
    simpletable_elems_inc(DT_CONF_PROFILES, 1, 0);
    *creation_flag_and_result = 1;
    pthread_mutex_unlock(&conf_profile_array_lock);
    return p;
}
