/* keydecide.cpp -- whether a key must go to the device (desired and reported
 * values differ) and whether its changed value may go to the database now
 * (every registry entry it names is stored there already). */
#include <cstring>

#include "agentver.h"
#include "aprof.h"
#include "confprof.h"
#include "keytarget.h"
#include "osver.h"

int device_keyd_export(T_devid device, T_key_uids key) {
    T_deskeys variant = get_key_desire(key, US_USER);
    if (variant == DK_NONE)
        return 0;
    /* Borrowed texts: both fields are held under the caller's lock. */
    T_var_value rep, des;
    T_var_value* reported = get_mem_value(device, key, US_DEVICE, 0, &rep, 1);
    T_var_value* desired = get_mem_value(device, key, US_USER, 1, &des, 1);
    if (!desired || (key == KEY_FWVER && desired->num == 0))
        return 0; /* nothing wanted */
    if (!reported)
        return 1;
    if (reported->type != desired->type) {
        quvlib_debug_area(device, QDA_DEVDATA, QDL_CRIT,
                          "Different types for reported and desired value of key %d detected. "
                          "Report error please.",
                          (int)key);
        return 0;
    }
    switch (desired->type) {
    case TVT_NUM:
    case TVT_SBOOL:
        return reported->num != desired->num;
    case TVT_LONG:
        return reported->lnum != desired->lnum;
    case TVT_ULONG:
        return reported->bnum != desired->bnum;
    case TVT_FLO:
        return reported->real != desired->real;
    case TVT_STR:
        if (!desired->str)
            return 0;
        if (!reported->str)
            return 1;
        return strcmp(reported->str, desired->str) != 0;
    default:
        quvlib_debug_area(device, QDA_DEVDATA, QDL_ERR,
                          "Error comparing reported and desired value for key %d: unsupported "
                          "data type (%d).",
                          (int)key, (int)desired->type);
        return 0;
    }
}

/* 1 when name id (string table index + 1) is 0 or its name is stored. The
 * row lock keeps the table from moving while it is read. */
static int strtable_id_stored(T_sqltable table, T_strint_array* const* array, int id) {
    if (id == 0)
        return 1;
    simpletable_lock(table);
    int stored = id > 0 && id <= simpletable_elems(table) && (*array)[id - 1].synced != 0;
    simpletable_unlock(table);
    return stored;
}

int can_sync_into_db(T_key_uids key, T_devid device) {
    if (key <= KEY_NONE || key >= KEY_MAX_MULTI || device >= DEVID_SLOTS)
        return 0;
    const T_device_data* d = &d_devices[device];
    int stored;
    switch (key) {
    case KEY_FWVER:
        return d->fw_version && d->fw_version->db_value != 0;
    case KEY_FWFNAME:
        return strtable_id_stored(DT_FWFNAMES, &fwfnames, d->fwfname);
    case KEY_MODELNAME:
        return strtable_id_stored(DT_MODELS, &modelnames, d->modelname);
    case KEY_AGVER:
        if (d->agver_idx == 0)
            return 1;
        simpletable_lock(DT_AGENT_VERSIONS);
        stored = d->agver_idx > 0 && d->agver_idx < agent_versions_elems &&
                 agent_versions[d->agver_idx].synced_to_db != 0;
        simpletable_unlock(DT_AGENT_VERSIONS);
        return stored;
    case KEY_APROF:
        if (d->aprof_idx == 0)
            return 1;
        simpletable_lock(DT_APROF);
        stored = d->aprof_idx > 0 && d->aprof_idx < AGENT_PROFILE_SLOTS &&
                 agent_profiles[d->aprof_idx].version_synced_to_db != 0;
        simpletable_unlock(DT_APROF);
        return stored;
    case KEY_CFGUPD: {
        T_profile* p = conf_profile_getcreate(nullptr, 0, device, nullptr, 0, 0, 0, 0);
        if (!p)
            return 0;
        pthread_mutex_lock(&conf_profile_array_lock); /* guards db_id */
        stored = p->db_id != 0;
        pthread_mutex_unlock(&conf_profile_array_lock);
        return stored;
    }
    default:
        return tbl_can_sync_into_db[key] != 0;
    }
}
