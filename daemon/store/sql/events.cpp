/* events.cpp -- writing event rows into log_events, all rows of one call in
 * one statement. */
#include "events.h"

#include <cstring>

#include "dberr.h"
#include "sqlbuild.h"
#include "utf8.h"

// Turns an event code and up to three parallel arrays into rows and inserts them with one
// statement. save_event and save_event_data only wrap their arguments as arrays of no or one
// element for save_m_events, which does the work. It checks the counts, then for each row cleans
// the message, fills the column description and renders it as a value tuple, and finally joins the
// tuples into the statement. The description and the message buffer are reused for each row, so a
// row must be rendered before the next one is filled.
#define EVENT_MSG_BYTES (EVENT_MSG_CHARS * 4) /* UTF-8 takes at most 4 bytes a character */

/* The column set, in statement order; values are filled per row. */
static const char* const event_columns[4] = {
    "evtype",   /* the event code */
    "value",    /* first number */
    "extra_id", /* second number */
    "msg",      /* text of at most EVENT_MSG_CHARS characters */
};

/* The first EVENT_MSG_CHARS characters of msg into out (EVENT_MSG_BYTES + 1
 * bytes), each byte that is not part of well-formed UTF-8 replaced by U+FFFD:
 * the server refuses a bad sequence, and with it every row of the statement.
 * The cut counts characters after the replacement, so it never splits one. */
static void event_msg_cut(const char* msg, char* out) {
    utf8_clean(msg, out, EVENT_MSG_CHARS, EVENT_MSG_BYTES);
}

// The order must match event_columns. The row borrows msg and does not copy it, so the buffer has
// to stay unchanged until the row has been rendered.
static void event_row(T_linked_data* row, T_eventtypes event, int value, int val2,
                      const char* msg) {
    memset(row, 0, 4 * sizeof(*row));
    for (int c = 0; c < 4; c++) {
        row[c].key = KEY_NONE;
        row[c].altname = event_columns[c];
        row[c].value.type = TVT_NUM;
    }
    row[0].value.num = event;
    row[1].value.num = value;
    row[2].value.num = val2;
    row[3].value.type = TVT_STR;
    row[3].value.str = (char*)msg;
    row[3].value.flags = VFLAG_STATIC;
}

// A count of 0 gives the column 0 or an empty text in each row, 1 repeats the single element, and
// a larger count supplies one element per row. Returns the number of rows written or a QRV_ code.
int save_m_events(MYSQL* db_conn, T_eventtypes event, int value_counter, int value2_counter,
                  int msg_counter, const int* values, const int* val2s, const char* const* msgs) {
    if (!db_conn) {
        quvlib_debug_area(0, QDA_DBGSYS | QDA_ALERTS, QDL_ERR,
                          "%s called with invalid DB connection.", "save_m_events");
        return QRV_EINVAL;
    }
    int counters[3] = {value_counter, value2_counter, msg_counter};
    const void* arrays[3] = {values, val2s, msgs};
    int rows = 1;
    for (int c = 0; c < 3; c++) {
        // Counts above 1 must agree: 3/1/0 passes with 3 rows, while 3/2/0 fails at the second
        // count because rows is already 3. A positive count without its array is refused too.
        if (counters[c] < 0 || (counters[c] > 0 && !arrays[c]) ||
            (counters[c] > 1 && rows > 1 && counters[c] != rows)) {
            quvlib_debug_area(0, QDA_ALERTS, QDL_WARN,
                              "Inconsistent event counters %d/%d/%d for event %d, nothing written.",
                              value_counter, value2_counter, msg_counter, (int)event);
            return QRV_EINVAL;
        }
        if (counters[c] > 1)
            rows = counters[c];
    }

    int result;
    // Set before the first goto, because the clean-up at done frees it on every path, including
    // those where no statement was built.
    char* sql = nullptr;
    char** tuples = (char**)quvlib_alloc(rows * sizeof(char*), nullptr);
    T_linked_data* vals = (T_linked_data*)quvlib_alloc(rows * sizeof(T_linked_data), nullptr);
    T_linked_data row[4];
    char cut[EVENT_MSG_BYTES + 1];
    for (int i = 0; i < rows; i++) {
        int v = value_counter ? values[value_counter > 1 ? i : 0] : 0;
        int v2 = value2_counter ? val2s[value2_counter > 1 ? i : 0] : 0;
        const char* msg = msg_counter ? msgs[msg_counter > 1 ? i : 0] : nullptr;
        if (!msg)
            msg = "";
        event_msg_cut(msg, cut);
        event_row(row, event, v, v2, cut);
        // One tuple that cannot be rendered abandons the whole call, so no row is sent.
        if (!(tuples[i] = prep_sqllist(db_conn, QCF_LIST_VALS, row, 4, 1, 0, US_AUTO, STAR_NONE))) {
            result = QRV_EFAIL;
            goto nostatement;
        }
        // vals only points at the text owned by tuples; the strings are therefore freed once,
        // through tuples, and must last until buildsql has run.
        vals[i].key = KEY_NONE;
        vals[i].value.type = TVT_STR;
        vals[i].value.str = tuples[i];
        vals[i].value.flags = VFLAG_STATIC;
        quvlib_debug_area(0, QDA_ALERTS, QDL_DEBUG, "Event %d / %d / %d / %s prepped for DB push.",
                          (int)event, v, v2, cut);
    }
    quvlib_debug_area(0, QDA_ALERTS, QDL_INFO,
                      "Saving Tavikwatch event %d into the database (# of events: %d).", (int)event,
                      rows);
    // With all three counts 0 there is still one row: the event code, two zeros and an empty text,
    // passed as plain values instead of prepared tuples.
    if (value_counter || value2_counter || msg_counter) {
        sql = buildsql(db_conn, SC_INSERT_PREPVALS, DT_EVENTS, row, 4, 0, 0, nullptr, 0, nullptr, 0,
                       vals, rows, 0, nullptr, 0);
    } else {
        event_row(row, event, 0, 0, "");
        sql = buildsql(db_conn, SC_INSERT_ONEVALS, DT_EVENTS, row, 4, 1, 0, nullptr, 0, nullptr, 0,
                       nullptr, 0, 0, nullptr, 0);
    }
    if (!sql) {
        result = QRV_EFAIL;
        goto nostatement;
    }
    // A failed query does not go through nostatement, as a statement did exist; mysql_err logs it
    // with the server's error.
    if (mysql_real_query(db_conn, sql, strlen(sql)) != 0) {
        quvlib_debug_area(0, QDA_ALERTS | QDA_DBQ, QDL_ERR, "Unable to push event(s) into the DB");
        mysql_err(nullptr, db_conn, sql, nullptr);
        result = QRV_EDBQ;
    } else {
        quvlib_debug_area(0, QDA_ALERTS, QDL_DEBUG, "Total # of events pushed into DB: %d", rows);
        result = rows;
    }
    goto done;

// Falls through into done, so failures before the query share the clean-up with the normal path.
nostatement:
    quvlib_debug_area(0, QDA_ALERTS | QDA_DBQ, QDL_WARN, "Unable to build SQL to insert event.");
done:
    quvlib_free(sql, nullptr);
    for (int i = 0; i < rows; i++)
        quvlib_free(tuples[i], nullptr);
    quvlib_free(tuples, nullptr);
    quvlib_free(vals, nullptr);
    return result;
}

int save_event(MYSQL* db_conn, T_eventtypes event) {
    return save_m_events(db_conn, event, 0, 0, 0, nullptr, nullptr, nullptr);
}

// The addresses of the parameters serve as one-element arrays, which is enough because they are
// used only during the call. A null msg becomes a count of 0 and is stored as an empty text.
int save_event_data(MYSQL* db_conn, T_eventtypes event, int value, int val2, const char* msg) {
    return save_m_events(db_conn, event, 1, 1, msg ? 1 : 0, &value, &val2, msg ? &msg : nullptr);
}
