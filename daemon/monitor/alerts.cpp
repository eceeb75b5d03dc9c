/* alerts.cpp -- the alert table and the write-back of the alerts' run-time
 * state. */
#include "alerts.h"

#include <cstdio>
#include <string>

#include "dberr.h"
#include "sqltables.h"

T_alert alerts[ALERTS_MAX];
std::atomic<int> alert_elems{0};
pthread_mutex_t alerts_table_lock = PTHREAD_MUTEX_INITIALIZER;

int alert_sync(MYSQL* db_conn, int* alert_indexes, int elems) {
    if (alert_indexes == nullptr || elems <= 0)
        return 0;
    for (int i = 0; i < elems; i++)
        pthread_mutex_lock(&alerts[alert_indexes[i]].lock);

    /* Every value is a number of the record, so the text needs no escaping. */
    std::string sql = "INSERT INTO ";
    sql += G_dbtbl[DT_ALERTS];
    sql += " (id, counter, triggered, active, last_trigger_time) VALUES ";
    char row[160];
    for (int i = 0; i < elems; i++) {
        const T_alert* a = &alerts[alert_indexes[i]];
        char when[40] = "NULL";
        if (a->last_trigger_time != 0)
            snprintf(when, sizeof when, "FROM_UNIXTIME(%lld)", (long long)a->last_trigger_time);
        snprintf(row, sizeof row, "%s(%d, %d, %d, %d, %s)", i ? ", " : "", a->dbid, a->counter,
                 a->triggered, a->active, when);
        sql += row;
    }
    sql += " ON DUPLICATE KEY UPDATE counter=VALUES(counter), triggered=VALUES(triggered), "
           "active=VALUES(active), last_trigger_time=VALUES(last_trigger_time)";

    int rv = 0;
    if (db_conn == nullptr || mysql_real_query(db_conn, sql.c_str(), sql.size()) != 0) {
        quvlib_debug_area(0, QDA_ALERTS | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to update alerts data in DB, SQL error follows.");
        mysql_err(nullptr, db_conn, sql.c_str(), nullptr);
        rv = QRV_EDBQ;
    } else {
        for (int i = 0; i < elems; i++)
            alerts[alert_indexes[i]].dbupdate = 0;
    }
    for (int i = elems - 1; i >= 0; i--)
        pthread_mutex_unlock(&alerts[alert_indexes[i]].lock);
    return rv;
}
