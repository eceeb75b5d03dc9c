/* tabletime.h -- whether a table changed: the newest last_update of its rows,
 * and with it the row count, which also sees rows deleted. */
#pragma once

#include <mysql.h>

#include <ctime>

#include "sqltables.h"

/* The newest last_update of table, in Unix seconds; 0 without a connection,
 * for an empty table, and after a failed query (logged). */
time_t get_table_last_update_time(MYSQL* db_conn, T_sqltable table);

/* As above in the same query, and *rows = the table's row count (-1 when the
 * query could not be run). A deletion lowers the count without raising the
 * time. */
time_t get_table_update_mark(MYSQL* db_conn, T_sqltable table, long* rows);
