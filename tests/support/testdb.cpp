/* testdb.cpp -- connections to the tests' private MariaDB server. */
#include "testdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Opens connections to the test server over a Unix socket and runs SQL on them, reporting
// connection and query errors as gtest failures instead of throwing. The caller owns the returned
// handle and closes it with mysql_close. The query helpers read out and free each result before
// they return, so one connection can serve many calls in turn.
MYSQL* testdb_connect() {
    return testdb_connect_as(TESTDB_USER, TESTDB_PASS);
}

MYSQL* testdb_connect_as(const char* user, const char* password) {
    const char* sock = getenv("MYSQL_UNIX_PORT");
    if (sock == nullptr || *sock == '\0') {
        ADD_FAILURE() << "MYSQL_UNIX_PORT is not set: run the tests through scripts/run_tests.sh";
        return nullptr;
    }
    MYSQL* db = mysql_init(nullptr);
    if (mysql_real_connect(db, nullptr, user, password, TESTDB_NAME, 0, sock, 0) == nullptr) {
        ADD_FAILURE() << "cannot connect to the test database at " << sock << ": "
                      << mysql_error(db);
        // The error text lives in the handle, so it has to be read before this close.
        mysql_close(db);
        return nullptr;
    }
    mysql_set_character_set(db, "utf8mb4");
    return db;
}

bool testdb_exec(MYSQL* db, const std::string& sql) {
    if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "query failed: " << mysql_error(db) << "\n  " << sql;
        return false;
    }
    // A statement without rows gives NULL here. Rows must be fetched even when unwanted, or the
    // next query on this connection fails as out of sync.
    MYSQL_RES* res = mysql_store_result(db);
    if (res != nullptr)
        mysql_free_result(res);
    return true;
}

std::string testdb_value(MYSQL* db, const std::string& sql) {
    if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "query failed: " << mysql_error(db) << "\n  " << sql;
        return "";
    }
    MYSQL_RES* res = mysql_store_result(db);
    if (res == nullptr)
        return "";
    std::string out;
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row != nullptr) {
        unsigned long* len = mysql_fetch_lengths(res);
        out = row[0] ? std::string(row[0], len[0]) : "NULL";
    }
    mysql_free_result(res);
    return out;
}

std::string testdb_wait_value(MYSQL* db, const std::string& sql, const std::string& want,
                              int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string v;
    // The query runs before the clock is checked, so even seconds = 0 asks once.
    while ((v = testdb_value(db, sql)) != want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return v;
}
