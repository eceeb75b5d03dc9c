/* duties.cpp -- the periodic housekeeping of the main loop, scheduled by the
 * cycle counter c (0 on the first cycle, then 1..80000 wrapping to 1), all on
 * the main thread's connection. No duty stops the daemon but the lifetime. */
#include <cstdio>
#include <cstring>
#include <vector>

#include "alerteval.h"
#include "alerts.h"
#include "fwdown.h"
#include "intake.h"
#include "lifecycle.h"
#include "export.h"
#include "mongrps.h"

#define STACKCHECK_PERIOD 1200
#define ALERT_PERIOD 20
#define OSREAD_PERIOD 16
#define FWLIST_PERIOD 20
#define FWQUEUE_PERIOD 40
#define APPROVAL_PERIOD 30
#define ALERTCONF_PERIOD 60 /* and the system labels */
#define USEREVENT_PERIOD 10
#define THROTTLE_FLUSH_PERIOD 60
#define SERVICE_TTL_DEFAULT 24 /* hours, as the option's compiled-in value */
#define DCL_RETENTION_DEFAULT 5 /* days */

/* The daemon ends itself after SERVICE_TTL hours, so that the service manager
 * starts it anew with fresh database maintenance. */
static int service_lifetime_over(time_t started) {
    int hours = get_config_int(QOPT_TTL, QD_MAX, SERVICE_TTL_DEFAULT);
    if (started + (time_t)hours * 3600 >= time(nullptr))
        return 0;
    stop = 1;
    quvlib_debug_area(0, QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                      "Periodir service restart for DB maintenance (after %d hours as configured).",
                      hours);
    return 1;
}

/* Change-log rows past DCL_DB_RETENTION days; the statement's status. */
static int clean_old_dcl(MYSQL* db) {
    if (db == nullptr)
        return QRV_EDBQ;
    char sql[4096];
    snprintf(sql, sizeof sql, "DELETE FROM %s WHERE %s < DATE_SUB(NOW(), INTERVAL %d %s)",
             "data_change_log", "change_timestamp",
             get_config_int(QOPT_DCL_DB_RETENTION, QD_MAX, DCL_RETENTION_DEFAULT), "DAY");
    int rv = mysql_query(db, sql);
    if (rv != 0) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to cleanup DCL data after retention from DB.");
        mysql_err(nullptr, db, sql, nullptr);
    }
    return rv;
}

/* Due alerts, each under its own lock. A group alert's members are copied
 * under the group's lock first and evaluated without it, so that readers of
 * a large group wait for a copy only. */
static void evaluate_alerts(MYSQL* db) {
    time_t t = alert_clock();
    alert_evaluate_now.store(0);
    std::vector<T_devid> members;
    for (int i = 0; i < alert_elems.load(std::memory_order_acquire); i++) {
        T_alert* a = &alerts[i];
        auto ld = [](int& v) { return std::atomic_ref<int>(v).load(std::memory_order_relaxed); };
        time_t last = std::atomic_ref<time_t>(a->last_evaluation_time).load(std::memory_order_relaxed);
        if (!ld(a->enabled) || !ld(a->active) || last + ld(a->interval) >= t)
            continue;
        T_AL_TARGETS type = std::atomic_ref<T_AL_TARGETS>(a->target_type).load();
        uint16_t gid = std::atomic_ref<uint16_t>(a->target_gid).load();
        members.clear();
        if (T_mongrp* g = type == AT_DEVS_IN_G ? mongrp_live(gid) : nullptr)
            mongrp_copy_members(g, &members);
        pthread_mutex_lock(&a->lock);
        /* Unchanged since the look: the copied members are still its group's
         * (a group alert whose group is gone is evaluated, and switched off). */
        bool same = a->enabled && a->active && a->target_type == type &&
                    (type != AT_DEVS_IN_G || a->target_gid == gid);
        if (same) {
            std::atomic_ref<time_t>(a->last_evaluation_time).store(t);
            int rv = alert_evaluate(db, i, members);
            if (rv != 0) {
                std::atomic_ref<int>(a->active).store(0);
                std::atomic_ref<int>(a->dbupdate).store(1);
                quvlib_debug_area(0, QDA_ALERTS, QDL_WARN | QDL_NOTHROTTLE,
                                  "Disabling invalid alert %d [code: %d].", i, rv);
            }
        }
        pthread_mutex_unlock(&a->lock);
    }
}

/* After an approval change: the devices whose desired firmware may now go out. */
static void mark_approved_upgrades() {
    int marked = 0;
    for (int d = 1; d < DEVID_SLOTS; d++) {
        T_devid dev = (T_devid)d;
        if (!(device_flags(dev).load(std::memory_order_relaxed) & POS_USED))
            continue;
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        if (valid_export(dev, KEY_FWVER, US_AUTO)) {
            T_devid_str ids;
            didstr_fast(ids, d);
            deviceflag_add(dev, DATA_PRESENT);
            quvlib_debug_area(dev, QDA_DEVSYNC, QDL_DEBUG, "%s: Setting FF exporter flag: %d [%d:%s]",
                              "main", (int)KEY_FWVER, d, ids);
            a_upflags[d].ff_exporter |= 1u << (KEY_FWVER - 1);
            marked++;
            quvlib_debug_area(dev, QDA_FWUPD, QDL_DEBUG,
                              "Device marked for FW upgrade (firmware is now approved). [%d:%s]", d,
                              ids);
        }
        unlock_deviceupd(dev);
    }
    if (marked)
        quvlib_debug_area(0, QDA_FWUPD, QDL_INFO,
                          "There are %d devices marked for FW upgrade after FW approval change.",
                          marked);
}

int main_loop_duties(void* stack_top, MYSQL* db, int c, time_t started) {
    if (c % STACKCHECK_PERIOD == 0)
        taviklib_stackcheck(stack_top, QDL_INFO, "main", __LINE__, 1);
    if (c == 1)
        clean_old_dcl(db);
    if (service_lifetime_over(started))
        return 1; /* no further duty, no flag handling, no pause */
    /* Every cycle, so that a notifier is cut off close to its limit. */
    notification_reap();
    if (c % ALERT_PERIOD == 0 || alert_evaluate_now.load())
        evaluate_alerts(db);
    int new_versions = 0;
    if (c % OSREAD_PERIOD == 0) {
        new_versions = read_os_versions(db);
        if (new_versions < 0)
            quvlib_debug_area(0, QDA_FWUPD, QDL_WARN | QDL_NOTHROTTLE,
                              "Error reading new versions from DB.");
        else if (new_versions > 0)
            quvlib_debug_area(0, 0, QDL_NOTE, "Read %d new versions from DB.", new_versions);
    }
    if (c % FWLIST_PERIOD == 0)
        enumerate_fw(db);
    if ((c % FWQUEUE_PERIOD == 0 || new_versions > 0) && push_fwdownload(db) > 0)
        signal_thread_direct(fwd_thread, STT_WORKREADY, 0);
    if (c % APPROVAL_PERIOD == 0 && get_os_approvals(db) > 0)
        mark_approved_upgrades();
    if (c % ALERTCONF_PERIOD == 0) {
        update_alerts_config(db, 0, 1, 1);
        read_syslabels(0, db, c != 0);
    }
    if (c % USEREVENT_PERIOD == 0) {
        pthread_mutex_lock(&fromdb_sync_lock);
        read_user_events(stack_top, db, 0);
        pthread_mutex_unlock(&fromdb_sync_lock);
    }
    if (c % THROTTLE_FLUSH_PERIOD == 0)
        throttle_flush = 1;
    return 0;
}
