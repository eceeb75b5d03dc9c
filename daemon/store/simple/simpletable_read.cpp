/* simpletable_read.cpp -- the direction from the database of simple-table
 * synchronisation: the change test, the SELECT of the rows not yet in memory
 * (or one row, or all), the id checks, one handler per table for each row,
 * and the synced count of the rows taken. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dberr.h"
#include "simpletable_sync.h"
#include "sqlbuild.h"
#include "tabletime.h"

// Pulls the rows of one registry table out of MySQL into memory. simpletable_read picks the row
// handler for the table, may skip the query when the table has not changed, and otherwise runs a
// SELECT sorted by id. Each row with an id passes check_id, is turned into typed values and goes
// to the handler, which answers taken, passed or stop. T_st_read carries the connection, the
// element count from before the read, the result of a stop and the message slot through these
// steps. The synced count moves only when the loop ended without an error.
uint16_t aprof_initialized = 0;

// The new text is formatted before the old one is freed, so an argument may still point into *msg.
// *msg must be null or a heap text on entry; anything past 511 characters is cut.
void simpletable_msg(char** msg, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    quvlib_free(*msg, nullptr);
    *msg = quvlib_strdup(text, nullptr);
}

// The number comes from dbstr alone; varval supplies only the type and the flags. A non-numeric
// type gives 0, and so does NULL, which is logged unless VFLAG_ZERO_IS_NULL is set.
int db_read_int(T_var_value varval, const char* keystr, const char* extstr, const char* dbstr) {
    if (varval.type != TVT_NUM)
        return 0;
    if (dbstr == nullptr) {
        if (!(varval.flags & VFLAG_ZERO_IS_NULL))
            quvlib_debug_area(0, QDA_DBQ, QDL_WARN,
                              "DB value for %s (%s) is not allowed to be NULL but it is. Using 0.",
                              keystr ? keystr : "", extstr ? extstr : "");
        return 0;
    }
    return (int)strtol(dbstr, nullptr, 10);
}

/* One handler per readable table; NULL: the table cannot be read. */
static T_st_rowhandler handler_of(T_sqltable table) {
    switch (table) {
    case DT_FWFNAMES:
    case DT_MODELS:
        return simpletable_read_strint;
    case DT_CONF_GROUPS:
        return simpletable_read_group;
    case DT_CONF_KEYS:
        return simpletable_read_key;
    case DT_CONF_PROFILES:
        return simpletable_read_profile;
    case DT_AGENT_VERSIONS:
        return simpletable_read_agentver;
    case DT_UMS:
        return simpletable_read_umod;
    case DT_APROF:
        return simpletable_read_aprof;
    case DT_SIM_CARDS:
        return simpletable_read_simcard;
    case DT_CUSTOM_SCRIPTS:
        return simpletable_read_custscript;
    default:
        return nullptr;
    }
}

/* Tables whose element index is derived from the row id: a row must land on
 * exactly the next index, or every later element would sit on another
 * row's id and overwrite it when written back. */
static bool id_is_index(T_sqltable table) {
    return table == DT_FWFNAMES || table == DT_MODELS || table == DT_AGENT_VERSIONS;
}

/* The id checks of one row; false stops the read (*msg set). */
static bool check_id(T_st_read* r, int update, int specific, bool first, int id, int lastid) {
    T_sql_simpletable* row = r->row;
    const char* name = G_dbtbl[row->tablename];
    bool noholes = row->dbsync_flags & DBSF_NOHOLES;
    // Built on the count from before the read, so it stays put while rows are appended: with 12
    // elements, 2 of them memory-only, the first new id should be 11.
    int expected = r->my_table_elems - row->memonly_elems + 1;
    // This test and the two after it only log; the read goes on.
    if (update && first && row->minimal_unsynced_index != 0 && row->minimal_unsynced_index != id)
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Table %s - received %d as first ID when updating while expecting %d.",
                          name, id, (int)row->minimal_unsynced_index);
    if (noholes && !update && !specific && first && id != expected)
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Table %s - received %d as first ID when syncing new items from DB "
                          "while %d was expected.",
                          name, id, expected);
    if (!specific && !first && noholes && id != lastid + 1)
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Table %s - hole detected but table does not allow holes! Last ID was: "
                          "%d, actual id is: %d",
                          name, lastid, id);
    if (id_is_index(row->tablename) && !specific) {
        // Takes the live count, unlike expected, and so relies on the handler having appended the
        // previous row: once row 11 has raised 12 elements to 13, with 2 memory-only, id 12 must
        // follow.
        int next = simpletable_elems(row->tablename) - row->memonly_elems + 1;
        if (id != next) {
            simpletable_msg(r->msg,
                            "Table %s - row %d is not the next element (%d) in memory, read "
                            "stopped.",
                            name, id, next);
            return false;
        }
    }
    return true;
}

/* SELECT of every column, ordered by id, with the condition of the mode. */
static char* read_statement(MYSQL* db, T_st_read* r, int update, int specific, int extra_data) {
    T_sql_simpletable* row = r->row;
    T_linked_data where = row->cols[0];
    T_sql_relation rel = SQLREL_EQ;
    int where_elems = 1;
    if (specific) {
        where.value.num = extra_data;
    } else if (update) {
        where_elems = 0;
    } else {
        where.value.num = r->my_table_elems - row->memonly_elems;
        rel = SQLREL_GT;
    }
    where.value.flags = 0;
    // check_id compares each id with the one before, so the rows must arrive in ascending order.
    T_linked_data order = row->cols[0];
    return buildsql(db, SC_SELECT, row->tablename, row->cols, row->cols_elems, 0, 0,
                    where_elems ? &where : nullptr, where_elems, &rel, 0, nullptr, 0, 0, &order, 0);
}

int simpletable_read(void* stack_top, MYSQL* db, T_sql_simpletable* row, int update, int specific,
                     int extra_data, char** msg) {
    T_sqltable table = row->tablename;
    T_st_rowhandler handler = handler_of(table);
    if (handler == nullptr) {
        simpletable_msg(msg, "Unsupported SQL simple table in fromdb sync: %s", G_dbtbl[table]);
        return QRV_ENOTIMPLEMENTED;
    }
    if (row->dbsync_flags & DBSF_TBLUPDC) {
        // A time of 0 never counts as unchanged, so the read then goes ahead.
        time_t t = get_table_last_update_time(db, table);
        if (t != 0 && t < row->last_read)
            return 0;
    }
    T_st_read r = {stack_top, db, row, simpletable_elems(table), 0, msg};
    char* sql = read_statement(db, &r, update, specific, extra_data);
    // One second back, because table times have whole seconds: a read at 1000 stores 999, so a
    // change later in second 1000 still fails the test t < last_read and is fetched next time.
    row->last_read = time(nullptr) - 1;
    if (sql != nullptr)
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "stq: %s", sql);
    MYSQL_RES* res = nullptr;
    // Storing the whole result on the client is what makes the row count below available before
    // the first fetch.
    if (sql == nullptr || mysql_query(db, sql) != 0 || (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to get data for %s table from DB.", G_dbtbl[table]);
        mysql_err(nullptr, db, sql, msg);
        quvlib_free(sql, nullptr);
        return QRV_EDBQ;
    }
    int rows = (int)mysql_num_rows(res);
    int pulled = 0, lastid = -1, rv = 0;
    bool first = true;
    while (MYSQL_ROW raw = mysql_fetch_row(res)) {
        // The row is skipped before first and lastid change, so the next row is checked as if this
        // one had not come.
        if (raw[0] == nullptr) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Received invalid ID from DB.");
            continue;
        }
        int id = (int)strtol(raw[0], nullptr, 10);
        if (!check_id(&r, update, specific, first, id, lastid)) {
            rv = QRV_EINVDATA;
            break;
        }
        first = false;
        lastid = id;
        T_linked_data* v = buildvalues(nullptr, raw, row->cols, row->cols_elems, 0, 0);
        T_st_rowfate fate = v ? handler(&r, raw, v) : STR_PASSED;
        // v is gone after this call, so a handler must not keep a pointer to it.
        ld_free(nullptr, v, row->cols_elems);
        if (fate == STR_STOP) {
            rv = r.result;
            break;
        }
        pulled += fate == STR_TAKEN;
    }
    if (rv == 0) {
        // Passed rows and rows without an id make the difference: 5 rows with one passed give 4
        // pulled.
        if (rows != pulled)
            quvlib_debug_area(0, QDA_DBQ, QDL_WARN,
                              "Expected to read %d entries for %s from DB, but pulled only %d.",
                              rows, G_dbtbl[table], pulled);
        // The last argument follows the lock: simpletable_sync holds the row lock during the read
        // except for the profiles.
        if (pulled > 0)
            simpletable_elems_dbsynced_inc("simpletable_sync", "read", table, pulled,
                                           table != DT_CONF_PROFILES);
        // Set after the loop, so the first complete read takes all its rows, and even an empty one
        // closes the table to later reads.
        if (table == DT_APROF)
            aprof_initialized = 1;
    }
    quvlib_free(sql, nullptr);
    mysql_free_result(res);
    return rv;
}
