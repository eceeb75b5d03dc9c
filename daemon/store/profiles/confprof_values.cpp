/* confprof_values.cpp -- a profile's own values and the expanded values it
 * hands to the devices it governs. */
#include "confprof.h"

// Keeps a profile's own values and the expanded copy meant for its devices, with profile->lock
// around each access to the profile's maps. An edit goes into values alone and marks the profile
// unsynced; expanded_profile follows only at a recompute with rebuild set, which copies values
// over it. Readers get a copy of either map, so they can work on it after the lock is gone.
int conf_profile_values_update(T_upd_source src, T_profile* profile, int keyidx,
                               const std::string& value) {
    if ((src != US_DEVICE && src != US_USER) || !profile || keyidx < 0 ||
        keyidx >= simpletable_elems(DT_CONF_KEYS))
        return QRV_EINVAL;
    int rv;
    pthread_mutex_lock(&profile->lock);
    if (!profile->values) {
        rv = QRV_ENOTEXIST;
    } else {
        // try_emplace leaves a present value alone, so the old text can still be compared: a new
        // key gives 1, the same text 0, another text 2.
        auto [it, inserted] = profile->values->try_emplace(keyidx, value);
        rv = inserted ? 1 : it->second == value ? 0 : 2;
        if (rv == 2)
            it->second = value;
        if (rv != 0)
            cp_value_changed(profile, keyidx);
    }
    pthread_mutex_unlock(&profile->lock);
    return rv;
}

// Takes no lock itself; conf_profile_values_update calls it with profile->lock held.
void cp_value_changed(T_profile* profile, int keyidx) {
    profile->synced_to_db = CPS_UNSYNCED;
    /* Unknown rows are replaced whole: nothing to remember. */
    if (profile->rows_state == CPR_UNKNOWN)
        return;
    if (!profile->changed_keys)
        profile->changed_keys = new T_set_int;
    profile->changed_keys->insert(keyidx);
}

int cp_include(T_map_intstr** valo, T_map_intstr* vali) {
    if (!valo || !vali)
        return 0;
    if (!*valo)
        *valo = new T_map_intstr;
    int count = 0;
    // Keys found only in *valo stay. With {1:a, 2:b} and an incoming {2:c, 3:d} the result is
    // {1:a, 2:c, 3:d} and the count 2.
    for (const auto& [k, v] : *vali) {
        auto [it, inserted] = (*valo)->try_emplace(k, v);
        if (inserted) {
            count++;
        } else if (it->second != v) {
            it->second = v;
            count++;
        }
    }
    return count;
}

int conf_profile_values_recompute(T_profile* profile, int rebuild, int push) {
    (void)push;
    if (!profile)
        return QRV_EINVAL;
    if (!rebuild)
        return 0;
    pthread_mutex_lock(&profile->lock);
    /* Rebuilt from the values, not merged into: a key the user removed from
     * the profile must stop reaching its devices. */
    if (!profile->expanded_profile)
        profile->expanded_profile = new T_map_intstr;
    if (profile->values)
        *profile->expanded_profile = *profile->values;
    else
        profile->expanded_profile->clear();
    pthread_mutex_unlock(&profile->lock);
    return 0;
}

// Without the chosen map, out keeps what it held.
int cp_copy_values(T_profile* profile, int expanded, T_map_intstr* out) {
    pthread_mutex_lock(&profile->lock);
    const T_map_intstr* m = expanded ? profile->expanded_profile : profile->values;
    int rv = m ? 0 : QRV_EEMPTY;
    if (m)
        *out = *m;
    pthread_mutex_unlock(&profile->lock);
    return rv;
}
