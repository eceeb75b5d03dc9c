/* userevents.cpp -- user events: rows of log_events with source 2 that the
 * user interface writes to have an alert, a configuration profile or a
 * tunnel request read again. The newest id taken in is kept in maxguievent;
 * a short window below it is read again on every call, since the interface
 * may commit a lower id after a higher one, and the ids of that window
 * already handled are remembered so that none is handled twice. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "intake.h"
#include "alerteval.h"
#include "custscripts.h"
#include "simpletable_sync.h"
#include "tunmgr.h"

int maxguievent = 0;
pthread_mutex_t read_user_lock = PTHREAD_MUTEX_INITIALIZER;

/* Under read_user_lock: ids at or below event_floor are never handled (they
 * were there at start-up); handled_ids holds the handled ids of the window. */
static int event_floor = 0;
static std::set<int>& handled_ids = *new std::set<int>;

static const char sq_maxguievent[] = "SELECT max(id) from log_events where source = 2";

#define EVENT_FIRST 101 /* user-interface codes */
#define EVENT_LAST 112

/* 1 when the event is to be handled again at the next call: a tunnel request
 * that found the manager's queue full (its row keeps the request). */
static int handle_event(void* stack_top, MYSQL* db, int evtype, int value) {
    quvlib_debug_area(0, QDA_USERACT, QDL_INFO, "Read user/GUI event %d.", evtype);
    switch (evtype) {
    case EVENT_ALERTCONF:
        if (value <= 0)
            quvlib_debug_area(0, QDA_ALERTS | QDA_USERACT, QDL_WARN | QDL_NOTHROTTLE,
                              "Uncomprehensible alert ID (%d) update, skipping.", value);
        else
            update_alerts_config(db, value, 1, 1);
        return 0;
    case EVENT_PROFUUPD: {
        if (value <= 0) {
            quvlib_debug_area(0, QDA_PROF | QDA_USERACT, QDL_WARN,
                              "Uncomprehensible profile update (#%d) from GUI, skipping.", value);
            return 0;
        }
        int rv = simpletable_sync(stack_top, "read_user_events", "profile", db, DT_CONF_PROFILES,
                                  DBSF_FROM | DBSF_SPECIFIC, value, nullptr);
        if (rv != 0)
            quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR,
                              "Failed to read config profile %d from DB, error %s.", value,
                              quvlib_retval_string(rv));
        return 0;
    }
    case EVENT_TUNREQ: {
        int slot = value - 1;
        if (slot < 0 || slot >= tunnel_slots_configured()) {
            quvlib_debug_area(0, QDA_TUNN, QDL_WARN | QDL_NOTHROTTLE,
                              "Ignoring tunnel %d event as tunnel ID is invalid.", slot);
            return 0;
        }
        int rv = tunnel_dbread(db, 1, slot, 0);
        if (rv != 0)
            quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                              "Error %d when calling tunnel_dbread().", rv);
        return rv == QRV_EFULL;
    }
    default:
        if (evtype < EVENT_FIRST || evtype > EVENT_LAST)
            quvlib_debug_area(0, QDA_USERACT, QDL_WARN | QDL_NOTHROTTLE,
                              "Unknown event from GUI: %d. Skipping.", evtype);
        return 0;
    }
}

/* Reads the events of (from, newest] and handles those not handled yet.
 * 0 or QRV_EDBQ; on failure nothing is marked handled. */
static int take_events(void* stack_top, MYSQL* db, int from, int newest) {
    char sql[256];
    snprintf(sql, sizeof sql,
             "SELECT id, evtype, value, extra_id FROM log_events WHERE id > %d AND id <= %d AND "
             "source = 2 ORDER BY id",
             from, newest);
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql, strlen(sql)) != 0 || (res = mysql_store_result(db)) == nullptr) {
        mysql_err(nullptr, db, sql, nullptr);
        return QRV_EDBQ;
    }
    if (newest > maxguievent) {
        maxguievent = newest;
        quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "Updating maxguievent to %d.", maxguievent);
    }
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        if (row[0] == nullptr || row[1] == nullptr)
            continue;
        int id = atoi(row[0]);
        if (!handled_ids.insert(id).second)
            continue;
        if (handle_event(stack_top, db, atoi(row[1]), row[2] ? atoi(row[2]) : 0))
            handled_ids.erase(id);
    }
    mysql_free_result(res);
    /* Forget what fell out of the window. */
    handled_ids.erase(handled_ids.begin(), handled_ids.upper_bound(maxguievent - EVENT_TRAILING_WINDOW));
    return 0;
}

static void refresh_custom_scripts(void* stack_top, MYSQL* db) {
    int rv = simpletable_sync(stack_top, "read_user_events", "custscripts", db, DT_CUSTOM_SCRIPTS,
                              DBSF_FROM | DBSF_UPDATE, 0, nullptr);
    if (rv != 0)
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Failed to update custom scripts from DB, error %s.",
                          quvlib_retval_string(rv));
    reread_custscript_mapping(db, 1, 0, 0);
    reread_custscript_mapping(db, 0, 0, 0);
}

int read_user_events(void* memin_stack_top, MYSQL* db_conn, int init) {
    pthread_mutex_lock(&read_user_lock);
    int rv = QRV_EDBQ;
    MYSQL_RES* res = nullptr;
    if (db_conn == nullptr)
        goto out;
    if (mysql_real_query(db_conn, sq_maxguievent, strlen(sq_maxguievent)) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr) {
        mysql_err(nullptr, db_conn, sq_maxguievent, nullptr);
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Unable to get maximal gui event number from DB.");
        goto out;
    }
    {
        MYSQL_ROW row = mysql_fetch_row(res);
        int newest = row && row[0] ? atoi(row[0]) : -1;
        mysql_free_result(res);
        if (init) {
            if (newest >= 0) {
                maxguievent = event_floor = newest;
                handled_ids.clear();
            }
            quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "Initializing maxguievent to %d.",
                              maxguievent);
            rv = 0;
            goto out;
        }
        if (newest > event_floor) {
            int from = maxguievent - EVENT_TRAILING_WINDOW;
            if (from < event_floor)
                from = event_floor;
            if (take_events(memin_stack_top, db_conn, from, newest) != 0)
                goto out;
        }
    }
    refresh_custom_scripts(memin_stack_top, db_conn);
    rv = 0;
out:
    pthread_mutex_unlock(&read_user_lock);
    return rv;
}
