/* alerts.h -- the alert table: one record per row of alerts, in the order the
 * rows were first read. Records never move and are never removed; the table
 * admits one writer at a time (alerts_table_lock) and raises alert_elems only
 * once the new record is complete, so readers take the count once, without
 * a lock, and visit the records below it. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <atomic>
#include <ctime>

#include "linked_data.h"
#include "presence.h"

enum T_AL_TARGETS : int {
    AT_INVALID = 0,
    AT_DEVICE = 1,    /* one device, target_did */
    AT_DEVS_IN_G = 4, /* the devices of group target_gid, target_amount of them */
};

/* Comparison operators. */
enum T_OPER : int {
    OP_INVALID = 0,
    OP_EQ = 1,
    OP_NE = 2,
    OP_LT = 3,
    OP_LE = 4,
    OP_GT = 5,
    OP_GE = 6,
    OP_IR = 7, /* in interval */
    OP_II = 8, /* in inclusive interval */
    OP_OO = 9, /* out of the interval */
    OP_IDX = 10,
};

/* Compared quantities. */
enum T_AL_SPECS : int {
    SPEC_INVALID = 0,
    SPEC_SYNC_STAT = 1,
    SPEC_DATA_AGE = 2,
    SPEC_MISSED_CONTS = 3,
    SPEC_VOLTAGE = 4,
    SPEC_TEMP = 5,
    SPEC_FWVER = 6,
    SPEC_MEMAVAIL = 7,
    SPEC_PROCS = 8,
    SPEC_ROOTAVAIL = 9,
    SPEC_LOADAVG1 = 10,
    SPEC_LOADAVG5 = 11,
    SPEC_LOADAVG15 = 12,
    SPEC_REBOOTS = 13,
    SPEC_SIGSTR = 14,
    SPEC_SIGQUAL = 15,
    SPEC_CNUM1 = 16, /* .. SPEC_CNUM9 = 24: custom numbers */
    SPEC_CFLO1 = 25, /* .. SPEC_CFLO9 = 33: custom reals */
    SPEC_ASIM = 34,
    SPEC_CTXT1 = 35, /* .. SPEC_CTXT9 = 43: custom texts */
    SPEC_IDX = 44,
};

/* One alert; lock guards every field below and the two sets. */
struct T_alert {
    int dbid; /* alerts.id; 0 until first read */
    char* name;
    T_AL_TARGETS target_type;
    T_AL_SPECS target_spec;
    int16_t target_amount;
    T_devid target_did;
    uint16_t target_gid;
    int interval; /* seconds, at least 15 */
    T_OPER oper_first;
    T_OPER oper_second;
    double num_first, num_second;
    char* string;
    time_t last_trigger_time; /* 0 never */
    time_t last_notification_time;
    time_t last_evaluation_time;
    int enabled;
    int counter;
    int triggered;
    int version;
    int dbupdate; /* the run-time state waits to be written */
    int active;
    int deleted;
    T_device_presence* triggered_devices;
    T_device_presence* past_devices;
    pthread_mutex_t lock;
};

/* Room of the table; the records stay where they are for the whole run. */
#define ALERTS_MAX 4096

extern T_alert alerts[ALERTS_MAX];
extern std::atomic<int> alert_elems;
/* Serialises growth of the table; taken before any record's lock. */
extern pthread_mutex_t alerts_table_lock;

/* Set after a counted change of an alert that is not deleted; the main loop
 * evaluates the due alerts at its next cycle and clears it. */
extern std::atomic<uint16_t> alert_evaluate_now;

/* Texts of the operators (OP_IDX + 1 entries) and of the quantities
 * (SPEC_IDX entries) for alert descriptions. */
extern const char* const opstr[OP_IDX + 1];
extern const char* const specstr[SPEC_IDX];
/* Per quantity, the target types it may be watched with (a bit set). */
extern const int alert_allowed_combinations[SPEC_IDX];

/* 1 for AT_INVALID, AT_DEVICE and AT_DEVS_IN_G, else 0. */
int valid_target_type(int type);
/* 1 for 0..9, else 0. */
int valid_target_oper(int oper);
/* 1 for 0..43, else 0. */
int valid_target_spec(int spec);
/* Non-zero exactly for AT_DEVICE or AT_DEVS_IN_G with a quantity 1..43. */
int allowed_alert_type_spec(T_AL_TARGETS type, T_AL_SPECS spec);

/* Items of an alert row, in the order they are selected. */
#define ALERT_COLS 20

/* Reads every row of alerts (alertid 0) or the row of alertid: with update
 * refreshes the known records, with readnew appends records for unknown
 * rows. Holds alerts_table_lock throughout. 0; QRV_EDBQ without a connection
 * or when the query fails; QRV_EINVDATA when one id does not give one row. */
int update_alerts_config(MYSQL* db_conn, int alertid, int readnew, int update);
/* Copies one row (ALERT_COLS items) into the record at alert_index under its
 * lock. The first read of a record also takes the stored run-time state. The
 * number of counted changes; QRV_EFINAL for a row marked deleted; QRV_EINVAL
 * for fewer items or an index outside the table. */
int alert_read(int alert_index, const T_linked_data* alert_data, int data_counter);
/* Empties the history of the untriggered alert with that database id. 0;
 * QRV_ENOTREADY while it is triggered; QRV_ENOMATCH for no such record. */
int alert_clear(int alert_db_id);

/* Writes counter, triggered, active and last_trigger_time of the listed
 * alerts (ascending indexes) into their existing rows in one statement,
 * locking them in list order; a row the user interface removed is not made
 * again. Clears their dbupdate on success. 0; QRV_EDBQ (logged, marks kept). */
int alert_sync(MYSQL* db_conn, int* alert_indexes, int elems);
