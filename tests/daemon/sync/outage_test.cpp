/* outage_test.cpp -- the real tavikwd under a paced fleet of simulated agents
 * while its MariaDB goes away: killed and started again on the same port and
 * socket after 10 s or 60 s, with the firmware download thread's first
 * connection falling in the outage (the daemon serves on and every answered
 * push reaches its row); and frozen with SIGSTOP, where a SIGTERM still ends
 * the daemon within the stop's bound. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentsim.h"
#include "ids.h"
#include "rundaemon.h"
#include "testdb.h"

namespace {

using agentsim::Agent;
using Clock = std::chrono::steady_clock;

#define FLEET 120   /* devices */
#define PUSHERS 4   /* agent threads */
#define PACE_MS 40  /* pause of each pusher between pushes: ~100 pushes/s */
#define STOP_BOUND 75 /* seconds: the daemon's stop bound (STOP_LIMIT_SECONDS) */

std::string db_dir() {
    const char* dir = getenv("TAVIK_DB_DIR");
    return dir ? dir : "";
}

pid_t db_pid() {
    return (pid_t)std::atoi(read_file(db_dir() + "/mariadbd.pid").c_str());
}

/* Starts the server again on its port (TAVIK_DB_PORT) and socket, data kept. */
bool db_start() {
    return system(("bash " TAVIK_SOURCE_DIR "/scripts/mariadb.sh start " + db_dir() +
                   " --keep >/dev/null")
                      .c_str()) == 0;
}

/* The server killed the hard way; its pid file goes with it, as after a crash
 * the service manager cleans up. */
bool db_kill() {
    const pid_t server = db_pid();
    if (server <= 0) /* never a signal to a process group */
        return false;
    kill(server, SIGKILL);
    std::filesystem::remove(db_dir() + "/mariadbd.pid");
    return true;
}

class Outage : public ::testing::Test {
  public:
    MYSQL* db = nullptr;
    agentsim::Config cfg;
    std::vector<std::unique_ptr<Agent>> fleet;
    std::vector<std::atomic<uint64_t>> answered = std::vector<std::atomic<uint64_t>>(FLEET);
    std::atomic<uint64_t> acks{0};
    std::atomic<bool> go{true};
    std::vector<std::thread> pushers;

    void SetUp() override {
        ASSERT_FALSE(db_dir().empty()) << "TAVIK_DB_DIR, as scripts/mariadb.sh exports it";
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
    }
    void TearDown() override {
        go = false;
        for (auto& t : pushers)
            t.join();
        if (db)
            mysql_close(db);
    }
    void start(RunDaemon& d) {
        d.start();
        ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
        cfg.port = d.port;
        cfg.server_id = "tavikw-local-0001";
        for (int i = 0; i < FLEET; i++) {
            auto a = std::make_unique<Agent>(cfg, "ztveka", "outage-" + std::to_string(i));
            ASSERT_TRUE(a->register_device()) << i;
            fleet.push_back(std::move(a));
        }
        for (int t = 0; t < PUSHERS; t++)
            pushers.emplace_back([this, t] {
                while (go)
                    for (size_t i = t; go && i < fleet.size(); i += PUSHERS) {
                        if (fleet[i]->push().ok()) {
                            answered[i] = fleet[i]->pushes;
                            acks++;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(PACE_MS));
                    }
            });
    }
    void stop_pushing() {
        go = false;
        for (auto& t : pushers)
            t.join();
        pushers.clear();
    }
    /* Answered pushes within the next seconds. */
    uint64_t acks_within(int seconds) {
        uint64_t before = acks;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return acks - before;
    }
    /* Every device's answered push in its row, within seconds. */
    void expect_all_stored(int seconds) {
        auto end = Clock::now() + std::chrono::seconds(seconds);
        size_t missing = fleet.size();
        std::string first;
        while (missing > 0 && Clock::now() < end) {
            missing = 0;
            for (size_t i = 0; i < fleet.size(); i++) {
                int valid = 0;
                const std::string dev =
                    std::to_string(didstr_tonum(fleet[i]->devid.c_str(), &valid));
                const std::string v = testdb_value(
                    db, "SELECT IFNULL(num1, 0) FROM device_custom_fields WHERE id_device = " + dev);
                if (v.empty() || std::stoull(v) < answered[i]) {
                    if (missing++ == 0)
                        first = fleet[i]->devid + " has " + v + " of " +
                                std::to_string(answered[i]);
                }
            }
            if (missing > 0)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_EQ(missing, 0u) << first;
    }
};

/* Killed for seconds: the firmware download thread is woken while no new
 * connection is taken, then the server dies; the daemon serves on and
 * writes everything once the server is back. */
void killed_for(Outage& t, int seconds) {
    RunDaemon d;
    t.start(d);
    ASSERT_GT(t.acks_within(3), 0u);

    /* New connections refused (the daemon's open ones keep working), and a
     * firmware version entered: its download wakes the thread, whose first
     * connection then fails. */
    MYSQL* root = testdb_connect_as("root", nullptr);
    ASSERT_NE(root, nullptr);
    testdb_exec(root, "SET GLOBAL max_connections = 1");
    testdb_exec(t.db, "INSERT INTO device_os_versions (os_type, description) VALUES (3, '6.4.2')");
    const bool refused = d.wait_log("handle_fwd_requests: Failed to connect to DB", 30);
    testdb_exec(root, "SET GLOBAL max_connections = 151");
    mysql_close(root);
    ASSERT_TRUE(refused) << d.log();
    mysql_close(t.db);
    t.db = nullptr;

    ASSERT_TRUE(db_kill());
    EXPECT_GT(t.acks_within(seconds), 0u) << "answered while the server is away";
    ASSERT_TRUE(db_start());
    t.db = testdb_connect();
    ASSERT_NE(t.db, nullptr);
    EXPECT_TRUE(d.wait_log("handle_fwd_requests: DB connection opened after", 30)) << d.log();
    EXPECT_GT(t.acks_within(3), 0u);
    t.stop_pushing();
    /* wait_exit clears the pid of a daemon that ended: never signal it then. */
    ASSERT_EQ(d.wait_exit(0), -1) << "the daemon stopped";
    t.expect_all_stored(60);

    ASSERT_GT(d.pid, 0);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(40), 0) << d.log();
}

TEST_F(Outage, KilledForTenSeconds) {
    killed_for(*this, 10);
}

/* Run by the plain tree only (its own CTest entry): a minute without a server. */
TEST_F(Outage, KilledForAMinute) {
    killed_for(*this, 60);
}

/* Frozen under load: the stop is bounded although no call gets an answer. */
TEST_F(Outage, FrozenServerStopIsBounded) {
    RunDaemon d;
    start(d);
    ASSERT_GT(acks_within(3), 0u);
    const pid_t server = db_pid();
    ASSERT_GT(server, 0);
    kill(server, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto from = Clock::now();
    ASSERT_GT(d.pid, 0);
    d.signal(SIGTERM);
    const int status = d.wait_exit(STOP_BOUND + 10);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from);
    kill(server, SIGCONT);
    EXPECT_NE(status, -1) << "still running after " << took.count() << " s";
    EXPECT_LE(took.count(), STOP_BOUND + 2) << d.log();
    printf("stop took %lld s, status %d\n", (long long)took.count(), status);
}

} // namespace
