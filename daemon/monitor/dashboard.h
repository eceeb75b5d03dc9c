/* dashboard.h -- the start page's traffic lights: per monitoring group the
 * counters of its nine sub-lights, the dashboard document, the device sets
 * of one alert, and the member and alert rules the group subsets share. */
#pragma once

#include <json.h>

#include <ctime>
#include <vector>

#include "alerts.h"
#include "mongrps.h"

enum T_user_status : int {
    USTAT_GOOD = 0,
    USTAT_WARN = 1,
    USTAT_BAAD = 2,
};

/* The nine sub-lights, also the subsets of a group's devices or alerts. */
enum T_gusrstat : int {
    GS_DEV_ONLINE = 0,
    GS_DEV_DELAYED = 1,
    GS_DEV_LATE = 2,
    GS_SYN_DONE = 3,
    GS_SYN_PENDING = 4,
    GS_SYN_FAILED = 5,
    GS_ALE_ACTIVE = 6,
    GS_ALE_PASTINV = 7,
    GS_ALE_RAISED = 8,
    GS_INDEX = 9,
};

enum T_group_metrics : int {
    GM_FRESHNESS = 0, /* owns sub-lights 0..2 */
    GM_COMMANDS = 1,  /* 3..5 */
    GM_ALERTS = 2,    /* 6..8 */
    GM_INDEX = 3,
};

enum T_quvservice_status : int {
    QSSTAT_G = 0,
    QSSTAT_W_TUNNELS = 3,
    QSSTAT_W_GROUPS = 4,
};

extern const char* const ustat_repr[3];         /* by T_user_status */
extern const char* const ustat_srepr[GS_INDEX]; /* captions of the sub-lights */
extern const char* const ustat_grepr[GM_INDEX]; /* metric light names */
extern const char* const ustat_mmetr[3];        /* system light names */
extern const char* const mtun_repr[3];          /* Tunnels light captions by state */
extern const char* const mgrp_repr[3];          /* Groups light captions by state */

/* What a member counts as, read without its update lock; 0, or -1 for a slot
 * not used or marked deleted. fresh: GS_DEV_ONLINE, _DELAYED or _LATE by the
 * missed contact intervals, computed in 64 bits. */
int member_state(T_devid dev, time_t now, T_gusrstat* fresh, T_sync_status* sync);

/* Asks the memory for what member_state will read of dev: a group's walk
 * is bound by the three lines it reads of each device record. */
inline void member_prefetch(T_devid dev) {
    __builtin_prefetch(&d_devices[dev].last_contact);
    __builtin_prefetch(&d_devices[dev].sync_status);
    __builtin_prefetch(&d_devices[dev].aprof_idx);
}
#define MEMBER_PREFETCH_AHEAD 16

/* Whether the (enabled, not deleted) alert counts under group g: its group
 * alerts, and on the head group every device alert. Caller holds its lock. */
bool alert_in_group(const T_alert* a, const T_mongrp* g);

/* The alert lists of one dashboard: whole database ids, in the order met. */
struct T_alert_lists {
    std::vector<int> triggered, invalid, past;
};

/* Refreshes every live group's counters and collects the alert lists. Each
 * group's lock is held only to copy its members and to store its counters. */
void enumerate_dbstats(T_alert_lists* lists);

json_object* get_json_simple_light(const char* name, T_user_status status, const char* caption,
                                   const char* onlight, int* onlight_num);
json_object* get_json_complex_light(const char* name, T_user_status status, const char** caps,
                                    const int* ids, const char** onls, int** onns);
/* Takes lights over. */
json_object* get_json_group(const char* name, T_user_status status, unsigned short id,
                            unsigned short devices, json_object* lights);

/* The dashboard document as a new pretty-printed text (quvlib_free). */
char* get_dashboard();

/* The triggered (or past) devices of the first alert with that database id
 * as a new pretty-printed JSON array, ascending; "[ ]" for no such alert.
 * The whole id is matched. */
char* get_triggered_devices_json(int alert_dbid, unsigned short get_past_instead);

/* The pretty text of obj as a new text (quvlib_free); obj is released. */
char* json_pretty_text(json_object* obj);
