/* agentdaemon.h -- end-to-end tests of the real daemon driven by simulated
 * agents: the private database reset first, the daemon started with its two
 * listeners, the agents' configuration pointing at it. */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agentsim.h"
#include "ids.h"
#include "rundaemon.h"
#include "testdb.h"

/* Starts d, waits for its listeners and points cfg at it. */
inline void start_for_agents(RunDaemon& d, agentsim::Config& cfg) {
    d.start();
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    cfg.port = d.port;
    cfg.server_id = "tavikw-local-0001";
}

/* The device number an agent registered as. */
inline int agent_num(const agentsim::Agent& a) {
    int valid = 0;
    return didstr_tonum(a.devid.c_str(), &valid);
}

class AgentDaemon : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    agentsim::Config cfg;
    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
    }
    std::string q(const std::string& sql) {
        return testdb_value(db, sql);
    }
    void start(RunDaemon& d) {
        start_for_agents(d, cfg);
    }
};
