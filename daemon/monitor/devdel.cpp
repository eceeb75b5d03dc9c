/* devdel.cpp -- device deletion: the five locks in the global order, the
 * detachment in memory, the database statements and the DelDBvector line. */
#include "devdel.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "alerts.h"
#include "mongrps.h"
#include "threads.h"
#include "tunmgr.h"
#include "tunslots.h"

/* Tunnel command that shuts a device's tunnel down. */
#define TUNCMD_WEB_UREQ_SHUT 13

/* Deleted slots whose row could not be marked deleted; guarded by
 * deletion_lock. A later deletion of the number marks the row again. */
static std::set<T_devid>& unmarked = *new std::set<T_devid>;

// Expands to two arguments, matching the "[%d:%s]" that ends the log formats, so it works only
// inside an argument list.
#define DEL_LINE(devid, ids) (int)(devid), (ids)

/* Runs one statement of the deletion; false (logged with the database
 * error) when it failed. */
static bool del_exec(MYSQL* db, const char* sql, const char* fail, T_devid devid,
                     const char* ids) {
    if (mysql_query(db, sql) == 0)
        return true;
    // Two lines are logged: the caller's text, which tells the step that failed, then the database
    // error.
    quvlib_debug_area(devid, QDA_DBQ | QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE, "%s [%d:%s]", fail,
                      DEL_LINE(devid, ids));
    // Starts as null so that the log call can fall back and the free has a defined pointer even if
    // no text was made.
    char* msg = nullptr;
    mysql_err(nullptr, db, sql, &msg);
    quvlib_debug_area(devid, QDA_DBQ | QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE, "%s",
                      msg ? msg : "");
    quvlib_free(msg, nullptr);
    return false;
}

// True means that the statement ran, not that a row changed: an UPDATE that matches nothing
// succeeds as well. It can therefore be repeated for a row that already has its mark.
static bool mark_deleted(MYSQL* db, T_devid devid, const char* ids) {
    char sql[256];
    snprintf(sql, sizeof sql, "UPDATE %s SET %s = 1 WHERE %s = %d", G_dbtbl[DT_DEVICES], "deleted",
             "id_device", (int)devid);
    return del_exec(db, sql, "Unable to mark device as deleted.", devid, ids);
}

/* Step 8: the devices governed by the automatic profile (its consumers)
 * lose it, each under its own update lock. The number of clones. */
static int drop_clones(T_profile* ap, T_devid devid) {
    // The consumers are copied first and ap->lock released, so that no device lock is waited for
    // while the profile is held. Empty entries (0) are skipped, and so is devid, whose update lock
    // device_deletion already holds.
    std::vector<T_devid> governed;
    pthread_mutex_lock(&ap->lock);
    for (int i = 0; i < ap->consumers_elems; i++)
        if (ap->consumers[i] != 0 && ap->consumers[i] != devid)
            governed.push_back(ap->consumers[i]);
    pthread_mutex_unlock(&ap->lock);
    int clones = 0;
    for (T_devid d : governed) {
        lock_deviceupd(d, LCK_NOLOCKER, 0);
        // Checked again under the device's lock: between the copy and this point the device may
        // have been given another profile, which must not be taken from it.
        if (d_devices[d].profile_dbid == ap->db_id) {
            conf_profile_remove_consumer(ap->db_id, d);
            // Cleared in memory only; write_deletion clears the column for all such rows with one
            // statement.
            d_devices[d].profile_dbid = 0;
            sync_status_process(d, SA_DBCFG, SD_SYNC, "Governing device was deleted", ET_RCFG);
            T_devid_str cids;
            didstr_fast(cids, d);
            quvlib_debug_area(d, QDA_USERACT, QDL_NOTE | QDL_NOTHROTTLE,
                              "Dropping cloning for device as source device has been deleted. "
                              "[%d:%s]",
                              (int)d, cids);
            clones++;
        }
        unlock_deviceupd(d);
    }
    return clones;
}

/* Step 11: profiles derived from the automatic profile forget their master. */
static void drop_derived(T_profile* ap, T_devid devid, const char* ids) {
    T_profile** copy = nullptr;
    // A result of 0 is treated as an error like a negative one. The deletion still goes on, with
    // the derived profiles left as they are.
    int n = copy_cp_table(&copy);
    if (n <= 0) {
        quvlib_debug_area(devid, QDA_PROF, QDL_ERR,
                          "Error getting CP table when deleting device. Profile cloning was not "
                          "cleaned up. [%d:%s]",
                          DEL_LINE(devid, ids));
        quvlib_free(copy, nullptr);
        return;
    }
    for (int i = 0; i < n; i++) {
        T_profile* p = copy[i];
        // Only profiles whose master is the automatic one are touched; the table may have empty
        // entries.
        if (p == nullptr || p->master_id != ap->db_id)
            continue;
        quvlib_debug_area(devid, QDA_PROF, QDL_NOTE,
                          "Deletion: removing usage of autoprofile %d from profile %d. [%d:%s]",
                          (int)p->autoprofile_id, p->db_id, DEL_LINE(devid, ids));
        // The 0 stands in the place of the master id (compare the call in delete_locked, which
        // passes ap->master_id there); the other properties are handed back unchanged.
        conf_profile_update(p, p->osver, p->fwfname, p->autoprofile_id, 0, p->is_directive, 1);
        simpletable_lock(DT_CONF_PROFILES);
        // The table lock keeps the mark and the table's count of synced profiles in step. Only a
        // positive mark was counted, so a negative one is reset without lowering the count.
        if (p->synced_to_db != 0) {
            if (p->synced_to_db > 0)
                simpletable_elems_dbsynced_dec("device_deletion", "prcl", DT_CONF_PROFILES, 1, 1);
            p->synced_to_db = 0;
        }
        simpletable_unlock(DT_CONF_PROFILES);
        // Runs after the link to the master is gone and the table lock is released.
        conf_profile_values_recompute(p, 1, 1);
    }
    // Frees the copied array of pointers, not the profiles it points to.
    quvlib_free(copy, nullptr);
}

/* Step 9: the tunnel is asked to shut down. */
static void detach_tunnel(T_devid devid, const char* ids) {
    // A flag without a matching slot, or a request that cannot be posted, is logged and does not
    // stop the deletion.
    if (device_flags(devid).load(std::memory_order_relaxed) & WEBTUNNEL) {
        int slot = find_device_tunnel(devid, TUNNEL_NONE);
        if (slot < 0) {
            quvlib_debug_area(devid, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                              "Device WEBTUNNEL flag is invalid on device deletion. [%d:%s]",
                              DEL_LINE(devid, ids));
        } else if (tunnel_post(slot, TUNCMD_WEB_UREQ_SHUT, devid, 1) != 0) {
            quvlib_debug_area(devid, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                              "Unable to send request to tunnelar on device deletion.");
        }
    }
}

static void detach_groups(T_devid devid, const char* ids) {
    for (T_mongrp* g = mongrp_first(); g != nullptr; g = mongrp_next(g)) {
        if (g->dead)
            continue;
        pthread_mutex_lock(&g->lock);
        // erase gives the number of entries removed, so the line below is logged only for groups
        // that had the device. It is kept outside the lock.
        size_t was = g->devices ? g->devices->erase(devid) : 0;
        pthread_mutex_unlock(&g->lock);
        if (was)
            quvlib_debug_area(devid, QDA_USERACT, QDL_INFO | QDL_NOTHROTTLE,
                              "Device removed from monitoring group %d. [%d:%s]", (int)g->id,
                              DEL_LINE(devid, ids));
    }
}

static void detach_alerts(T_devid devid) {
    // One reading of the count is enough to bound the walk, as records neither move nor go away.
    // Each alert is locked by itself, and the device leaves the current set and the history
    // together.
    int n = alert_elems.load();
    for (int i = 0; i < n; i++) {
        pthread_mutex_lock(&alerts[i].lock);
        if (alerts[i].triggered_devices)
            alerts[i].triggered_devices->erase(devid);
        if (alerts[i].past_devices)
            alerts[i].past_devices->erase(devid);
        pthread_mutex_unlock(&alerts[i].lock);
    }
}

/* Steps 14 to 16 and the event; false when the row was not marked deleted. */
static bool write_deletion(MYSQL* db, T_devid devid, const char* ids, int apdbid, int clones,
                           T_timevec* tv) {
    char sql[256];
    // Without an automatic profile nothing can refer to it, so the three profile statements are
    // skipped. With apdbid 7 the first one sets config_profile to NULL wherever it is 7, which
    // covers every clone at once.
    if (apdbid != 0) {
        snprintf(sql, sizeof sql, "UPDATE %s SET %s = NULL WHERE %s = %d", G_dbtbl[DT_DEVICES],
                 "config_profile", "config_profile", apdbid);
        del_exec(db, sql, "Unable to remove cloning when deleting device.", devid, ids);
        snprintf(sql, sizeof sql, "UPDATE %s SET %s = NULL WHERE %s = %d",
                 G_dbtbl[DT_CONF_PROFILES], "automatic", "id", apdbid);
        del_exec(db, sql, "Unable to orphan automatic profile for device.", devid, ids);
        /* Derived profiles forgot their master in memory; the database must
         * agree, or a restart ties them to the dead profile again. */
        snprintf(sql, sizeof sql, "UPDATE %s SET %s = NULL WHERE %s = %d",
                 G_dbtbl[DT_CONF_PROFILES], "master", "master", apdbid);
        del_exec(db, sql, "Unable to remove profile derivation when deleting device.", devid, ids);
    }
    timevec_stamp(tv, "DBc");
    // The only statement whose outcome is returned. The others log their failure and the sequence
    // continues, so a failed mark does not keep the device's group rows from being removed.
    bool marked = mark_deleted(db, devid, ids);
    timevec_stamp(tv, "DBd");
    snprintf(sql, sizeof sql, "DELETE FROM %s WHERE %s = %d", G_dbtbl[DT_MONGRPMAP], "id_device",
             (int)devid);
    del_exec(db, sql, "Unable to remove device from monitoring groups.", devid, ids);
    // The event stores the number of clones that drop_clones counted, and its text depends on
    // whether there were any.
    save_event_data(db, EVENT_DEVDEL, devid, clones,
                    clones ? "Device was deleted by user, cloning was invalidated."
                           : "Device was deleted by user.");
    timevec_stamp(tv, "DBm");
    return marked;
}

/* Slot locks taken (step 5) to the flags (step 18); the result. */
static int delete_locked(MYSQL* db, T_devid devid, const char* ids, T_timevec* tv) {
    T_device_data* d = &d_devices[devid];
    /* Step 6: the index may name another device sharing the machine id. */
    auto mit = d->machine_id ? machid_devid_map.find(d->machine_id) : machid_devid_map.end();
    // Erasing without comparing the device would remove the entry of the other one. A machine id
    // of 0 is not looked up and ends in the log line as well.
    if (mit != machid_devid_map.end() && mit->second == devid)
        machid_devid_map.erase(mit);
    else
        quvlib_debug_area(devid, QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE,
                          "Machine ID not present in map when deleting device. [%d:%s]",
                          DEL_LINE(devid, ids));
    // The device stops being a consumer of the profile it used; the lines after it deal with the
    // profile that other devices may use from it.
    if (d->profile_dbid != 0)
        conf_profile_remove_consumer(d->profile_dbid, devid);
    T_profile* ap = conf_profile_getcreate(nullptr, 0, devid, nullptr, 0, 0, 0, 0);
    // A non-zero apdbid implies that ap is not null, so the later steps test the number alone
    // before they use the pointer.
    int apdbid = ap ? ap->db_id : 0;
    int clones = apdbid ? drop_clones(ap, devid) : 0;
    timevec_stamp(tv, "prof");
    detach_tunnel(devid, ids);
    timevec_stamp(tv, "tunn");
    detach_groups(devid, ids);
    timevec_stamp(tv, "grps");
    if (apdbid != 0)
        drop_derived(ap, devid, ids);
    // Set after clones and derived profiles have let go of the profile. The store is atomic, so it
    // can be read without a lock.
    if (ap != nullptr)
        std::atomic_ref<int>(ap->deleted).store(1, std::memory_order_relaxed);
    timevec_stamp(tv, "prcl");
    detach_alerts(devid);
    timevec_stamp(tv, "alrt");
    // Taken by device_deletion but released here, before the database statements, which may be
    // slow. The caller must not release it again, and a return added above this line would leave
    // it locked.
    pthread_mutex_unlock(&newdevice_lock);
    bool marked = write_deletion(db, devid, ids, apdbid, clones, tv);
    // Here the fourth argument, autoprofile_id, becomes 0 and the master is kept. This is the
    // counterpart in memory of the statement that sets "automatic" to NULL.
    if (ap != nullptr)
        conf_profile_update(ap, ap->osver, ap->fwfname, 0, ap->master_id, ap->is_directive, 1);
    // Remembered so that a later call for the same number can repeat the mark; deletion_lock is
    // still held, as the set requires.
    if (!marked)
        unmarked.insert(devid);
    // Set whether or not the row was marked: in memory the device is gone either way, and
    // lock-free readers such as member_state skip it from now on. Only the result tells the caller
    // about the database.
    deviceflag_set(devid, DELETED);
    return marked ? 0 : QRV_EDBQ;
}

// Returns 0 when the device is deleted and its row marked, QRV_EINVAL for a number out of range,
// QRV_EFAIL without a connection, QRV_EEMPTY for a slot not in use and QRV_EDBQ when the row could
// not be marked.
int device_deletion(T_devid devid, int fromdbsync_locked) {
    (void)fromdbsync_locked;
    T_timevec tv;
    timevec_init(&tv, 15);
    T_devid_str ids;
    didstr_fast(ids, devid);
    int rv = 0;
    if (devid == 0 || devid >= DEVID_SLOTS) {
        rv = QRV_EINVAL;
    } else {
        timevec_stamp(&tv, nullptr);
        // Outermost lock: deletions run one at a time, and the flags are read after it, so a
        // second call for the same number sees what the first one left.
        pthread_mutex_lock(&deletion_lock);
        // Opened before the other four locks and before any change, so a missing connection leaves
        // the device untouched.
        MYSQL* db = open_db("device_deletion", "Skipping device deletion due to DB open failure!",
                            QDL_CRIT, 0);
        uint16_t flags = device_flags(devid).load(std::memory_order_relaxed);
        if (db == nullptr) {
            rv = QRV_EFAIL;
        } else if (!(flags & POS_USED)) {
            // The default for an unused slot. It turns into 0 only when the slot is in unmarked
            // and the repeated statement succeeds; if that fails again, the number stays in the
            // set for another try.
            rv = QRV_EEMPTY;
            /* A deleted slot whose row is not yet marked gets its mark now. */
            if ((flags & DELETED) && unmarked.count(devid) && mark_deleted(db, devid, ids)) {
                unmarked.erase(devid);
                rv = 0;
            }
            close_db("device_deletion", "empty", &db);
        } else {
            // This order, with the device's lock last, has to be kept wherever several of these
            // are taken, or two threads can wait for each other.
            pthread_mutex_lock(&newdevice_lock);
            pthread_mutex_lock(&fromdb_sync_lock);
            pthread_mutex_lock(&todb_sync_lock);
            lock_deviceupd(devid, LCK_NOLOCKER, 0);
            timevec_stamp(&tv, "lock");
            rv = delete_locked(db, devid, ids, &tv);
            close_db("device_deletion", "done", &db);
            // Released in reverse order; newdevice_lock is absent because delete_locked has
            // already given it up.
            unlock_deviceupd(devid);
            pthread_mutex_unlock(&todb_sync_lock);
            pthread_mutex_unlock(&fromdb_sync_lock);
        }
        pthread_mutex_unlock(&deletion_lock);
    }
    timevec_stamp(&tv, "done");
    char text[273];
    timevec_render(&tv, text, sizeof text);
    // Reached on every path, failures included. A number outside the slots is logged under 0,
    // while the text still prints the number asked for.
    quvlib_debug_area(devid < DEVID_SLOTS ? devid : 0, QDA_DBQ, QDL_NOTE | QDL_NOTHROTTLE,
                      "Device deletion result: %d, DelDBvector: %lld: %s [%d:%s]", rv,
                      timevec_total(&tv), text, (int)devid, ids);
    quvlib_debug_retval(QDL_DEBUG, "device_deletion", rv);
    return rv;
}
