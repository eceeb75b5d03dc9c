/* fromdb_devices.cpp -- one devices row of the registry load: deletion,
 * new-device set-up, the stored items through the value store, the sync
 * status and the governing profile. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aprof.h"
#include "fromdb.h"
#include "inflight.h"
#include "mongrps.h"
#include "simpletable_sync.h"
#include "valstore.h"

/* Leading columns of the row. */
enum { DC_ID, DC_CFGPROF, DC_MACHID };
/* Items of the vector (from dev_type). */
enum { DV_DEVTYPE, DV_DELETED, DV_DEVTOKEN, DV_CERTTOKEN, DV_APROF, DV_SNMPSUB, DV_STORED };
// The ten items fill the rest of the row: the vector starts at column 3 and DV_STORED is 6, so
// they are columns 9 to 18 of FDB_DEV_COLS (19). A column added to the statement changes all these
// numbers together.
#define DV_STORED_ITEMS 10

static void copy_token(char* to, const char* from, T_devid dev, const char* ids, const char* what) {
    if (from == nullptr) {
        /* Left empty: an empty stored token never authenticates an agent. */
        quvlib_debug_area(dev, QDA_DBQ, QDL_CRIT,
                          "Device is missing %s in DB - expect misbehavior [%d:%s]", what, (int)dev,
                          ids);
        return;
    }
    // The target must hold DEV_TOKEN_SIZE bytes; a longer token is cut to DEV_TOKEN_SIZE - 1
    // characters and still terminated.
    snprintf(to, DEV_TOKEN_SIZE, "%s", from);
}

/* Slot new to memory; false when it could not be taken. */
static bool new_device(T_devid dev, char** row, const T_linked_data* v, int family,
                       const char* ids) {
    // The slot is claimed first, since everything below writes into it; on failure nothing of the
    // device has been filled in here.
    if (mark_newdevice(dev, (T_devtype)family, US_USER, 0, row[DC_MACHID] ? row[DC_MACHID] : "") !=
        0)
        return false;
    T_device_data* d = &d_devices[dev];
    copy_token(d->dev_token, v[DV_DEVTOKEN].value.str, dev, ids, "DEV_TOKEN");
    copy_token(d->cert_token, v[DV_CERTTOKEN].value.str, dev, ids, "CERT_TOKEN");
    // A new device joins the first group, whose member array is indexed by device number and holds
    // that same number. The group's own lock is taken because members are also read by threads
    // that do not hold the device's lock.
    if (T_mongrp* head = mongrp_first()) {
        pthread_mutex_lock(&head->lock);
        (*head->devices)[dev] = dev;
        pthread_mutex_unlock(&head->lock);
    }
    // The raw column is tested rather than the converted number, because NULL must be told apart
    // from a profile number.
    if (row[FDB_DEV_VEC + DV_APROF] == nullptr) {
        d->aprof_idx = 0;
        quvlib_debug_area(dev, QDA_DBQ, QDL_WARN,
                          "Device is missing agent profile, default is going to be used... [%d:%s]",
                          (int)dev, ids);
    } else {
        d->aprof_idx = get_agent_profile_index(v[DV_APROF].value.num);
    }
    // A subtype that does not translate to a valid device type is dropped without a message, and
    // snmp_subdevtype stays as it was.
    if (row[FDB_DEV_VEC + DV_SNMPSUB] != nullptr) {
        int sub = transform_devtype(v[DV_SNMPSUB].value.num, US_USER);
        if (valid_devtype(sub))
            d->snmp_subdevtype = (T_devtype)sub;
    }
    return true;
}

/* The sync-status verdict of what the row brought. */
static void sync_verdict(T_devid dev, bool isnew) {
    // Bit key - 1 stands for a key, so keys 1 and 3 pending give 5, the number printed in the
    // note. A pending KEY_CFGUPD decides the verdict alone, whatever other bits are set.
    uint32_t ex = a_upflags[dev].ff_exporter;
    if (ex & (1u << (KEY_CFGUPD - 1))) {
        sync_status_process(dev, SA_DBUPD, SD_NOSYNC, "CFG update from DB", ET_RCFG);
    } else if (ex != 0) {
        char note[128];
        snprintf(note, sizeof note, "Key update from DB, keys: %u", ex);
        sync_status_process(dev, SA_DBUPD, SD_NOSYNC, note, ET_DATA);
    } else if (!isnew) {
        // Reached only in a reload, for a device already in memory: in a full load a used slot has
        // been dismissed as a duplicate before this point.
        sync_status_process(dev, SA_DBUPD, SD_SYNC, "DB read: device synced", ET_DATA);
    }
}

/* The governing profile named by the row; false when the profile could not
 * be read (the device keeps its current one). */
static bool follow_profile(T_fromdb_pass* p, T_devid dev, char** row, const char* ids) {
    T_device_data* d = &d_devices[dev];
    int cur = d->profile_dbid;
    // NULL means no governing profile, which memory keeps as profile_dbid 0.
    if (row[DC_CFGPROF] == nullptr) {
        if (cur == 0)
            return true;
        quvlib_debug_area(dev, QDA_PROF, QDL_INFO,
                          "Device is no longer governed by profile (was: %d). [%d:%s]", cur,
                          (int)dev, ids);
        conf_profile_remove_consumer(cur, dev);
        d->profile_dbid = 0;
        sync_status_process(dev, SA_DBCFG, SD_SYNC, "DB: governing profile unset", ET_RCFG);
        return true;
    }
    int np = (int)strtol(row[DC_CFGPROF], nullptr, 10);
    // An unchanged profile ends here, so the device is not checked against it again.
    if (np == cur)
        return true;
    if (cur == 0)
        quvlib_debug_area(dev, QDA_PROF, QDL_INFO, "Device is now governed by profile %d. [%d:%s]",
                          np, (int)dev, ids);
    else
        quvlib_debug_area(dev, QDA_PROF, QDL_INFO,
                          "Device governing profile switch from %d to %d. [%d:%s]", cur, np,
                          (int)dev, ids);
    T_profile* prof = conf_profile_getcreate(nullptr, np, 0, nullptr, 0, 0, 0, 0);
    if (prof == nullptr) {
        // The profile is not in memory, so just this one is read from the database and then looked
        // up again.
        if (simpletable_sync(p->stack_top, "fromdb_sync", "profile", p->db, DT_CONF_PROFILES,
                             DBSF_FROM | DBSF_SPECIFIC, np, nullptr) != 0) {
            quvlib_debug_area(dev, QDA_PROF | QDA_DBQ, QDL_ERR,
                              "Unable to read profile with DB id %d from DB although device is "
                              "using it. [%d:%s]",
                              np, (int)dev, ids);
            // Nothing has been changed yet: the device is still a consumer of its old profile, and
            // a reload can try the whole switch again.
            return false;
        }
        prof = conf_profile_getcreate(nullptr, np, 0, nullptr, 0, 0, 0, 0);
        if (prof == nullptr)
            return true;
        // Done only for a profile just read, and before the device is checked against it below.
        conf_profile_values_recompute(prof, 1, 1);
    }
    // The order matters: the old profile loses its consumer while its id is still in cur, and the
    // new id is stored before conf_profile_check_device(), which is given only the device and so
    // has to find the profile from stored state.
    if (cur != 0)
        conf_profile_remove_consumer(cur, dev);
    d->profile_dbid = np;
    conf_profile_add_consumer(np, dev);
    int c = conf_profile_check_device(dev);
    if (c == 0)
        quvlib_debug_area(dev, QDA_PROF, QDL_INFO,
                          "Device configuration is synchronized with the directive profile, no "
                          "action needed. [%d:%s]",
                          (int)dev, ids);
    else if (c == 1)
        quvlib_debug_area(dev, QDA_PROF, QDL_INFO,
                          "Device configuration is NOT synchronized with the directive profile, "
                          "configuration update is to be scheduled. [%d:%s]",
                          (int)dev, ids);
    else
        quvlib_debug_area(dev, QDA_PROF, QDL_INFO, "Device configuration computation error. [%d:%s]",
                          (int)dev, ids);
    // Result 0 gives SD_SYNC, 1 SD_NOSYNC and anything else SD_UNKW. A full load skips this, as
    // its device_stats rows come later and bring the stored status.
    if (!p->get_all)
        sync_status_process(dev, SA_DBCFG, c == 0 ? SD_SYNC : c == 1 ? SD_NOSYNC : SD_UNKW,
                            "DB update cfg check", ET_RCFG);
    return true;
}

void fromdb_device_row(T_fromdb_pass* p, T_devid dev, char** row, T_linked_data* v, int family) {
    T_devid_str ids;
    didstr_fast(ids, dev);
    quvlib_debug_area(dev, QDA_DBQ, QDL_INFO, "fromdb_sync: device_id: %s, device_type/sync: %s",
                      row[DC_ID], row[FDB_DEV_VEC] ? row[FDB_DEV_VEC] : "<EMPTY>");
    // Deletion is tested before the slot is claimed, so a deleted row never sets up a device. A
    // reload only collects the number in to_delete, because the device is locked while its row is
    // handled. Both ways count as success.
    if (v[DV_DELETED].value.num != 0) {
        if (p->get_all) {
            deviceflag_set(dev, DELETED);
            quvlib_debug_area(dev, QDA_USERACT, QDL_WARN | QDL_NOTHROTTLE,
                              "Marking device as deleted on daemon start - startup DB cleanup "
                              "failed. [%d:%s]",
                              (int)dev, ids);
        } else {
            quvlib_debug_area(dev, QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE,
                              "Improper device deletion! Use local delete service instead. Calling "
                              "device deletion anyway. [%d:%s]",
                              (int)dev, ids);
            p->to_delete.push_back(dev);
        }
        p->success_counter++;
        return;
    }
    // Taken before new_device() can claim the slot; the rest of the function relies on this
    // earlier state to tell a new device from a known one.
    bool used = device_flags(dev).load(std::memory_order_relaxed) & POS_USED;
    // In a full load a slot in use was filled by an earlier row; the first row wins and this one
    // is only counted.
    if (p->get_all && used) {
        p->dup_counter++;
        return;
    }
    if (!used && !new_device(dev, row, v, family, ids)) {
        p->fail_counter++;
        return;
    }
    /* A reload leaves alone what memory holds newer than the row: a value
     * pushed by the device and not yet written back, or whose write may not
     * have committed when the row was read. */
    uint32_t newer = used ? a_upflags[dev].ff_device | inflight_guard(dev) : 0;
    T_linked_data items[DV_STORED_ITEMS];
    int n = 0;
    for (int i = 0; i < DV_STORED_ITEMS; i++) {
        const T_linked_data* it = &v[DV_STORED + i];
        // An item is held back only in a reload, for a known device, when it is not a desired
        // value and its key's bit is set in newer. With newer at 4, the item of key 3 is skipped.
        // The rest are packed to the front, so n can be below DV_STORED_ITEMS.
        if (!p->get_all && used && !it->select_desire && (newer & (1u << (it->key - 1))))
            continue;
        items[n++] = *it;
    }
    int rv = internal_store(dev, items, n, US_USER, nullptr, p->get_all);
    // A negative result ends the whole pass through end_rv, not just this row; zero or more is the
    // number of items updated.
    if (rv < 0) {
        snprintf(p->msgbuf, sizeof p->msgbuf, "Error %d when calling internal_store() for device %d.",
                 rv, (int)dev);
        p->end_rv = QRV_EFAIL;
        p->msg = p->msgbuf;
        return;
    }
    quvlib_debug_area(dev, QDA_DBQ, QDL_INFO, "Updated %d items from DB. [%d:%s]", rv, (int)dev,
                      ids);
    // A full load leaves this field to the device_stats row, which sets it from the stored status.
    if (!p->get_all)
        d_devices[dev].sync_status_indb = SS_PEND;
    p->success_counter++;
    sync_verdict(dev, !used);
    // The row already counts as a success, but a profile that could not be read puts the device on
    // the failed list, so that a later reload reads its row again. A full load does not queue it.
    if (!follow_profile(p, dev, row, ids) && !p->get_all)
        p->failed.push_back(dev);
}
