/* confkeys.cpp -- get-or-create of configuration key groups and keys. Both
 * registries grow by one element per new name and never shrink, so an index
 * names the same key or group for the whole run. */
#include <algorithm>

#include "confprof.h"

/* The parts of one registry that get-or-create works on. */
template <typename T>
struct T_registry {
    T_sqltable table;
    T** array;
    T_map_strint& byname;
    T_map_intint& byid;
    int& max_id;
};

/* The row lock is held. name and dbidx are not both NULL. */
template <typename T, typename Fill>
static int getcreate(T_registry<T> r, const char* name, int* dbidx, int only_get, Fill fill) {
    if (dbidx) {
        auto it = r.byid.find(*dbidx);
        if (it != r.byid.end())
            return it->second;
    }
    if (name) {
        /* An existing name keeps its own id, even when *dbidx differs. */
        auto it = r.byname.find(name);
        if (it != r.byname.end())
            return it->second;
    }
    if (only_get)
        return QRV_ENOTEXIST;
    if (!name)
        return QRV_EINVAL;
    int elems = simpletable_elems(r.table);
    *r.array =
        (T*)quvlib_realloc(*r.array, elems * sizeof(T), (elems + 1) * sizeof(T), nullptr, 0);
    int id = dbidx ? *dbidx : r.max_id + 1;
    r.max_id = std::max(r.max_id, id);
    fill(&(*r.array)[elems], quvlib_strdup(name, nullptr), id);
    r.byname[name] = elems;
    r.byid[id] = elems;
    simpletable_elems(r.table, elems + 1, 1);
    return elems;
}

int confgroup_getcreate(const char* group, int locked_already, int* dbidx, int only_get,
                        int stored) {
    if (!group && !dbidx)
        return QRV_EINVAL;
    if (!locked_already)
        simpletable_lock(DT_CONF_GROUPS);
    T_registry<T_conf_grp> r{DT_CONF_GROUPS, &conf_grps, conf_group_stridx, conf_group_dbiidx,
                             conf_grp_max_db_idx};
    int rv = getcreate(r, group, dbidx, only_get, [stored](T_conf_grp* g, char* name, int id) {
        g->grp = name;
        g->dbidx = id;
        g->stored = stored;
    });
    if (!locked_already)
        simpletable_unlock(DT_CONF_GROUPS);
    return rv;
}

int confkey_getcreate(const char* key, int grp_idx, int locked_already, int* dbidx, int only_get,
                      int stored) {
    if (!key && !dbidx)
        return QRV_EINVAL;
    if (!locked_already)
        simpletable_lock(DT_CONF_KEYS);
    T_registry<T_conf_key> r{DT_CONF_KEYS, &conf_keys, conf_key_stridx, conf_key_dbiidx,
                             conf_key_max_db_idx};
    int rv = getcreate(r, key, dbidx, only_get,
                       [grp_idx, stored](T_conf_key* k, char* name, int id) {
                           k->key = name;
                           k->dbidx = id;
                           k->grpidx = grp_idx;
                           k->stored = stored;
                       });
    if (!locked_already)
        simpletable_unlock(DT_CONF_KEYS);
    return rv;
}
