/* testdb.h -- the tests' access to the private MariaDB server that the test
 * command starts. A test that needs it and finds none fails; it never skips. */
#pragma once

#include <mysql.h>

#include <string>

/* Credentials of the private server, as created by scripts/mariadb.sh. */
#define TESTDB_USER "tavikw"
#define TESTDB_PASS "tavikw-test"
#define TESTDB_NAME "tavikw"

/* A fresh connection to the test database through the socket in
 * MYSQL_UNIX_PORT; a gtest failure (and NULL) when there is none. */
MYSQL* testdb_connect();
/* The same as another user; root with a NULL password (the server's socket
 * authentication), for grants. */
MYSQL* testdb_connect_as(const char* user, const char* password);

/* Runs one statement; a gtest failure with the server's message when it fails. */
bool testdb_exec(MYSQL* db, const std::string& sql);

/* The first column of the first row of a query, "" when there is none;
 * NULL reads as "NULL". */
std::string testdb_value(MYSQL* db, const std::string& sql);

/* Asks the query again until it gives want, up to seconds; the last value. */
std::string testdb_wait_value(MYSQL* db, const std::string& sql, const std::string& want,
                              int seconds);
