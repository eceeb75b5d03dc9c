/* alerts.cpp -- the alert table, the rules of targets, operators and
 * quantities, the write-back of the alerts' run-time state and the clearing
 * of an alert's history. */
#include "alerts.h"

#include <cstdio>
#include <string>

#include "dberr.h"
#include "sqltables.h"

// Holds the alerts in a fixed table whose first alert_elems slots are searched and evaluated,
// along with the texts and rules indexed by operator and quantity. Changes of run-time state set
// dbupdate under the alert's lock; alert_sync writes such records to the database in one statement
// and resets the mark only on success. alert_clear empties the history in memory and relies on
// that same mark to get the zeroed counter stored.
T_alert alerts[ALERTS_MAX];
std::atomic<int> alert_elems{0};
pthread_mutex_t alerts_table_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint16_t> alert_evaluate_now{0};

/* By T_OPER. */
const char* const opstr[OP_IDX + 1] = {
    "",                      /* OP_INVALID */
    "=",                     /* OP_EQ */
    "!=",                    /* OP_NE */
    "<",                     /* OP_LT */
    "<=",                    /* OP_LE */
    ">",                     /* OP_GT */
    ">=",                    /* OP_GE */
    "in interval",           /* OP_IR */
    "in inclusive interval", /* OP_II */
    "out of",                /* OP_OO */
    "",                      /* OP_IDX */
};

/* By T_AL_SPECS; every quantity has a text, so no description reads past it. */
const char* const specstr[SPEC_IDX] = {
    "",                       /* SPEC_INVALID */
    "SYNC status",            /* SPEC_SYNC_STAT */
    "Data age",               /* SPEC_DATA_AGE */
    "Missed contacts",        /* SPEC_MISSED_CONTS */
    "Input Voltage",          /* SPEC_VOLTAGE */
    "Device Temperature",     /* SPEC_TEMP */
    "FW version",             /* SPEC_FWVER */
    "Allocable memory",       /* SPEC_MEMAVAIL */
    "# of running processes", /* SPEC_PROCS */
    "Root FS free space",     /* SPEC_ROOTAVAIL */
    "AVG load 1 minute",      /* SPEC_LOADAVG1 */
    "AVG load 5 minutes",     /* SPEC_LOADAVG5 */
    "AVG load 15 minutes",    /* SPEC_LOADAVG15 */
    "New reboots",            /* SPEC_REBOOTS */
    "",                       /* SPEC_SIGSTR */
    "Signal quality",         /* SPEC_SIGQUAL */
    "Custom number 1",        /* SPEC_CNUM1 */
    "Custom number 2",
    "Custom number 3",
    "Custom number 4",
    "Custom number 5",
    "Custom number 6",
    "Custom number 7",
    "Custom number 8",
    "Custom number 9",        /* SPEC_CNUM9 */
    "Custom real 1",          /* SPEC_CFLO1 */
    "Custom real 2",
    "Custom real 3",
    "Custom real 4",
    "Custom real 5",
    "Custom real 6",
    "Custom real 7",
    "Custom real 8",
    "Custom real 9",          /* SPEC_CFLO9 */
    "Active SIM",             /* SPEC_ASIM */
    "Custom text 1",          /* SPEC_CTXT1 */
    "Custom text 2",
    "Custom text 3",
    "Custom text 4",
    "Custom text 5",
    "Custom text 6",
    "Custom text 7",
    "Custom text 8",
    "Custom text 9",          /* SPEC_CTXT9 */
};

// Target types are combined as bits, so an entry of the table below is a mask of the types a
// quantity accepts.
#define AT_BOTH (AT_DEVICE | AT_DEVS_IN_G)

/* By T_AL_SPECS: every real quantity may watch one device or a group. */
const int alert_allowed_combinations[SPEC_IDX] = {
    0, /* SPEC_INVALID */
    AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH,
    AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH,
    AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH,
    AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH, AT_BOTH,
    AT_BOTH, AT_BOTH, AT_BOTH, /* 1..43 */
};

// AT_INVALID passes as a known value, so a caller that needs a real target has to test for it
// separately, as alert_evaluate does.
int valid_target_type(int type) {
    return type == AT_INVALID || type == AT_DEVICE || type == AT_DEVS_IN_G;
}

// OP_IDX is refused although opstr has an entry for it.
int valid_target_oper(int oper) {
    return oper >= OP_INVALID && oper < OP_IDX;
}

int valid_target_spec(int spec) {
    return spec >= SPEC_INVALID && spec < SPEC_IDX;
}

int allowed_alert_type_spec(T_AL_TARGETS type, T_AL_SPECS spec) {
    // Must come before the lookup, because spec is used as an array index.
    if (!valid_target_type(type) || !valid_target_spec(spec))
        return 0;
    // The result is the matching bit, not necessarily 1, so test it for nonzero. SPEC_INVALID has
    // an empty mask and gives 0 for every type.
    return alert_allowed_combinations[spec] & type;
}

int alert_sync(MYSQL* db_conn, int* alert_indexes, int elems) {
    if (alert_indexes == nullptr || elems <= 0)
        return 0;
    // The locks are taken in list order and held until the marks are reset, so a change by
    // alert_trigger cannot fall between building the text and the reset and lose its mark. The
    // list must not name an alert twice, and concurrent callers need a common order, or they could
    // block each other.
    for (int i = 0; i < elems; i++)
        pthread_mutex_lock(&alerts[alert_indexes[i]].lock);

    /* Existing rows only: a row the user interface removed stays removed.
     * Every value is a number of the record, so the text needs no escaping. */
    std::string sql = "UPDATE ";
    sql += G_dbtbl[DT_ALERTS];
    sql += " AS a JOIN (";
    // The longest row is the first form: 62 characters of fixed text, four numbers of up to 11 and
    // a time expression of up to 35, together 141.
    char row[200];
    for (int i = 0; i < elems; i++) {
        const T_alert* a = &alerts[alert_indexes[i]];
        char when[40] = "NULL";
        // A zero time means never raised and is stored as NULL.
        if (a->last_trigger_time != 0)
            snprintf(when, sizeof when, "FROM_UNIXTIME(%lld)", (long long)a->last_trigger_time);
        // A UNION takes its column names from the first SELECT, so only that one has them: "SELECT
        // 7 AS id, ..." is followed by " UNION ALL SELECT 9, ...".
        if (i == 0)
            snprintf(row, sizeof row,
                     "SELECT %d AS id, %d AS counter, %d AS triggered, %d AS active, %s AS ltt",
                     a->dbid, a->counter, a->triggered, a->active, when);
        else
            snprintf(row, sizeof row, " UNION ALL SELECT %d, %d, %d, %d, %s", a->dbid, a->counter,
                     a->triggered, a->active, when);
        sql += row;
    }
    sql += ") AS v ON a.id = v.id SET a.counter = v.counter, a.triggered = v.triggered, "
           "a.active = v.active, a.last_trigger_time = v.ltt";

    int rv = 0;
    // On failure, a null connection included, every dbupdate stays set, so a later call can write
    // the same records again.
    if (db_conn == nullptr || mysql_real_query(db_conn, sql.c_str(), sql.size()) != 0) {
        quvlib_debug_area(0, QDA_ALERTS | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to update alerts data in DB, SQL error follows.");
        mysql_err(nullptr, db_conn, sql.c_str(), nullptr);
        rv = QRV_EDBQ;
    } else {
        for (int i = 0; i < elems; i++)
            std::atomic_ref<int>(alerts[alert_indexes[i]].dbupdate)
                .store(0, std::memory_order_relaxed);
    }
    for (int i = elems - 1; i >= 0; i--)
        pthread_mutex_unlock(&alerts[alert_indexes[i]].lock);
    return rv;
}

int alert_clear(int alert_db_id) {
    int n = alert_elems.load(std::memory_order_acquire);
    T_alert* a = nullptr;
    // The search holds no alert lock, hence the atomic read of dbid; it stops at the first match.
    for (int i = 0; i < n && a == nullptr; i++)
        if (std::atomic_ref<int>(alerts[i].dbid).load(std::memory_order_relaxed) == alert_db_id)
            a = &alerts[i];
    if (a == nullptr)
        return QRV_ENOMATCH;
    pthread_mutex_lock(&a->lock);
    // Tested under the lock, since an evaluation may change it. A raised alert is refused, as
    // emptying its sets would leave it raised with no device to show for it.
    if (a->triggered) {
        pthread_mutex_unlock(&a->lock);
        return QRV_ENOTREADY;
    }
    a->counter = 0;
    // This set can hold devices although the alert is not raised: two matching devices with a
    // target_amount of 3. Those that still match are found again as fresh by the next group
    // evaluation.
    a->triggered_devices->clear();
    a->past_devices->clear();
    std::atomic_ref<int>(a->dbupdate).store(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&a->lock);
    return 0;
}
