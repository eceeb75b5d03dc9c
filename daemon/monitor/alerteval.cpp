/* alerteval.cpp -- evaluating one alert: the checks that decide whether it
 * can be evaluated at all (an alert that fails them is switched off by the
 * main loop), its device sets, its raised state with the event rows and
 * notifications, and its description. */
#include "alerteval.h"

#include <algorithm>
#include <cstdio>

#include "events.h"
#include "mongrps.h"
#include "tavikw.h"

// An evaluation runs from the checks in alert_evaluate to the device or group path, where
// alert_val_check answers for single devices. Both paths move devices between triggered_devices
// and past_devices, a device being in at most one of them, and pass a 0 or 1 to alert_trigger,
// which compares it with the stored state. No function here locks the alert: its lock must already
// be held on entry, also for alert_describe, which the notification code calls in the middle of an
// evaluation.
typedef std::vector<T_devid> T_devs;

/* Replaces set by the union of two ascending lists. */
static void set_from(T_device_presence* set, const T_devs& x, const T_devs& y) {
    T_devs all;
    all.reserve(x.size() + y.size());
    // The merge keeps duplicates, so the two lists must also be disjoint, or a device would be in
    // the set twice.
    std::merge(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(all));
    set->v.clear();
    set->v.reserve(all.size());
    for (T_devid d : all)
        set->v.emplace_back(d, d);
}

static void evaluate_device(MYSQL* db, int idx, T_alert* a) {
    T_devid dev = a->target_did;
    int c = alert_val_check(idx, dev, 0);
    // Undecided, for example because the device is being updated: sets and raised state stay as
    // the last round left them.
    if (c < 0)
        return;
    if (c == 1) {
        (*a->triggered_devices)[dev] = dev;
        // Only a device that was in triggered_devices gets into past_devices, so one that never
        // matched is in neither set.
        a->past_devices->erase(dev);
    } else if (a->triggered_devices->erase(dev)) {
        (*a->past_devices)[dev] = dev;
    }
    alert_trigger(db, idx, c);
}

/* The sets are sorted, and so are the members: each pass is one walk, the
 * sets are rebuilt by merging instead of inserting one device at a time. */
static void evaluate_group(MYSQL* db, int idx, T_alert* a, int generic, const T_devs& members) {
    T_devs to_trig, keep_past, to_past, keep_trig, fresh;
    for (const auto& e : *a->past_devices)
        (alert_val_check(idx, e.first, generic) > 0 ? to_trig : keep_past).push_back(e.first);
    for (const auto& e : *a->triggered_devices) {
        // Other negative answers leave the device in triggered_devices, so one that is locked this
        // round does not lower the count.
        int c = alert_val_check(idx, e.first, generic);
        (c == 0 || c == QRV_EDISCARD ? to_past : keep_trig).push_back(e.first);
    }
    set_from(a->triggered_devices, keep_trig, to_trig);
    set_from(a->past_devices, keep_past, to_past);

    auto t = a->triggered_devices->begin(), te = a->triggered_devices->end();
    auto p = a->past_devices->begin(), pe = a->past_devices->end();
    // Both cursors only move forward, which needs members in ascending order. With 3 and 8 in
    // triggered_devices and members 3, 5, 8, only 5 gets past the skip below, since 3 and 8 were
    // already decided in this round.
    for (T_devid m : members) {
        while (t != te && t->first < m)
            ++t;
        while (p != pe && p->first < m)
            ++p;
        if ((t != te && t->first == m) || (p != pe && p->first == m))
            continue;
        if (device_flags(m).load(std::memory_order_relaxed) & DELETED)
            continue;
        if (alert_val_check(idx, m, generic) > 0)
            fresh.push_back(m);
    }
    if (!fresh.empty()) {
        T_devs cur;
        cur.reserve(a->triggered_devices->size());
        for (const auto& e : *a->triggered_devices)
            cur.push_back(e.first);
        // The skip above keeps fresh disjoint from cur. The rebuild replaces the vector that t and
        // te point into, so it has to come after the walk.
        set_from(a->triggered_devices, cur, fresh);
    }
    // With a target_amount of 3, two devices kept and one fresh give 1; when one of them stops
    // matching, the next round gives 0.
    alert_trigger(db, idx, (long)a->triggered_devices->size() >= a->target_amount ? 1 : 0);
}

int alert_evaluate(MYSQL* db_conn, int alert_index, const std::vector<T_devid>& members) {
    if (alert_index < 0 || alert_index >= alert_elems.load(std::memory_order_acquire))
        return QRV_EINVAL;
    T_alert* a = &alerts[alert_index];
    if (!a->active)
        return QRV_ENOTREADY;
    // Tested before enabled, so a disabled alert without a target reports QRV_EEMPTY and not
    // QRV_EAUTH.
    if (a->target_type == AT_DEVICE ? a->target_did == 0 : a->target_gid == 0)
        return QRV_EEMPTY;
    if (!a->enabled)
        return QRV_EAUTH;
    if (a->target_type == AT_INVALID)
        return QRV_EEMPTY;
    if (!allowed_alert_type_spec(a->target_type, a->target_spec))
        return QRV_EINVDATA;
    if (a->target_type == AT_DEVICE) {
        evaluate_device(db_conn, alert_index, a);
        return 0;
    }
    if (a->target_type != AT_DEVS_IN_G)
        return QRV_ENOTIMPLEMENTED;
    T_mongrp* g = mongrp_live(a->target_gid);
    if (g == nullptr)
        return QRV_EINVDATA; /* its group vanished: the alert is switched off */
    evaluate_group(db_conn, alert_index, a, g == mongrp_first(), members);
    return 0;
}

int alert_trigger(MYSQL* db_conn, int alert_index, int result) {
    if (result != 0 && result != 1)
        return QRV_EINVAL;
    T_alert* a = &alerts[alert_index];
    auto mark = [a] { std::atomic_ref<int>(a->dbupdate).store(1, std::memory_order_relaxed); };
    // An unchanged raised state still counts: results 1, 1, 1, 0 add 3 to counter and ask for a
    // notification three times, but write only two event rows.
    if (result == a->triggered) {
        if (result == 1) {
            a->last_trigger_time = alert_clock();
            trigger_notification(NOTIFY_ALERT, alert_index);
            a->counter++;
            mark();
        }
        return QRV_ENOTUNIQUE;
    }
    if (result == 1) {
        a->last_trigger_time = alert_clock();
        a->counter++;
        save_event_data(db_conn, EVENT_ALERT, a->dbid, 1, nullptr);
        trigger_notification(NOTIFY_ALERT, alert_index);
    } else {
        save_event_data(db_conn, EVENT_ALERT, a->dbid, 0, nullptr);
    }
    a->triggered = result;
    mark();
    return 0;
}

char* alert_describe(int alert_index) {
    if (alert_index < 0 || alert_index >= alert_elems.load(std::memory_order_acquire))
        return nullptr;
    const T_alert* a = &alerts[alert_index];
    char lead[64], target[8];
    if (a->target_type == AT_DEVICE) {
        snprintf(lead, sizeof lead, "%s", "Device");
        didstr_fast(target, a->target_did);
    } else if (a->target_type == AT_DEVS_IN_G) {
        snprintf(lead, sizeof lead, "%s %d %s", "At least", (int)a->target_amount,
                 "devices in group");
        char gid[8];
        snprintf(gid, sizeof gid, "%u", (unsigned)a->target_gid);
        snprintf(target, sizeof target, "%.4s", gid); /* at most four characters */
    } else {
        return nullptr;
    }
    const char* spec =
        a->target_spec >= 0 && a->target_spec < SPEC_IDX ? specstr[a->target_spec] : "";
    const char* op = a->oper_first >= 0 && a->oper_first <= OP_IDX ? opstr[a->oper_first] : "";
    char text[256];
    int n =
        snprintf(text, sizeof text, "%s %s have %s %s %g", lead, target, spec, op, a->num_first);
    // snprintf returns the length it wanted, so the second number is appended only when the first
    // part fitted. A range reads like "At least 3 devices in group 12 have Device Temperature in
    // interval 10 ... 20".
    if (n >= 0 && n < (int)sizeof text &&
        (a->oper_first == OP_IR || a->oper_first == OP_II || a->oper_first == OP_OO))
        snprintf(text + n, sizeof text - n, " ... %g", a->num_second);
    return quvlib_strdup(text, nullptr);
}
