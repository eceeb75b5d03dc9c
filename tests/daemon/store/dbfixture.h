/* dbfixture.h -- a fresh log file and a connection to the private server per
 * test, and the reset of the agent-profile slots that such tests share. */
#pragma once

#include <cstring>

#include "../../lib/logfile.h"
#include "aprof.h"
#include "simpletables.h"
#include "testdb.h"

inline void reset_agent_profiles() {
    memset(agent_profiles, 0, sizeof agent_profiles);
    agent_profiles_maxindex = 0;
    simpletable_elems(DT_APROF, 0, 0);
}

/* clean() runs after connecting and before closing: rows the test owns. */
class DbLogFileTest : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    virtual void clean() {}
    void SetUp() override {
        LogFileTest::SetUp();
        reset_agent_profiles();
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        clean();
    }
    void TearDown() override {
        if (db) {
            clean();
            mysql_close(db);
        }
        reset_agent_profiles();
        LogFileTest::TearDown();
    }
};
