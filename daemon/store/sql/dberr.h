/* dberr.h -- database error reports, and statements made fit for the log:
 * string literals are hidden in statements that name a secret column. */
#pragma once

#include <mysql.h>

#include "mem.h"

/* Formats the connection's last error with the query ("No query string
 * provided." without one). With retmsg the text replaces *retmsg (the old one
 * is freed; the caller frees the new one), else it is logged. Without a
 * connection logs "No DB connection.", leaves retmsg alone and returns
 * QRV_EINVAL; else 0. */
int mysql_err(T_memcaller_source* caller, MYSQL* db_conn, const char* query, char** retmsg);

/* 1 when name is a column whose values are secrets (tokens, passwords,
 * credentials). */
int sql_secret_column(const char* name);

/* 1 when sql names a secret column anywhere (as a whole word). */
int sql_names_secret(const char* sql);

/* A new copy of sql for the log: when it names a secret column, or always
 * with force, every string literal is replaced by '***'. */
char* sql_log_copy(MYSQL* db, const char* sql, int force, const T_memcaller_source* caller);
