/* db_test_util.h -- what the database tests share: the settings open_db reads,
 * a fixture with a log file, a daemon connection and a plain peer connection,
 * and the rows of prepstuffer_test_table (ps_row.h) with their read-back. */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "logfile.h"
#include "ps_row.h"
#include "taviklib.h"
#include "testdb.h"

/* The legacy variables open_db reads, pointing at the test server. */
inline void db_test_settings() {
    g_config_legacy_read = 1;
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
}

/* A counter of the connection's session status, e.g. "Com_stmt_prepare". */
inline long session_status(MYSQL* db, const std::string& name) {
    return atol(testdb_value(db, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                 "WHERE VARIABLE_NAME = '" +
                                     name + "'")
                    .c_str());
}

inline long global_status(MYSQL* db, const std::string& name) {
    return atol(testdb_value(db, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                 "WHERE VARIABLE_NAME = '" +
                                     name + "'")
                    .c_str());
}

extern const char* test_tables[]; /* "" and the tables the tests use, by number */
enum { TT_NONE, TT_PS, TT_DEVICES };
extern const int tt_ps[]; /* { TT_PS } */

class DbTest : public LogFileTest {
  protected:
    MYSQL* db = nullptr;   /* the daemon's kind of connection */
    MYSQL* peer = nullptr; /* a plain one, to look and to kill */

    void SetUp() override {
        LogFileTest::SetUp();
        db_test_settings();
        peer = testdb_connect();
        ASSERT_NE(peer, nullptr);
        db = open_db("DbTest", "setup", QDL_ERR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE prepstuffer_test_table"));
    }
    void TearDown() override {
        if (db)
            close_db("DbTest", "teardown", &db);
        if (peer)
            mysql_close(peer);
        LogFileTest::TearDown();
    }

    /* One executor call over prepstuffer_test_table. */
    long run(const char* sql, std::vector<T_stuff_db_columndata> cols, unsigned int elements,
             T_devid* indexes = nullptr, T_stuff_db_columndata* where = nullptr, int flat = 0,
             short fatal = 0, short reset_when = 3, int* succ = nullptr, MYSQL* conn = nullptr,
             data_convert_callback cb = nullptr) {
        return db_prepstuffer(nullptr, "DbTest", "run", conn ? conn : db, sql, 1, tt_ps,
                              test_tables, (unsigned short)cols.size(), cols.data(), indexes,
                              elements, succ, where, (unsigned short)flat, fatal, reset_when, 0,
                              cb);
    }

    void kill_db() {
        ASSERT_TRUE(testdb_exec(peer, "KILL " + std::to_string(mysql_thread_id(db))));
    }
};

/* The table's rows as text, by id_device; NULL reads as "NULL". */
std::vector<std::vector<std::string>> ps_read(MYSQL* db, const std::string& where = "1");
/* What the table must hold for a row, in the order of ps_read. */
std::vector<std::string> ps_expect(const PsRow& r, int zero_is_null = 0);
/* Rows with every kind of value: extremes, NULL and hostile texts. */
std::vector<PsRow> ps_rows(int n, int first_device, int seed);
void ps_free(std::vector<PsRow>& rows);
/* Reads the rows matching where and compares them, column by column, with the
 * expected rows (ordered by id_device); reports the first mismatches. */
void ps_check(MYSQL* db, const std::vector<PsRow>& expected, int zero_is_null = 0,
              const std::string& where = "1");
