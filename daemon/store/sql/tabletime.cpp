/* tabletime.cpp -- the last change of a table, read from its last_update
 * column. */
#include "tabletime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dberr.h"
#include "log.h"

/* rows NULL: the time alone. Table names come from the fixed table list. */
static time_t update_query(MYSQL* db_conn, T_sqltable table, long* rows) {
    // Set before any early return, so a caller can tell a failed query (-1) from an empty table
    // (0).
    if (rows)
        *rows = -1;
    // table indexes G_dbtbl below, so both bounds are excluded before it is used.
    if (!db_conn || table <= DT_NONE || table >= DT_COUNT)
        return 0;
    char sql[512];
    snprintf(sql, sizeof sql,
             rows ? "SELECT UNIX_TIMESTAMP(MAX(%s)), COUNT(*) FROM %s"
                  : "SELECT UNIX_TIMESTAMP(MAX(%s)) FROM %s",
             "last_update", G_dbtbl[table]);
    MYSQL_RES* res = nullptr;
    // Storing the whole result on the client leaves the connection free for the next statement. A
    // SELECT without a result set counts as a failure too.
    if (mysql_real_query(db_conn, sql, strlen(sql)) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to get last_update on table %s from DB.", G_dbtbl[table]);
        mysql_err(nullptr, db_conn, sql, nullptr);
        return 0;
    }
    time_t t = 0;
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row) {
        // MAX over no rows is NULL, which leaves t at 0, while COUNT(*) still delivers 0.
        if (row[0])
            t = (time_t)strtoll(row[0], nullptr, 10);
        if (rows && row[1])
            *rows = strtol(row[1], nullptr, 10);
    }
    // The row's texts belong to res, so both are converted before it is freed.
    mysql_free_result(res);
    return t;
}

time_t get_table_last_update_time(MYSQL* db_conn, T_sqltable table) {
    return update_query(db_conn, table, nullptr);
}

time_t get_table_update_mark(MYSQL* db_conn, T_sqltable table, long* rows) {
    return update_query(db_conn, table, rows);
}
