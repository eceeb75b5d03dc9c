/* alertfix.h -- a registry fixture for the alert and dashboard tests and
 * benchmarks: device slots filled directly, alert records appended to the
 * table as the configuration reader would leave them, groups with members. */
#pragma once

#include <unistd.h>

#include <mutex>
#include <vector>

#include "alerteval.h"
#include "devcustom.h"
#include "mongrps.h"
#include "registry.h"

namespace alertfix {

inline void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { init_device_locks(); });
}

/* A used device of family type in sync status ss; its other values zero. */
inline T_device_data* device(T_devid d, T_devtype type = DEVT_CONEL, T_sync_status ss = SS_SYNC) {
    init_once();
    a_devices[d].devtype = type;
    device_flags(d).store(POS_USED);
    T_device_data* dd = &d_devices[d];
    dd->sync_status = ss;
    dd->system_labels = 0;
    device_ignores_groups(d).store(0);
    dd->last_contact = time(nullptr);
    return dd;
}

inline void drop_device(T_devid d) {
    device_flags(d).store(0);
}

/* A new active, enabled record; its index. */
inline int alert(T_AL_TARGETS type, T_AL_SPECS spec, T_OPER op, double a = 0, double b = 0,
                 const char* text = nullptr, T_devid did = 1, uint16_t gid = 0,
                 int16_t amount = 0) {
    int i = alert_elems.load();
    T_alert* al = &alerts[i];
    pthread_mutex_init(&al->lock, nullptr);
    al->triggered_devices = new T_device_presence;
    al->past_devices = new T_device_presence;
    al->dbid = 70000 + i; /* above 16 bits: ids are kept whole */
    al->name = quvlib_strdup("fixture alert", nullptr);
    al->target_type = type;
    al->target_spec = spec;
    al->target_did = type == AT_DEVICE ? did : 0;
    al->target_gid = type == AT_DEVS_IN_G ? gid : 0;
    al->target_amount = amount;
    al->interval = 15;
    al->oper_first = op;
    al->num_first = a;
    al->num_second = b;
    al->string = text ? quvlib_strdup(text, nullptr) : nullptr;
    al->enabled = 1;
    al->active = 1;
    alert_elems.store(i + 1);
    return i;
}

/* The group gid, appended to the list when missing, with exactly these members. */
inline T_mongrp* group(uint16_t gid, const std::vector<T_devid>& members) {
    T_mongrp* g = mongrp_live(gid);
    if (!g)
        g = mongrp_append(gid);
    pthread_mutex_lock(&g->lock);
    g->devices->clear();
    for (T_devid d : members)
        (*g->devices)[d] = d;
    pthread_mutex_unlock(&g->lock);
    return g;
}

inline std::vector<T_devid> set_of(const T_device_presence* s) {
    std::vector<T_devid> out;
    for (const auto& e : *s)
        out.push_back(e.first);
    return out;
}

/* The notifiers reaped as the main loop's cycles do, until none runs. */
inline void settle_notifiers() {
    for (int n = 0; n < 6000 && (notification_reap(), notifications_running() > 0); n++)
        usleep(10000);
}

/* One evaluation as the main loop does it: members copied, then the alert's
 * lock, then the notifiers reaped (here: waited for). */
inline int evaluate(MYSQL* db, int i) {
    std::vector<T_devid> members;
    if (alerts[i].target_type == AT_DEVS_IN_G)
        if (T_mongrp* g = mongrp_live(alerts[i].target_gid))
            mongrp_copy_members(g, &members);
    pthread_mutex_lock(&alerts[i].lock);
    int rv = alert_evaluate(db, i, members);
    pthread_mutex_unlock(&alerts[i].lock);
    settle_notifiers();
    return rv;
}

} // namespace alertfix
