/* events.h -- the event log: rows of log_events naming an event code, up to
 * two numbers and a short text. Codes 1..51 are the daemon's, 101 on the
 * user interface's (read back by the user-event intake). */
#pragma once

#include <mysql.h>

#include "qrv.h"

enum T_eventtypes : int {
    EVENT_START = 1,      /* start-up succeeded */
    EVENT_CRIT = 2,       /* not written */
    EVENT_SHUT = 3,       /* shutdown */
    EVENT_NEWDEV = 4,     /* device registered: number, -, id string */
    EVENT_NEWFW = 5,      /* firmware found: OS type, -, version */
    EVENT_ALERT = 6,      /* alert state: alert id, 1 raised / 0 cleared */
    EVENT_NOTICE = 7,     /* sanity repair: fixes expected, fixes made, text */
    EVENT_UPGRUN = 9,     /* not written */
    EVENT_SYNC = 10,      /* not written */
    EVENT_APROFUPD = 11,  /* not written */
    EVENT_TUNUPD = 12,    /* tunnel state: slot + 1, device, description */
    EVENT_FWDELAUTO = 13, /* not written */
    EVENT_DEVDEL = 14,    /* device deleted: number, clones invalidated, text */
    EVENT_DAEMON1 = 51,   /* not written */
    EVENT_LOGIN = 101,
    EVENT_UICRIT = 102,
    EVENT_RESTART = 103,
    EVENT_DEVCONF = 104,
    EVENT_FWREQ = 105,
    EVENT_ALERTCONF = 106, /* an alert's configuration changed: alert id */
    EVENT_UINOTICE = 107,
    EVENT_UPGREQ = 109,
    EVENT_UISYNC = 110,
    EVENT_PROFUUPD = 111, /* a configuration profile changed: profile id */
    EVENT_TUNREQ = 112,   /* a tunnel request: slot + 1 */
    EVENT_FWDELUSER = 113,
    EVENT_FWFUPLOAD = 114,
    EVENT_MGRPCONF = 151,
    EVENT_CGRPCONF = 152,
};

#define EVENT_MSG_CHARS 64 /* longer texts are cut to this many characters */

/* Rows of one event code in one statement. Per column a counter says how its
 * array is read: 0 the default (0 or '') and the array is not read, 1 every
 * row takes element 0, N > 1 row i takes element i; the row count is the
 * counter above 1, else 1. Result: the number of rows written; QRV_EINVAL for
 * no connection or inconsistent counters (nothing written), QRV_EFAIL when
 * no statement could be built, QRV_EDBQ when it failed. */
int save_m_events(MYSQL* db_conn, T_eventtypes event, int value_counter, int value2_counter,
                  int msg_counter, const int* values, const int* val2s, const char* const* msgs);
/* One row without numbers or text. */
int save_event(MYSQL* db_conn, T_eventtypes event);
/* One row with both numbers and, when msg is not NULL, the text. */
int save_event_data(MYSQL* db_conn, T_eventtypes event, int value, int val2, const char* msg);
