/* leftover_e2e_test.cpp -- the real tavikwd losing its database under a
 * pushing fleet: MariaDB killed, pushes and registrations go on being
 * answered, SIGTERM; the stop keeps what it could not write, says so at
 * CRIT and exits non-zero. With the server started again, the next start
 * writes every answered value before it loads, and removes the file. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentsim.h"
#include "ids.h"
#include "agentdaemon.h"
#include "testdb.h"

namespace {

using agentsim::Agent;

std::string db_dir() {
    const char* d = getenv("TAVIK_DB_DIR");
    return d ? d : "";
}

pid_t db_pid() {
    std::string p = read_file(db_dir() + "/mariadbd.pid");
    return p.empty() ? -1 : (pid_t)std::atoi(p.c_str());
}

/* The private server started again on its port and socket, its data kept. */
bool db_restart() {
    std::string cmd =
        "bash '" TAVIK_SOURCE_DIR "/scripts/mariadb.sh' start '" + db_dir() + "' --keep >/dev/null";
    return system(cmd.c_str()) == 0;
}

/* Whatever happens to the test, the server is up again for the next one. */
struct DbBack {
    ~DbBack() {
        pid_t pid = db_pid();
        if (pid <= 0 || kill(pid, 0) != 0)
            db_restart();
    }
};

TEST(LeftoverE2E, DatabaseKilledUnderLoadNothingAnsweredIsLost) {
    ASSERT_FALSE(db_dir().empty());
    DbBack guard;
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    daemon_db_reset(db);
    mysql_close(db);

    RunDaemon d;
    agentsim::Config cfg;
    start_for_agents(d, cfg);

    std::vector<std::unique_ptr<Agent>> fleet;
    for (int i = 0; i < 200; i++) {
        auto a = std::make_unique<Agent>(cfg, "ztveka", "lo-" + std::to_string(i));
        a->iccid = "8942000000000" + std::to_string(100000 + i);
        ASSERT_TRUE(a->register_device()) << i;
        ASSERT_TRUE(a->push().ok());
        fleet.push_back(std::move(a));
    }

    /* Four connections pushing, the server killed among them. */
    std::atomic<bool> pushing{true};
    std::atomic<int> refused{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; t++)
        pushers.emplace_back([&, t] {
            while (pushing)
                for (size_t i = (size_t)t; i < fleet.size() && pushing; i += 4)
                    if (!fleet[i]->push().ok())
                        refused++;
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pid_t server = db_pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    /* Devices new during the outage, answered too. */
    std::vector<std::unique_ptr<Agent>> late;
    for (int i = 0; i < 20; i++) {
        auto a = std::make_unique<Agent>(cfg, "ztveka", "lo-late-" + std::to_string(i));
        a->iccid = "8942000000000" + std::to_string(200000 + i);
        a->hostname = "late-" + std::to_string(i);
        ASSERT_TRUE(a->register_device()) << i;
        ASSERT_TRUE(a->push().ok());
        late.push_back(std::move(a));
    }
    pushing = false;
    for (auto& t : pushers)
        t.join();
    /* Every push was answered: each agent's count is what must be stored. */
    EXPECT_EQ(refused.load(), 0);

    d.signal(SIGTERM);
    int status = d.wait_exit(240);
    ASSERT_NE(status, -1) << "no stop within 240 s";
    EXPECT_NE(status, 0);
    const std::string file = d.conf.path + "/unwritten_writeback";
    EXPECT_TRUE(d.log().find("CRIT") != std::string::npos &&
                d.log().find("not written to DB kept in " + file) != std::string::npos)
        << d.log();
    EXPECT_EQ(d.log().find("are lost"), std::string::npos) << d.log();
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(db_restart());
    d.start();
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 90)) << d.log();
    EXPECT_NE(d.log().find("kept by the last stop written to DB."), std::string::npos) << d.log();
    EXPECT_FALSE(std::filesystem::exists(file));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(60), 0);

    db = testdb_connect();
    ASSERT_NE(db, nullptr);
    int wrong = 0;
    for (auto* list : {&fleet, &late})
        for (auto& a : *list) {
            const std::string dev = std::to_string(agent_num(*a)), n = std::to_string(a->pushes);
            /* Keys, custom values, statistics and interface data of the last push. */
            std::string got = testdb_value(
                db, "SELECT CONCAT_WS(',', c.num1, c.txt1, d.hostname, d.serno, s.temperature, "
                    "s.root_avail, n.rx_bytes, e.rx_packets) FROM device_custom_fields c "
                    "JOIN devices d USING (id_device) JOIN device_stats s USING (id_device) "
                    "JOIN device_netdevs n ON n.id_device = d.id_device AND n.label = 'wwan0' "
                    "JOIN device_netdevs e ON e.id_device = d.id_device AND e.label = 'eth0' "
                    "WHERE d.id_device = " +
                        dev);
            std::string want = n + ",push-" + n + "," + a->hostname + "," + a->serial + "," +
                               std::to_string(35 + a->pushes % 7) + "," +
                               std::to_string(5000000 + a->pushes) + "," +
                               std::to_string(a->rx + a->pushes * 4096) + "," + n;
            std::string sim = testdb_value(
                db, "SELECT device_last_seen FROM sim_cards WHERE iccid = '" + a->iccid + "'");
            if (got != want || sim != dev) {
                if (wrong++ < 5)
                    ADD_FAILURE() << a->devid << ": " << got << " / " << sim << " want " << want;
            }
        }
    EXPECT_EQ(wrong, 0);
    mysql_close(db);
}

} // namespace
