/* dashstats.cpp -- the dashboard's counters: what a member counts as (its
 * freshness by missed contact intervals, its sync status), which alerts
 * count under a group, and the refresh of every live group's counters. */
#include <cstring>

#include "aprof.h"
#include "dashboard.h"
#include "registry.h"

int member_state(T_devid dev, time_t now, T_gusrstat* fresh, T_sync_status* sync) {
    if (dev == 0 || dev >= DEVID_SLOTS)
        return -1;
    uint16_t f = device_flags(dev).load(std::memory_order_relaxed);
    if (!(f & POS_USED) || (f & DELETED))
        return -1;
    /* Both are stored atomically by their writers: no lock per member. */
    time_t last = device_last_contact(dev).load(std::memory_order_relaxed);
    *sync =
        std::atomic_ref<T_sync_status>(d_devices[dev].sync_status).load(std::memory_order_relaxed);
    /* In 64 bits: a device never heard from is decades of intervals late,
     * which a 16-bit count would wrap back to Online. */
    long long interval = get_apval(dev, APR_INT_REG);
    long long missed = interval > 0 && now > last ? (long long)(now - last) / interval : 0;
    *fresh = missed <= 1 ? GS_DEV_ONLINE : missed <= 20 ? GS_DEV_DELAYED : GS_DEV_LATE;
    return 0;
}

bool alert_in_group(const T_alert* a, const T_mongrp* g) {
    if (a->target_gid == g->id && a->target_gid != 0)
        return true;
    return g == mongrp_first() && a->target_gid == 0 && a->target_did != 0;
}

/* Counters of one group; its alerts' ids appended to the lists. */
static void count_group(T_mongrp* g, time_t now, std::vector<T_devid>* members,
                        T_alert_lists* lists) {
    uint16_t c[GS_INDEX] = {};
    mongrp_copy_members(g, members);
    const size_t n_members = members->size();
    for (size_t i = 0; i < n_members; i++) {
        if (i + MEMBER_PREFETCH_AHEAD < n_members)
            member_prefetch((*members)[i + MEMBER_PREFETCH_AHEAD]);
        T_devid d = (*members)[i];
        T_gusrstat fresh;
        T_sync_status ss;
        if (member_state(d, now, &fresh, &ss) != 0)
            continue;
        c[fresh]++;
        c[ss == SS_SYNC ? GS_SYN_DONE : ss == SS_ERR ? GS_SYN_FAILED : GS_SYN_PENDING]++;
    }
    int n = alert_elems.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        T_alert* a = &alerts[i];
        pthread_mutex_lock(&a->lock);
        if (a->enabled && !a->deleted && alert_in_group(a, g)) {
            if (!a->active) {
                c[GS_ALE_PASTINV]++;
                lists->invalid.push_back(a->dbid);
            } else {
                c[GS_ALE_ACTIVE]++;
                if (a->triggered) {
                    c[GS_ALE_RAISED]++;
                    lists->triggered.push_back(a->dbid);
                } else if (a->counter != 0) {
                    c[GS_ALE_PASTINV]++;
                    lists->past.push_back(a->dbid);
                }
            }
        }
        pthread_mutex_unlock(&a->lock);
    }
    pthread_mutex_lock(&g->lock);
    memcpy(g->ustats, c, sizeof c);
    pthread_mutex_unlock(&g->lock);
}

void enumerate_dbstats(T_alert_lists* lists) {
    time_t now = time(nullptr);
    std::vector<T_devid> members;
    for (T_mongrp* g = mongrp_first(); g != nullptr; g = mongrp_next(g))
        if (!g->dead.load(std::memory_order_relaxed))
            count_group(g, now, &members, lists);
}
