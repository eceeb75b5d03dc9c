/* dashjson.cpp -- the dashboard document: the groups' metric lights from
 * their counters, the Global, Tunnels and Groups lights with their help
 * texts, the alert lists; and the device sets of one alert. All printed with
 * json-c's pretty flag. */
#include <cstdio>
#include <cstring>

#include "dashboard.h"
#include "mem.h"
#include "tunmgr.h"
#include "tunslots.h"

// Letters the document carries as "state". The builders index by the status itself, so the order
// is tied to T_user_status: 0, 1 and 2 give G, W and B.
const char* const ustat_repr[3] = {"G", "W", "B"};
// Laid out three per metric: entry 3 * m + i is sub-light i of metric m, and the same number
// serves as its subset_id and its place in the group counters. "Pending" sits at 4 = 3 * 1 + 1.
// Moving an entry would put its caption over another counter.
const char* const ustat_srepr[GS_INDEX] = {
    "Online", "Delayed",  "Late",   /* GM_FRESHNESS */
    "Synced", "Pending",  "Error",  /* GM_COMMANDS */
    "Active", "Past+Inv", "Raised", /* GM_ALERTS */
};
const char* const ustat_grepr[GM_INDEX] = {"Freshness", "Sync Status", "Alerts"};
const char* const ustat_mmetr[3] = {"Global", "Tunnels", "Groups"};
// Picked by the literals 0, 1 and 2 in get_dashboard, not by T_tunnel_status; "Defined" goes with
// the count of TUN_READY slots.
const char* const mtun_repr[3] = {"Defined", "Waiting", "Failed"};
const char* const mgrp_repr[3] = {"Good", "Warning", "Bad"};

/* Help texts by status number; emitted from the highest number down. */
static const char* const help_tunnels_failed =
    "Some of your tunnels are in failed state. Inspect tunnels.";
static const char* const help_tunnels_waiting =
    "Some of your tunnels are waiting for devices. Inspect tunnels.";
static const char* const help_groups_bad =
    "Some groups have late devices, synchronization errors or triggered alerts. See red groups "
    "below.";
static const char* const help_groups_warn =
    "Some groups have delayed devices, pending synchronization or invalid/staled alerts. See "
    "yellow groups below.";

char* json_pretty_text(json_object* obj) {
    // json-c owns the string it returns and frees it with the object, so the text must be copied
    // before the release below. The put drops the reference handed in; the caller must not use obj
    // afterwards.
    char* text =
        quvlib_strdup(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY), nullptr);
    json_object_put(obj);
    return text;
}

// A null C string becomes an empty JSON string, because json_object_new_string has to measure what
// it is given.
static json_object* str(const char* s) {
    return json_object_new_string(s ? s : "");
}

/* "onlight": the text, else the number as text, else "0". */
static json_object* onlight(const char* text, const int* num) {
    if (text)
        return str(text);
    // An int takes at most 11 characters with its sign, so 16 bytes hold it and the terminator.
    // Counts thus go out as JSON strings, "12" and not 12, while id, devices and subset_id are
    // JSON numbers.
    char b[16];
    snprintf(b, sizeof b, "%d", num ? *num : 0);
    return str(b);
}

// onlight_num is read only when onl is null, and is turned into text before the return, so a
// pointer to a caller's local variable is enough.
json_object* get_json_simple_light(const char* name, T_user_status status, const char* caption,
                                   const char* onl, int* onlight_num) {
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", str(name));
    json_object_object_add(o, "caption", str(caption));
    json_object_object_add(o, "onlight", onlight(onl, onlight_num));
    json_object_object_add(o, "state", str(ustat_repr[status]));
    return o;
}

// caps and ids must hold three entries each. onls and onns may be null as a whole or entry by
// entry; a sub-light with neither a text nor a number shows "0".
json_object* get_json_complex_light(const char* name, T_user_status status, const char** caps,
                                    const int* ids, const char** onls, int** onns) {
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", str(name));
    json_object_object_add(o, "state", str(ustat_repr[status]));
    json_object* lights = json_object_new_array();
    for (int i = 0; i < 3; i++) {
        json_object* l = json_object_new_object();
        json_object_object_add(l, "caption", str(caps[i]));
        json_object_object_add(l, "onlight",
                               onlight(onls ? onls[i] : nullptr, onns ? onns[i] : nullptr));
        json_object_object_add(l, "subset_id", json_object_new_int(ids[i]));
        json_object_array_add(lights, l);
    }
    json_object_object_add(o, "lights", lights);
    return o;
}

json_object* get_json_group(const char* name, T_user_status status, unsigned short id,
                            unsigned short devices, json_object* lights) {
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", str(name));
    json_object_object_add(o, "state", str(ustat_repr[status]));
    json_object_object_add(o, "id", json_object_new_int(id));
    json_object_object_add(o, "devices", json_object_new_int(devices));
    json_object_object_add(o, "lights", lights);
    return o;
}

// Relies on T_user_status growing with severity. Because a state can only rise here, the order in
// which the metrics are visited does not matter.
static T_user_status raise_to(T_user_status have, T_user_status at_least) {
    return have > at_least ? have : at_least;
}

/* The three metric lights of one group's counters; its state in *state. */
static json_object* group_lights(const uint16_t* c, unsigned members, T_user_status* state) {
    json_object* arr = json_object_new_array();
    *state = USTAT_GOOD;
    for (int m = 0; m < GM_INDEX; m++) {
        // Widened from the 16-bit counters because the light builder takes pointers to int. In
        // each triple, index 2 is the severe count (late, failed, raised) and index 1 the milder
        // one.
        int v[3] = {c[3 * m], c[3 * m + 1], c[3 * m + 2]};
        T_user_status ls;
        if (m == GM_FRESHNESS) {
            /* Only a wholly late group is red here, and that colours the
             * group yellow at most: late devices may simply be switched off. */
            if (members > 0 && (unsigned)v[2] == members) {
                // With 5 members all late, the light is B and the group W.
                ls = USTAT_BAAD;
                *state = raise_to(*state, USTAT_WARN);
            } else {
                // With 2 of 5 members late, the light is W and the group's state is left alone. A
                // group without members comes here too, since 0 late of 0 must not count as wholly
                // late.
                ls = v[2] ? USTAT_WARN : USTAT_GOOD;
            }
        } else if (v[2]) {
            // For Sync Status and Alerts one severe entry is enough: counters {9, 0, 1} give a red
            // light and a red group.
            ls = USTAT_BAAD;
            *state = USTAT_BAAD;
        } else if (v[1]) {
            // Raised rather than assigned, so that a pending sync or a past alert cannot turn a
            // group back from red to yellow.
            ls = USTAT_WARN;
            *state = raise_to(*state, USTAT_WARN);
        } else {
            ls = USTAT_GOOD;
        }
        const char* caps[3] = {ustat_srepr[3 * m], ustat_srepr[3 * m + 1], ustat_srepr[3 * m + 2]};
        const int ids[3] = {3 * m, 3 * m + 1, 3 * m + 2};
        int* nums[3] = {&v[0], &v[1], &v[2]};
        json_object_array_add(arr,
                              get_json_complex_light(ustat_grepr[m], ls, caps, ids, nullptr, nums));
    }
    return arr;
}

// An empty list still yields an array, so the three alert keys are present in every document.
static json_object* id_array(const std::vector<int>& ids) {
    json_object* arr = json_object_new_array();
    for (int id : ids)
        json_object_array_add(arr, json_object_new_int(id));
    return arr;
}

char* get_dashboard() {
    T_alert_lists lists;
    // Must come first: it stores the counters that the loop below reads from each group, and fills
    // the three lists written at the end.
    enumerate_dbstats(&lists);

    json_object* groups = json_object_new_array();
    int per_state[3] = {};
    for (T_mongrp* g = mongrp_first(); g != nullptr; g = mongrp_next(g)) {
        // Groups skipped here add nothing to per_state either, so the Groups light speaks only of
        // groups that the document lists.
        if (g->dead.load(std::memory_order_relaxed) || g->id == 0)
            continue;
        uint16_t c[GS_INDEX];
        // The lock covers just the copy of the counters and the member count; the JSON is built
        // from the copies, without holding up other users of the group.
        pthread_mutex_lock(&g->lock);
        memcpy(c, g->ustats, sizeof c);
        unsigned members = (unsigned)g->devices->size();
        pthread_mutex_unlock(&g->lock);
        T_user_status gs;
        json_object* lights = group_lights(c, members, &gs);
        json_object_array_add(groups,
                              get_json_group("", gs, g->id, (unsigned short)members, lights));
        per_state[gs]++;
    }

    // Indexed by T_quvservice_status. Each problem has its own slot, so the tunnel text survives
    // when the groups replace status further down.
    const char* help[QSSTAT_W_GROUPS + 1] = {};
    T_quvservice_status status = QSSTAT_G;
    int tun[TUN_ERR + 1] = {};
    /* The states alone, read without tunnels_lock: the tunnel manager holds
     * it while its programs run. */
    for (int s = 0; s < TUNNEL_SLOTS_USED; s++) {
        T_tunnel_status st = tunnel_status(s).load(std::memory_order_relaxed);
        if (st == TUN_ERR || st == TUN_PREP || st == TUN_READY)
            tun[st]++;
    }
    json_object* tlight;
    // The worst state present picks the light, and the figure counts that state alone: 1 failed
    // and 5 waiting tunnels show "Failed" with 1.
    if (tun[TUN_ERR]) {
        tlight =
            get_json_simple_light(ustat_mmetr[1], USTAT_BAAD, mtun_repr[2], nullptr, &tun[TUN_ERR]);
        status = QSSTAT_W_TUNNELS;
        help[QSSTAT_W_TUNNELS] = help_tunnels_failed;
    } else if (tun[TUN_PREP]) {
        tlight = get_json_simple_light(ustat_mmetr[1], USTAT_WARN, mtun_repr[1], nullptr,
                                       &tun[TUN_PREP]);
        status = QSSTAT_W_TUNNELS;
        help[QSSTAT_W_TUNNELS] = help_tunnels_waiting;
    } else {
        tlight = get_json_simple_light(ustat_mmetr[1], USTAT_GOOD, mtun_repr[0], nullptr,
                                       &tun[TUN_READY]);
    }

    // One red group outweighs any number of yellow ones. With 2 red, 3 yellow and 5 green groups
    // the light is "Bad" and shows 2.
    T_user_status gstate = per_state[USTAT_BAAD]   ? USTAT_BAAD
                           : per_state[USTAT_WARN] ? USTAT_WARN
                                                   : USTAT_GOOD;
    if (gstate != USTAT_GOOD) {
        // Overwrites a tunnel status on purpose of the order: when both are in trouble, the Global
        // light names "Groups".
        status = QSSTAT_W_GROUPS;
        help[QSSTAT_W_GROUPS] = gstate == USTAT_BAAD ? help_groups_bad : help_groups_warn;
    }
    json_object* glight = get_json_simple_light(ustat_mmetr[2], gstate, mgrp_repr[gstate], nullptr,
                                                &per_state[gstate]);
    const char* mser = status == QSSTAT_W_GROUPS    ? "Groups"
                       : status == QSSTAT_W_TUNNELS ? "Tunnels"
                                                    : "";
    // Never red: trouble of either kind makes it W, and the caption tells which light to look at.
    json_object* global = get_json_simple_light(
        ustat_mmetr[0], status == QSSTAT_G ? USTAT_GOOD : USTAT_WARN, mser, "", nullptr);

    json_object* doc = json_object_new_object();
    json_object_object_add(doc, "groups", groups);
    json_object* lights = json_object_new_array();
    json_object_array_add(lights, global);
    json_object_array_add(lights, tlight);
    json_object_array_add(lights, glight);
    json_object_object_add(doc, "lights", lights);
    json_object* helptxt = json_object_new_array();
    // Walking down puts the groups' text (4) before the tunnels' (3); slots without a text are
    // passed over.
    for (int s = QSSTAT_W_GROUPS; s >= 0; s--)
        if (help[s])
            json_object_array_add(helptxt, str(help[s]));
    json_object_object_add(doc, "helptxt", helptxt);
    json_object_object_add(doc, "triggered alerts", id_array(lists.triggered));
    json_object_object_add(doc, "invalid alerts", id_array(lists.invalid));
    json_object_object_add(doc, "past alerts", id_array(lists.past));
    return json_pretty_text(doc);
}

char* get_triggered_devices_json(int alert_dbid, unsigned short get_past_instead) {
    json_object* arr = json_object_new_array();
    // The acquire load makes the records below the count visible as complete; an alert appended
    // after it is not searched.
    int n = alert_elems.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        T_alert* a = &alerts[i];
        // The id is compared without the lock, so the search does not wait on unrelated alerts;
        // the lock is taken for the match alone, whose sets may change while they are walked.
        if (std::atomic_ref<int>(a->dbid).load(std::memory_order_relaxed) != alert_dbid)
            continue;
        pthread_mutex_lock(&a->lock);
        for (const auto& e : get_past_instead ? *a->past_devices : *a->triggered_devices)
            json_object_array_add(arr, json_object_new_int(e.first));
        pthread_mutex_unlock(&a->lock);
        break;
    }
    return json_pretty_text(arr);
}
