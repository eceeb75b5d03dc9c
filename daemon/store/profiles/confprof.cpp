/* confprof.cpp -- the key, group and profile registries, profile
 * get-or-create and the indexes that make its look-ups independent of the
 * number of profiles (one automatic profile per device is the design point). */
#include "confprof.h"

#include <algorithm>
#include <utility>
#include <vector>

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

/* ---- Look-up indexes, guarded by conf_profile_array_lock ---- */

/* Attribute value -> the indexes of the profiles that have it, ascending,
 * so that the first one is the one a scan by index would find. */
template <typename K>
struct T_first_index {
    std::map<K, std::vector<int>> m;
    void add(const K& k, int i) {
        std::vector<int>& v = m[k];
        v.insert(std::lower_bound(v.begin(), v.end(), i), i);
    }
    void remove(const K& k, int i) {
        auto it = m.find(k);
        if (it == m.end())
            return;
        std::vector<int>& v = it->second;
        auto at = std::lower_bound(v.begin(), v.end(), i);
        if (at != v.end() && *at == i)
            v.erase(at);
        if (v.empty())
            m.erase(it);
    }
    int first(const K& k) const {
        auto it = m.find(k);
        return it == m.end() ? -1 : it->second.front();
    }
};

typedef std::pair<const T_ost_entry*, int> T_default_key; /* version, file name id */

static T_first_index<int>& by_dbid = *new T_first_index<int>;
static T_first_index<T_devid>& by_device = *new T_first_index<T_devid>;
static T_first_index<T_default_key>& by_default = *new T_first_index<T_default_key>;

/* The profile is the one stored at its index (a stray profile is not indexed). */
static bool listed(const T_profile* p) {
    return p->index >= 0 && p->index < simpletable_elems(DT_CONF_PROFILES) &&
           conf_profiles[p->index] == p;
}

/* Adds the profile to the indexes of its attributes, or removes it. */
static void index_profile(const T_profile* p, bool add) {
    if (!listed(p))
        return;
    auto apply = [add, p](auto& idx, const auto& k) {
        if (add)
            idx.add(k, p->index);
        else
            idx.remove(k, p->index);
    };
    if (p->db_id != 0)
        apply(by_dbid, p->db_id);
    if (p->autoprofile_id != 0)
        apply(by_device, p->autoprofile_id);
    if (p->osver != nullptr)
        apply(by_default, T_default_key(p->osver, p->fwfname));
}

/* ---- Array access ---- */

T_profile* get_cp_ptr(int profile_index, int locked_already) {
    if (!locked_already)
        pthread_mutex_lock(&conf_profile_array_lock);
    T_profile* p = nullptr;
    if (profile_index >= 0 && profile_index < simpletable_elems(DT_CONF_PROFILES))
        p = conf_profiles[profile_index];
    if (!locked_already)
        pthread_mutex_unlock(&conf_profile_array_lock);
    return p;
}

int copy_cp_table(T_profile*** ptrarray_copy) {
    if (!ptrarray_copy)
        return QRV_EINVAL;
    pthread_mutex_lock(&conf_profile_array_lock);
    int count = simpletable_elems(DT_CONF_PROFILES);
    *ptrarray_copy = (T_profile**)quvlib_alloc((count + 1) * sizeof(T_profile*), nullptr);
    std::copy(conf_profiles, conf_profiles + count, *ptrarray_copy);
    pthread_mutex_unlock(&conf_profile_array_lock);
    return count;
}

int conf_profile_map_add(int db_id, int target_index) {
    pthread_mutex_lock(&conf_profile_array_lock);
    int rv = 0;
    if (db_id == 0 || target_index < 0 || target_index >= simpletable_elems(DT_CONF_PROFILES))
        rv = QRV_EINVAL;
    else if (!conf_profile_dbiidx.emplace(db_id, target_index).second)
        rv = QRV_ENOTUNIQUE;
    pthread_mutex_unlock(&conf_profile_array_lock);
    return rv;
}

/* ---- Attributes ---- */

/* conf_profile_array_lock is held. */
static int update_locked(T_profile* prof, T_ost_entry* fwver, int fwfname, int autoprof,
                         int master, int direct) {
    int changed = (prof->osver != fwver) + (prof->fwfname != fwfname) +
                  (prof->autoprofile_id != (T_devid)autoprof) + (prof->master_id != master) +
                  (prof->is_directive != direct);
    index_profile(prof, false);
    prof->osver = fwver;
    prof->fwfname = fwfname;
    prof->autoprofile_id = (T_devid)autoprof;
    prof->master_id = master;
    prof->is_directive = direct;
    index_profile(prof, true);
    return changed;
}

int conf_profile_update(T_profile* prof, T_ost_entry* fwver, int fwfname, int autoprof, int master,
                        int direct, int mark_update) {
    (void)mark_update;
    if (!prof)
        return QRV_EINVAL;
    pthread_mutex_lock(&conf_profile_array_lock);
    int changed = update_locked(prof, fwver, fwfname, autoprof, master, direct);
    pthread_mutex_unlock(&conf_profile_array_lock);
    return changed;
}

void conf_profile_set_dbid(T_profile* prof, int db_id) {
    if (!prof)
        return;
    pthread_mutex_lock(&conf_profile_array_lock);
    index_profile(prof, false);
    prof->db_id = db_id;
    index_profile(prof, true);
    pthread_mutex_unlock(&conf_profile_array_lock);
}

/* ---- Get or create ---- */

/* conf_profile_array_lock is held. Precedence: database id (the id map,
 * then the profiles' own ids), else device, else version and file. */
static T_profile* find_locked(int db_id, T_devid device_id, const T_ost_entry* fwver,
                              int fwfname) {
    int count = simpletable_elems(DT_CONF_PROFILES);
    int i = -1;
    if (db_id != 0) {
        auto it = conf_profile_dbiidx.find(db_id);
        if (it != conf_profile_dbiidx.end() && it->second >= 0 && it->second < count)
            return conf_profiles[it->second];
        i = by_dbid.first(db_id);
    } else if (device_id != 0) {
        i = by_device.first(device_id);
    } else if (fwver != nullptr) {
        i = by_default.first(T_default_key(fwver, fwfname));
    }
    return i >= 0 && i < count ? conf_profiles[i] : nullptr;
}

T_profile* conf_profile_getcreate(int* creation_flag_and_result, int db_id, T_devid device_id,
                                  T_ost_entry* fwver, int fwfname, int master, short direct,
                                  short synced) {
    pthread_mutex_lock(&conf_profile_array_lock);
    T_profile* p = find_locked(db_id, device_id, fwver, fwfname);
    if (p || !creation_flag_and_result) {
        pthread_mutex_unlock(&conf_profile_array_lock);
        return p;
    }
    int count = simpletable_elems(DT_CONF_PROFILES);
    p = (T_profile*)quvlib_alloc(sizeof(T_profile), nullptr);
    pthread_mutex_init(&p->lock, nullptr);
    if (count + 1 >= conf_profiles_alems) {
        int grown = 2 * conf_profiles_alems + 1;
        conf_profiles = (T_profile**)quvlib_realloc(conf_profiles,
                                                    conf_profiles_alems * sizeof(T_profile*),
                                                    grown * sizeof(T_profile*), nullptr, 0);
        conf_profiles_alems = grown;
    }
    conf_profiles[count] = p;
    p->index = count;
    p->synced_to_db = synced;
    p->rows_state = CPR_UNKNOWN; /* until written or read back */
    simpletable_elems_inc(DT_CONF_PROFILES, 1, 0);
    if (synced)
        simpletable_elems_dbsynced_inc(__func__, "", DT_CONF_PROFILES, 1, 0);
    p->db_id = db_id;
    p->values = new T_map_intstr;
    /* Indexes db_id too: update_locked re-indexes the whole profile. */
    update_locked(p, fwver, fwfname, device_id, master, direct);
    *creation_flag_and_result = 1;
    pthread_mutex_unlock(&conf_profile_array_lock);
    return p;
}
