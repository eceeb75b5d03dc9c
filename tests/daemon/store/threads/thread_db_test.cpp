/* thread_db_test.cpp -- a worker's connection opened with retries: while the
 * server refuses it, one line for the outage and quiet tries after it; once
 * it accepts, the connection and one line saying it is back; told to stop
 * while waiting, no connection and no stop of the daemon. */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../../../lib/logfile.h"
#include "taviklib.h"
#include "testdb.h"
#include "threads.h"

namespace {

class ThreadDb : public LogFileTest {
  protected:
    T_thread_info ti{};
    void SetUp() override {
        LogFileTest::SetUp();
        /* The settings open_db reads, pointing at the test server. */
        g_config_legacy_read = 1;
        ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
        /* Refused by the server as an outage would refuse it. */
        ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=not-the-password"), 0);
    }
    void TearDown() override {
        ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
        LogFileTest::TearDown();
    }
    size_t refusals() {
        return with("worker: Failed to connect to DB").size();
    }
};

TEST_F(ThreadDb, WaitsForTheServerAndLogsTheOutageOnce) {
    auto opened = std::async(std::launch::async, [this] { return thread_open_db(&ti, "worker", 0); });
    /* Two tries 5 s apart, the second one quiet. */
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(refusals(), 1u);
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
    signal_thread_direct(&ti, STT_WORKREADY, 0); /* brings the next try forward */
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    MYSQL* db = opened.get();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(testdb_value(db, "SELECT 41 + 1"), "42");
    close_db("ThreadDb", "t", &db);
    EXPECT_EQ(refusals(), 1u);
    EXPECT_EQ(with("worker: DB connection opened after 2 failed tries").size(), 1u);
    EXPECT_EQ(stop.load(), 0);
}

TEST_F(ThreadDb, ToldToStopWhileWaiting) {
    auto opened = std::async(std::launch::async, [this] { return thread_open_db(&ti, "worker", 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    signal_thread_direct(&ti, STT_TERMINATE, 0);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(opened.get(), nullptr);
    EXPECT_EQ(refusals(), 1u);
    EXPECT_EQ(stop.load(), 0);
}

} // namespace
