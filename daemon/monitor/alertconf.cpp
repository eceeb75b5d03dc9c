/* alertconf.cpp -- the alerts' configuration read from the alerts table into
 * the alert table: records are refreshed in place or appended, never moved,
 * and a record is complete before alert_elems counts it. */
#include <cstdlib>
#include <cstring>
#include <string>

#include "alerteval.h"
#include "alerts.h"
#include "dberr.h"
#include "sqltables.h"
#include "tavikw.h"

std::atomic<uint16_t> alert_evaluate_now{0};

#define ALERT_INTERVAL_MIN 15 /* seconds */

enum {
    AC_ID, AC_TTYPE, AC_TSPEC, AC_TAMOUNT, AC_TDID, AC_TGID, AC_INTERVAL, AC_ENABLED,
    AC_ACTIVE, AC_VERSION, AC_DELETED, AC_COLS
};

static int col(char** row, int c) {
    return row[c] ? atoi(row[c]) : 0;
}

/* The row's configuration into a; the caller holds a->lock. */
static void take_row(T_alert* a, char** row) {
    /* The main loop's look before it locks reads these unlocked. */
    std::atomic_ref<T_AL_TARGETS>(a->target_type).store((T_AL_TARGETS)col(row, AC_TTYPE));
    a->target_spec = (T_AL_SPECS)col(row, AC_TSPEC);
    a->target_amount = (int16_t)col(row, AC_TAMOUNT);
    int did = col(row, AC_TDID), gid = col(row, AC_TGID);
    a->target_did = valid_devid(did) ? (T_devid)did : 0;
    std::atomic_ref<uint16_t>(a->target_gid).store(gid > 0 && gid < 65536 ? (uint16_t)gid : 0);
    int interval = col(row, AC_INTERVAL);
    std::atomic_ref<int>(a->interval).store(interval < ALERT_INTERVAL_MIN ? ALERT_INTERVAL_MIN : interval);
    a->version = col(row, AC_VERSION);
    std::atomic_ref<int>(a->enabled).store(col(row, AC_ENABLED) != 0);
    std::atomic_ref<int>(a->deleted).store(col(row, AC_DELETED) != 0);
}

static T_alert* find_alert(int dbid, int elems) {
    for (int i = 0; i < elems; i++)
        if (alerts[i].dbid == dbid)
            return &alerts[i];
    return nullptr;
}

int update_alerts_config(MYSQL* db_conn, int alertid, int readnew, int update) {
    if (db_conn == nullptr)
        return QRV_EDBQ;
    std::string sql = "SELECT id, target_type, target_spec, target_amount, target_device_id, "
                      "target_mongrp_id, evaluate_interval, enabled, active, version, deleted "
                      "FROM ";
    sql += G_dbtbl[DT_ALERTS];
    if (alertid != 0)
        sql += " WHERE id = " + std::to_string(alertid);
    sql += " ORDER BY id";
    pthread_mutex_lock(&alerts_table_lock);
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db_conn, sql.c_str(), sql.size()) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr) {
        pthread_mutex_unlock(&alerts_table_lock);
        quvlib_debug_area(0, QDA_ALERTS | QDA_DBQ, QDL_ERR, "Unable to read alerts from DB.");
        mysql_err(nullptr, db_conn, sql.c_str(), nullptr);
        return QRV_EDBQ;
    }
    int rv = 0;
    if (mysql_num_fields(res) != AC_COLS || (alertid != 0 && mysql_num_rows(res) > 1))
        rv = QRV_EINVDATA;
    MYSQL_ROW row;
    while (rv == 0 && (row = mysql_fetch_row(res)) != nullptr) {
        int dbid = col(row, AC_ID), elems = alert_elems.load();
        if (dbid <= 0)
            continue;
        T_alert* a = find_alert(dbid, elems);
        if (a != nullptr) {
            if (!update)
                continue;
            pthread_mutex_lock(&a->lock);
            if (a->version != col(row, AC_VERSION)) {
                take_row(a, row);
                alert_evaluate_now.store(1);
                if (!std::atomic_ref<int>(a->active).load()) {
                    std::atomic_ref<int>(a->active).store(1);
                    std::atomic_ref<int>(a->dbupdate).store(1);
                }
            }
            pthread_mutex_unlock(&a->lock);
            continue;
        }
        if (!readnew)
            continue;
        if (elems >= ALERTS_MAX) {
            quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                              "Alert table full, alert %d not read.", dbid);
            continue;
        }
        a = &alerts[elems];
        pthread_mutex_init(&a->lock, nullptr);
        a->triggered_devices = new T_device_presence;
        a->past_devices = new T_device_presence;
        a->dbid = dbid;
        take_row(a, row);
        std::atomic_ref<int>(a->active).store(col(row, AC_ACTIVE) != 0);
        alert_elems.store(elems + 1, std::memory_order_release);
        alert_evaluate_now.store(1);
    }
    mysql_free_result(res);
    pthread_mutex_unlock(&alerts_table_lock);
    return rv;
}
