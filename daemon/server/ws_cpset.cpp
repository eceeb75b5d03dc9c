/* ws_cpset.cpp -- "cpset": a directive configuration profile set on or
 * taken off devices, in memory under each device's lock and in the devices'
 * config_profile column. */
#include <algorithm>
#include <vector>

#include "confprof.h"
#include "db.h"
#include "registry.h"
#include "sqltables.h"
#include "syncstatus.h"
#include "ws_profiles.h"
#include "wsparams.h"

// Records a configuration check as the device's sync status. Returns 1 for either definite
// verdict, so a device that differs still counts as handled; with any other value nothing is
// recorded and 0 is returned.
int cfg_profile_verdict(T_devid dev, int profile_dbid, int verdict) {
    if (verdict != SD_SYNC && verdict != SD_NOSYNC)
        return 0;
    char ids[5];
    didstr_fast(ids, dev);
    quvlib_debug_area(dev, QDA_PROF, QDL_INFO,
                      "Device governed by CFG profile %d, configuration %s. [%d:%s]", profile_dbid,
                      verdict == SD_SYNC ? "in step" : "differs", (int)dev, ids);
    sync_status_process(dev, SA_DBCFG, (T_sync_data)verdict, nullptr, ET_RCFG);
    return 1;
}

// Sets one column of DT_DEVICES to the same value for the k devices in ids, through the bulk
// writer. Returns 0 or the writer's negative error; ws_apass uses it for agent_profile and
// set_cfg_profile for config_profile.
long ws_devices_set_int(void* memin_stack_top, MYSQL* db, const char* caller, const char* label,
                        const char* column, int value, int flags, T_devid* ids, unsigned k) {
    T_stuff_db_columndata cols[2] = {};
    cols[0].valtype = TVT_NUM;
    // Points at the parameter itself, which lives until this function returns and so outlasts the
    // call below.
    cols[0].array_start = &value;
    cols[0].element_size = sizeof value;
    cols[0].columnname = column;
    // The flags concern the value column only; set_cfg_profile passes PSF_ZERO_IS_NULL here,
    // ws_apass 0.
    cols[0].flags = flags;
    cols[1].valtype = TVT_NUM;
    cols[1].columnname = "id_device";
    const int tableid = DT_DEVICES;
    long r = db_prepstuffer(memin_stack_top, caller, label, db, sql_prep_update_flat_where_in, 1,
                            &tableid, const_cast<const char**>(G_dbtbl), 2, cols, ids, k, nullptr,
                            nullptr, 1, 0, 3, 0, nullptr);
    return r < 0 ? r : 0;
}

/* The new assignment of one device in memory; 1 when it holds it now. */
static int assign_one(T_devid dev, int dbid) {
    // The used flag and the current profile are both read under this lock, because the caller's
    // check of the device was made without it.
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    T_device_data* d = &d_devices[dev];
    int done = 0;
    if (!(device_flags(dev).load() & POS_USED)) {
        done = 0;
    } else if (d->profile_dbid == dbid) {
        // Already on the profile: counted as done without touching the consumers, which makes a
        // repeated device harmless.
        done = 1;
    } else {
        // The old id is needed to sign the device off its former profile, so this precedes the
        // overwrite.
        if (d->profile_dbid != 0)
            conf_profile_remove_consumer(d->profile_dbid, dev);
        d->profile_dbid = dbid;
        if (dbid != 0) {
            conf_profile_add_consumer(dbid, dev);
            // The check runs after the new id is stored and the device is registered as a
            // consumer. Its verdict decides whether the device is counted.
            done = cfg_profile_verdict(dev, dbid, conf_profile_check_device(dev));
        } else {
            // With no profile governing the device there is nothing to differ from, so an earlier
            // mismatch status is replaced by SD_SYNC.
            sync_status_process(dev, SA_DBCFG, SD_SYNC, "WS: governing profile unset", ET_RCFG);
            done = 1;
        }
    }
    unlock_deviceupd(dev);
    return done;
}

// Assigns in memory first and then writes the column for the whole list. The result counts devices
// assigned in memory, or is QRV_ENOMATCH for an unknown profile; database failures are only logged
// and do not lower it.
int set_cfg_profile(void* memin_stack_top, int profile_dbid, T_devid* device_list,
                    int device_list_cnt) {
    if (profile_dbid != 0) {
        T_profile* prof = conf_profile_getcreate(nullptr, profile_dbid, 0, nullptr, 0, 0, 0, 0);
        if (!prof)
            return QRV_ENOMATCH;
        // Recomputed before the loop below, in which each newly assigned device is checked against
        // the profile.
        conf_profile_values_recompute(prof, 1, 1);
    }
    int assigned = 0;
    for (int i = 0; i < device_list_cnt; i++)
        assigned += assign_one(device_list[i], profile_dbid);

    MYSQL* db = open_db("set_cfg_profile", nullptr, QDL_ERR, 0);
    if (!db) {
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "CFG profile assignment - failed to open DB!");
        return assigned;
    }
    /* Unchanged devices too: the column may lag behind memory. */
    for (int at = 0; at < device_list_cnt; at += sqlbatch_cpchange) {
        // The last block may be shorter: with a batch size of 100, 250 devices go as 100, 100 and
        // 50. A failed block is logged and the next one is still tried.
        unsigned k = (unsigned)std::min(sqlbatch_cpchange, device_list_cnt - at);
        if (ws_devices_set_int(memin_stack_top, db, "set_cfg_profile", "15753", "config_profile",
                               profile_dbid, PSF_ZERO_IS_NULL, device_list + at, k) < 0)
            quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR,
                              "Error synchronizing CFG profile to DB.");
    }
    close_db("set_cfg_profile", "15753", &db);
    return assigned;
}

// Only a request with fewer than two items returns an error code; other outcomes are described by
// ws_prof_result and return 0.
int ws_cpset(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    int rv = 0;
    if (n < 2) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - too few parameters for REQ_CPROF_SET webservice");
        rv = QRV_EINVAL; /* header-only 400 */
    } else if (items[0].parameter != RP_NUMVAL) {
        ws_prof_result(ws, QRV_EINVDATA,
                       "Configuration profile ID to set/unset must be first parameter of the "
                       "REQ_CPROF_SET webservice");
    } else if (items[0].value.num != 0 &&
               !conf_profile_getcreate(nullptr, items[0].value.num, 0, nullptr, 0, 0, 0, 0)) {
        ws_prof_result(ws, QRV_ENOMATCH, "Requested profile does not exist");
    } else {
        const int dbid = items[0].value.num;
        std::vector<T_devid> list;
        bool any = false;
        // Held across both the collection and the assignment, and taken before the device locks
        // that assign_one acquires; keep that order.
        pthread_mutex_lock(&fromdb_sync_lock);
        for (int i = 1; i < n; i++) {
            if (items[i].parameter != RP_DEVICE_ID)
                continue;
            // Set even for an invalid id, so set_cfg_profile may be called with an empty list, in
            // which case its loops do nothing.
            any = true;
            int dev = items[i].value.num;
            if (valid_devid(dev) && (device_flags((T_devid)dev).load() & POS_USED))
                list.push_back((T_devid)dev);
        }
        int assigned = 0;
        if (any)
            assigned = set_cfg_profile(ws->stack_anchor, dbid, list.data(), (int)list.size());
        pthread_mutex_unlock(&fromdb_sync_lock);
        // Counts valid entries, repeats included: device 5 named twice plus an unused device gives
        // 2 collected and, if 5 is assigned, "Devices processed: 2."
        const int collected = (int)list.size();
        // The profile may have vanished since it was looked up above; the error code then becomes
        // zero devices assigned, so all collected ones are reported as failed.
        if (assigned < 0)
            assigned = 0;
        char text[96];
        if (collected == 0) {
            ws_prof_result(ws, QRV_ENOMATCH,
                           "No valid device ID to set/unset config profile was provided.");
        } else if (assigned == collected) {
            snprintf(text, sizeof text, "Devices processed: %d.", assigned);
            ws_prof_result(ws, 0, text);
        } else {
            snprintf(text, sizeof text, "Devices processed: %d.\nDevices failed: %d.", assigned,
                     collected - assigned);
            // Partial success still answers with code 0: 2 of 3 gives processed 2 and failed 1,
            // while 0 of 3 gives QRV_EPARMATCH.
            ws_prof_result(ws, assigned > 0 ? 0 : QRV_EPARMATCH, text);
        }
    }
    free_request_parameters(items, n);
    return rv;
}
