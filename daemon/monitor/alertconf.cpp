/* alertconf.cpp -- the alerts' configuration read from the alerts table into
 * the alert table: known records are refreshed in place, unknown rows get a
 * new record that is complete before alert_elems counts it. */
#include <cstring>
#include <ctime>

#include "alerts.h"
#include "dberr.h"
#include "sqlbuild.h"

// Loads alert rows from the database into the shared alert table. update_alerts_config selects one
// row or all, finds or appends the record for each, and has alert_take_row turn the row into a
// typed vector that alert_read merges field by field. alerts_table_lock is held from the query to
// the last row, and each record's own lock is taken inside it, in that order. A merge that changes
// something asks for an evaluation at once.
static char alertconf_caller[] = "update_alerts_config";
static const T_memcaller_source alertconf_source = {alertconf_caller, nullptr};

#define ALERT_INTERVAL_MIN 15 /* seconds */

/* Row items, in select order. */
enum T_alert_col : int {
    // These index both the raw row and the typed vector, so their order has to stay that of
    // alert_columns; a column added in one place only would shift the values behind it.
    AC_ID, AC_NAME, AC_TTYPE, AC_TSPEC, AC_TAMOUNT, AC_TDID, AC_TGID, AC_INTERVAL,
    AC_OPER1, AC_OPER2, AC_NUM1, AC_NUM2, AC_LTT, AC_ENABLED, AC_ACTIVE, AC_COUNTER,
    AC_TRIGGERED, AC_VERSION, AC_DELETED, AC_STRING,
};

/* The selected columns; the trigger time arrives as a Unix time. */
static const struct {
    const char* name;
    T_valtype type;
    uint16_t flags;
} alert_columns[ALERT_COLS] = {
    {"id", TVT_NUM, 0},
    {"name", TVT_STR, 0},
    {"target_type", TVT_NUM, 0},
    {"target_spec", TVT_NUM, 0},
    {"target_amount", TVT_NUM, 0},
    {"target_device_id", TVT_NUM, 0},
    {"target_mongrp_id", TVT_NUM, 0},
    {"evaluate_interval", TVT_NUM, 0},
    {"oper_first", TVT_NUM, 0},
    {"oper_second", TVT_NUM, 0},
    {"num_first", TVT_FLO, 0},
    {"num_second", TVT_FLO, 0},
    {"last_trigger_time", TVT_LONG, VFLAG_UNIXTIME},
    {"enabled", TVT_NUM, 0},
    {"active", TVT_NUM, 0},
    {"counter", TVT_NUM, 0},
    {"triggered", TVT_NUM, 0},
    {"version", TVT_NUM, 0},
    {"deleted", TVT_NUM, 0},
    {"string_first", TVT_STR, 0},
};

// The same template serves twice: buildsql takes the column names from it, buildvalues the types
// for the row's texts. KEY_NONE goes with a column named by altname.
static void alert_template(T_linked_data* cols) {
    for (int c = 0; c < ALERT_COLS; c++) {
        cols[c] = T_linked_data{};
        cols[c].key = KEY_NONE;
        cols[c].altname = alert_columns[c].name;
        cols[c].value.type = alert_columns[c].type;
        cols[c].value.flags = alert_columns[c].flags;
    }
}

/* A text column into an owned text: applied when the column has text and
 * the record has none or another; 1 when applied. */
static int take_text(char** field, const char* column) {
    // A NULL column leaves the present text in place, so a text once set is replaced but never
    // cleared here.
    if (column == nullptr || (*field != nullptr && strcmp(*field, column) == 0))
        return 0;
    quvlib_free(*field, &alertconf_source);
    *field = quvlib_strdup(column, &alertconf_source);
    return 1;
}

// Merges a row into a record under its lock. Returns the number of changes, QRV_EFINAL when the
// row is marked deleted, or QRV_EINVAL for a bad index or a short vector. Type, specification,
// operator and interval values that fail their check are passed over: the old value stays and no
// change is counted.
int alert_read(int alert_index, const T_linked_data* d, int data_counter) {
    if (d == nullptr || data_counter < ALERT_COLS || alert_index < 0 ||
        alert_index >= alert_elems.load(std::memory_order_acquire))
        return QRV_EINVAL;
    T_alert* a = &alerts[alert_index];
    pthread_mutex_lock(&a->lock);
    // A dbid of 0 marks a record that has never been read. It must be noted before the id is
    // stored just below, as the stored state is restored only on the first read.
    const bool first = a->dbid == 0;
    int changes = 0;
    auto num = [&](int c) { return d[c].value.num; };

    if (first) {
        // Atomic because alert_find compares ids without taking the record's lock.
        std::atomic_ref<int>(a->dbid).store(num(AC_ID), std::memory_order_relaxed);
        changes++;
    }
    changes += take_text(&a->name, d[AC_NAME].value.str);
    if (num(AC_TTYPE) != a->target_type && valid_target_type(num(AC_TTYPE))) {
        a->target_type = (T_AL_TARGETS)num(AC_TTYPE);
        changes++;
    }
    if (num(AC_TSPEC) != a->target_spec && valid_target_spec(num(AC_TSPEC))) {
        a->target_spec = (T_AL_SPECS)num(AC_TSPEC);
        changes++;
    }
    // Narrowed in the same way for the comparison and the store; otherwise a value that does not
    // fit would count as a change at every read.
    if ((int16_t)num(AC_TAMOUNT) != a->target_amount) {
        a->target_amount = (int16_t)num(AC_TAMOUNT);
        changes++;
    }
    if ((T_devid)num(AC_TDID) != a->target_did) {
        a->target_did = (T_devid)num(AC_TDID);
        changes++;
    }
    if ((uint16_t)num(AC_TGID) != a->target_gid) {
        a->target_gid = (uint16_t)num(AC_TGID);
        changes++;
    }
    if (num(AC_INTERVAL) != a->interval && num(AC_INTERVAL) >= ALERT_INTERVAL_MIN) {
        a->interval = num(AC_INTERVAL);
        changes++;
    }
    // Gives a new record a valid interval when its row has none. A row with 10 leaves a record at
    // 60 unchanged, but brings a new one from 0 to 15.
    if (a->interval < ALERT_INTERVAL_MIN)
        a->interval = ALERT_INTERVAL_MIN;
    if (num(AC_OPER1) != a->oper_first && valid_target_oper(num(AC_OPER1))) {
        a->oper_first = (T_OPER)num(AC_OPER1);
        changes++;
    }
    if (num(AC_OPER2) != a->oper_second && valid_target_oper(num(AC_OPER2))) {
        a->oper_second = (T_OPER)num(AC_OPER2);
        changes++;
    }
    if (d[AC_NUM1].value.real != a->num_first) {
        a->num_first = d[AC_NUM1].value.real;
        changes++;
    }
    if (d[AC_NUM2].value.real != a->num_second) {
        a->num_second = d[AC_NUM2].value.real;
        changes++;
    }
    // A deleted alert was disabled when its deletion was first seen, and later reads must not
    // enable it again.
    if (num(AC_ENABLED) != a->enabled && !a->deleted) {
        a->enabled = num(AC_ENABLED);
        changes++;
    }
    bool new_version = num(AC_VERSION) != a->version;
    if (new_version) {
        a->version = num(AC_VERSION);
        changes++;
    }
    bool row_deleted = num(AC_DELETED) != 0;
    bool newly_deleted = row_deleted && !a->deleted;
    if (newly_deleted)
        changes++;
    changes += take_text(&a->string, d[AC_STRING].value.str);

    // A new version starts its history afresh. This has to come before the first-read block below:
    // a first read usually sees a new version too, and in the other order the state just restored
    // would be wiped.
    if (new_version) {
        a->counter = 0;
        a->last_evaluation_time = 0;
        a->last_notification_time = 0;
        a->last_trigger_time = 0;
        quvlib_debug_area(0, QDA_ALERTS, QDL_INFO | QDL_NOTHROTTLE,
                          "New alert (%d) version (%d) read from DB.", a->dbid, a->version);
    }
    // Runs once per record, as nothing here sets deleted back to 0. It follows the copying of
    // enabled above, so the 0 wins over the row's value.
    if (newly_deleted) {
        std::atomic_ref<int>(a->deleted).store(1, std::memory_order_relaxed);
        a->enabled = 0;
        quvlib_debug_area(0, QDA_ALERTS, QDL_INFO | QDL_NOTHROTTLE, "Alert (%d) is now deleted.",
                          a->dbid);
    }
    /* The stored state is memory's own from the previous run: taking it back
     * at the first read keeps a restart from raising every alert anew, and a
     * raised one counts as notified at the start so that the once-a-day rule
     * holds across the restart. */
    if (first && !row_deleted) {
        a->counter = num(AC_COUNTER) > 0 ? num(AC_COUNTER) : 0;
        a->triggered = num(AC_TRIGGERED) != 0;
        a->last_trigger_time = (time_t)d[AC_LTT].value.lnum;
        if (a->triggered)
            a->last_notification_time = time(nullptr);
    }
    // A changed alert that was inactive becomes active again, and dbupdate marks that the database
    // has yet to learn of it. A deleted row does neither and asks for no evaluation.
    if (changes > 0 && !row_deleted) {
        if (!a->active) {
            a->active = 1;
            std::atomic_ref<int>(a->dbupdate).store(1, std::memory_order_relaxed);
        }
        alert_evaluate_now.store(1);
    }
    pthread_mutex_unlock(&a->lock);
    return row_deleted ? QRV_EFINAL : changes;
}

/* The record of database id id, or -1: the slot id - 1 when it holds it,
 * else the last record with that id. */
static int alert_find(int id) {
    int n = alert_elems.load(std::memory_order_acquire);
    // Ids below 1 are refused, since 0 would match records not read yet.
    if (id < 1)
        return -1;
    // The quick case: id 5 is looked for in slot 4 first. The scan below serves ids that do not
    // line up with their slots, for instance after gaps in the table's ids.
    if (id <= n && std::atomic_ref<int>(alerts[id - 1].dbid).load(std::memory_order_relaxed) == id)
        return id - 1;
    int found = -1;
    for (int i = 0; i < n; i++)
        if (std::atomic_ref<int>(alerts[i].dbid).load(std::memory_order_relaxed) == id)
            found = i;
    return found;
}

/* A new zeroed record with its lock and sets, counted once complete; -1
 * when the table is full. The caller holds alerts_table_lock. */
static int alert_append() {
    // Relaxed is enough here because the count is raised only under the table lock, which the
    // caller holds.
    int n = alert_elems.load(std::memory_order_relaxed);
    if (n >= ALERTS_MAX) {
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                          "Alert table full (%d records), new alert ignored.", n);
        return -1;
    }
    T_alert* a = &alerts[n];
    pthread_mutex_init(&a->lock, nullptr);
    a->triggered_devices = new T_device_presence;
    a->past_devices = new T_device_presence;
    // The release pairs with the acquire loads of alert_elems, so whoever sees the new count also
    // sees the lock and both sets. The row is read only afterwards, because alert_read refuses an
    // index that is not yet counted; until then dbid is 0.
    alert_elems.store(n + 1, std::memory_order_release);
    return n;
}

/* Turns the row into a vector and reads it into record idx. */
static void alert_take_row(char** row, const T_linked_data* cols, int idx, int id, bool is_new) {
    T_linked_data* v = buildvalues(&alertconf_source, row, cols, ALERT_COLS, 0, 1);
    if (v == nullptr) {
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to build datavector for alert id %d data from DB.", id);
        return;
    }
    int rv = alert_read(idx, v, ALERT_COLS);
    // QRV_EFINAL only reports a deleted row and is no failure.
    if (rv < 0 && rv != QRV_EFINAL)
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                          is_new ? "Unable to read new alert id %d" : "Unable to read updated alert id %d",
                          id);
    // The vector can go at once, as take_text made the record its own copies of the texts.
    ld_free(&alertconf_source, v, ALERT_COLS);
}

// With alertid 0 all rows are read, otherwise just that one. readnew allows new records, update
// allows refreshing known ones; a row whose case is not allowed is passed over. A row that cannot
// be read is logged but does not change the return value.
int update_alerts_config(MYSQL* db_conn, int alertid, int readnew, int update) {
    if (db_conn == nullptr)
        return QRV_EDBQ;
    pthread_mutex_lock(&alerts_table_lock);

    T_linked_data cols[ALERT_COLS];
    alert_template(cols);
    T_linked_data where{};
    where.key = KEY_NONE;
    where.altname = "id";
    where.value.type = TVT_NUM;
    where.value.num = alertid;
    char* sql = buildsql(db_conn, SC_SELECT, DT_ALERTS, cols, ALERT_COLS, 0, 0,
                         alertid ? &where : nullptr, alertid ? 1 : 0, nullptr, 0, nullptr, 0, 0,
                         nullptr, 0);
    MYSQL_RES* res = nullptr;
    // The order matters: a query is sent only if it could be built, and a result is fetched only
    // if the query succeeded. All three failures share the branch, so sql may be null in it.
    if (sql == nullptr || mysql_real_query(db_conn, sql, strlen(sql)) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr) {
        char* msg = nullptr;
        // Uses the query text, so sql is freed only after it.
        mysql_err(nullptr, db_conn, sql ? sql : "", &msg);
        quvlib_debug_area(0, 0, QDL_ERR | QDL_NOTHROTTLE, "%s: %s",
                          "Unable to get alert(s) from the alert DB table.", msg ? msg : "");
        quvlib_free(msg, nullptr);
        quvlib_free(sql, nullptr);
        pthread_mutex_unlock(&alerts_table_lock);
        return QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);

    // The count is known before the first fetch because mysql_store_result has brought in the
    // whole result.
    int rows = (int)mysql_num_rows(res);
    int rv = 0;
    // One id must give exactly one row; with none or several, nothing is read and the table stays
    // as it was.
    if (alertid != 0 && rows != 1) {
        quvlib_debug_area(0, 0, QDL_ERR | QDL_NOTHROTTLE,
                          "DB returned %d rows for alert ID %d but exactly 1 was expected.", rows,
                          alertid);
        rv = QRV_EINVDATA;
    } else if (rows == 0) {
        quvlib_debug_area(0, QDA_ALERTS, QDL_DEBUG, "0 alerts returned from DB");
    } else {
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            int id = row[AC_ID] ? atoi(row[AC_ID]) : 0;
            if (alertid != 0 && id != alertid)
                continue;
            int idx = alert_find(id);
            if (idx >= 0) {
                if (update)
                    alert_take_row(row, cols, idx, id, false);
            } else if (readnew && (idx = alert_append()) >= 0) {
                alert_take_row(row, cols, idx, id, true);
            }
        }
    }
    mysql_free_result(res);
    pthread_mutex_unlock(&alerts_table_lock);
    return rv;
}
