/* alerteval.cpp -- the checks that decide whether an alert can be evaluated
 * at all; an alert that fails them is switched off by the main loop. The
 * comparison against device values and the notifications are not built yet:
 * an alert that passes is evaluated without outcome. */
#include "alerteval.h"
#include "alerts.h"
#include "mongrps.h"
#include "tavikw.h"

/* 1 when the group list holds a live group gid. */
static int group_known(uint16_t gid) {
    for (T_mongrp* g = mongrp_first(); g != nullptr; g = mongrp_next(g))
        if (g->id == gid && !g->dead)
            return 1;
    return 0;
}

int alert_evaluate(MYSQL* db_conn, int alert_index) {
    (void)db_conn;
    if (alert_index < 0 || alert_index >= alert_elems.load())
        return QRV_EINVAL;
    const T_alert* a = &alerts[alert_index];
    if (!a->active)
        return QRV_ENOTREADY;
    if (a->target_type == AT_DEVICE ? a->target_did == 0 : a->target_gid == 0)
        return QRV_EEMPTY;
    if (!a->enabled)
        return QRV_EAUTH;
    if (a->target_type == AT_INVALID)
        return QRV_EEMPTY;
    if (!allowed_alert_type_spec(a->target_type, a->target_spec) ||
        (a->target_type == AT_DEVS_IN_G && !group_known(a->target_gid)))
        return QRV_EINVDATA;
    return 0;
}
