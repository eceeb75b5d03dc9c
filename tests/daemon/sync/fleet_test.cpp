/* fleet_test.cpp -- the real tavikwd on the fixture configuration, driven
 * over loopback by the agent simulator: the authentication answers, a few
 * dozen devices whose pushes are read back from their rows, a device that
 * keeps reporting another host name than the wanted one, a host name set as
 * the user interface sets it, the clock setting, a custom script assigned
 * by the agent profile and fetched, the archives, an agent upgrade whose
 * package is fetched, and a stop while the fleet pushes. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
using agentsim::Answer;
using agentsim::Field;

class Fleet : public AgentDaemon {
  protected:
    void SetUp() override {
        AgentDaemon::SetUp();
        /* Script 12, version 3, for ZT-Veka (family index 5), on the default agent profile. */
        testdb_exec(db, "INSERT INTO custom_scripts (id, code, version) VALUES (12, 'echo x', 3)");
        testdb_exec(db,
                    "INSERT INTO custom_scripts_aprof_map (agent_profile, script) VALUES (1, 12)");
        testdb_exec(db, "INSERT INTO custom_scripts_devtype_map (dev_type, script) VALUES (5, 12)");
    }
    /* Waits up to seconds until the query gives want; the last value. */
    std::string wait_for(const std::string& sql, const std::string& want, int seconds = 15) {
        return testdb_wait_value(db, sql, want, seconds);
    }
};

TEST_F(Fleet, PushesReachTheirRows) {
    RunDaemon d;
    start(d);

    /* Authentication answers, byte for byte. */
    Agent probe(cfg, "ztveka", "fleet-probe");
    ASSERT_TRUE(probe.register_device());
    const Field data{"filedata", probe.datafile(), "data.txt", "text/plain"};
    const Field id{"device_id", probe.devid, "", ""}, tok{"device_token", probe.token, "", ""};
    const struct {
        std::vector<Field> fields;
        const char* body;
    } auth[] = {
        {{tok, data}, "1::600"},
        {{id, data}, "9::3600"},
        {{{"device_id", "zz!z", "", ""}, tok, data}, "1::3600"},
        {{{"device_id", "PPPP", "", ""}, tok, data}, "2::0"},
        {{id, {"device_token", std::string(32, 'f'), "", ""}, data}, "6::1200"},
        {{id, {"device_token", probe.token.substr(0, 31), "", ""}, data}, "6::1200"},
        {{id, tok}, "6::0"},
    };
    for (const auto& c : auth)
        EXPECT_EQ(agentsim::post(cfg, "/d/d", c.fields).body, c.body) << c.body;

    /* A few dozen devices, three pushes each. */
    std::vector<std::unique_ptr<Agent>> fleet;
    for (int i = 0; i < 24; i++) {
        auto a = std::make_unique<Agent>(cfg, "ztveka", "fleet-" + std::to_string(i));
        a->iccid = "89420000000000" + std::to_string(10000 + i);
        ASSERT_TRUE(a->register_device()) << i;
        fleet.push_back(std::move(a));
    }
    for (int round = 0; round < 3; round++)
        for (auto& a : fleet)
            ASSERT_TRUE(a->push().ok()) << a->devid;
    for (auto& a : fleet) {
        const std::string dev = std::to_string(agent_num(*a));
        const uint64_t n = a->pushes;
        EXPECT_EQ(wait_for("SELECT num1 FROM device_custom_fields WHERE id_device = " + dev,
                           std::to_string(n)),
                  std::to_string(n));
        EXPECT_EQ(q("SELECT CONCAT_WS(',', serno, active_sim, hostname) FROM devices WHERE "
                    "id_device = " +
                    dev),
                  a->serial + ",1," + a->hostname);
        EXPECT_EQ(q("SELECT CONCAT_WS(',', temperature, signal_strength, signal_csq, mem_total) "
                    "FROM device_stats WHERE id_device = " +
                    dev),
                  std::to_string(35 + n % 7) + ",-" + std::to_string(60 + n % 20) + "," +
                      std::to_string(15 + n % 9) + ",262144");
        EXPECT_EQ(wait_for("SELECT rx_bytes FROM device_netdevs WHERE label = 'wwan0' AND "
                           "id_device = " +
                               dev,
                           std::to_string(a->rx + n * 4096)),
                  std::to_string(a->rx + n * 4096));
        EXPECT_EQ(
            wait_for("SELECT device_last_seen FROM sim_cards WHERE iccid = '" + a->iccid + "'",
                     dev),
            dev);
        EXPECT_EQ(q("SELECT txt1 FROM device_custom_fields WHERE id_device = " + dev),
                  "push-" + std::to_string(n));
        EXPECT_EQ(q("SELECT COUNT(*) FROM log_events WHERE evtype = 4 AND value = " + dev), "1");
    }

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

TEST_F(Fleet, WantedValuesClockScriptsAndArchives) {
    RunDaemon d;
    start(d);
    Agent a(cfg, "ztveka", "fleet-wanted"), stubborn(cfg, "ztveka", "fleet-stubborn");
    a.clock_offset = -25;
    ASSERT_TRUE(a.register_device());
    ASSERT_TRUE(stubborn.register_device());
    const std::string dev = std::to_string(agent_num(a)), sdev = std::to_string(agent_num(stubborn));

    /* The clock 25 s behind: TIMESET, and the skew reaches the row. */
    Answer r = a.push();
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_NE(r.content.find("TIMESET "), std::string::npos) << r.content;
    EXPECT_LE(std::labs(a.clock_offset), 2);
    /* Either clock may tick between the agent's stamp and the server's reading. */
    std::string skew;
    for (int i = 0; i < 75; i++) {
        skew = q("SELECT IFNULL(MAX(timeskew), 0) FROM device_stats WHERE id_device = " + dev);
        if (skew != "0")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NEAR(std::atoi(skew.c_str()), 25, 1) << skew;

    /* The profile's custom script is sent once, fetched, then reported. */
    EXPECT_NE(r.content.find("CUSTSCRIPT_ADD 12.3"), std::string::npos) << r.content;
    EXPECT_EQ(a.scripts.count("12.3"), 1u);
    EXPECT_EQ(a.script_code["12.3"], "echo x");
    EXPECT_EQ(a.fetch_failures, 0);
    r = a.push();
    EXPECT_EQ(r.content.find("CUSTSCRIPT_ADD"), std::string::npos) << r.content;
    ASSERT_TRUE(stubborn.push().ok());

    /* Host names wanted the way the user interface sets them. */
    testdb_exec(db, "UPDATE devices SET hostname_desired = 'ui-name', gui_version = 1 WHERE "
                    "id_device IN (" +
                        dev + ", " + sdev + ")");
    testdb_exec(db, "UPDATE product_flags SET version = 1 WHERE id = 'user_devchg_version'");
    /* The reload takes the commit within its cycle; the answers carry the name then. */
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (a.hostname != "ui-name" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r = a.push();
    }
    ASSERT_EQ(a.hostname, "ui-name") << r.content;
    r = a.push(); /* reports it: nothing waits any more */
    EXPECT_EQ(r.content.find("ui-name"), std::string::npos) << r.content;
    EXPECT_EQ(wait_for("SELECT hostname FROM devices WHERE id_device = " + dev, "ui-name"),
              "ui-name");

    /* Another name reported against the wanted one: the name stays pending
     * and goes out with every answer, while the row holds what is reported;
     * the stored sync status goes from waiting within the key's tolerance
     * (4) to refused (5) as the statistics thread mirrors it. */
    stubborn.reported_host = "stubborn-name";
    const std::string sync_of = "SELECT sync FROM device_stats WHERE id_device = " + sdev;
    for (int i = 0; i < 3; i++) {
        r = stubborn.push();
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_NE(r.content.find("ui-name"), std::string::npos) << i << r.content;
        if (i == 0) {
            EXPECT_EQ(wait_for(sync_of, "4", 40), "4");
        }
    }
    EXPECT_EQ(wait_for(sync_of, "5", 40), "5");
    EXPECT_EQ(wait_for("SELECT hostname FROM devices WHERE id_device = " + sdev, "stubborn-name"),
              "stubborn-name");

    /* The archives: the defaults make the firmware's default profile once;
     * a configuration archive alone makes the automatic profile and changes
     * no device value. */
    a.want_def = true;
    ASSERT_TRUE(a.push().ok());
    a.want_def = true;
    ASSERT_TRUE(a.push().ok());
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM config_profiles WHERE defaults = 1", "1"), "1");
    const std::string pushed = q("SELECT num1 FROM device_custom_fields WHERE id_device = " + dev);
    r = a.push_cfg_only();
    EXPECT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM config_profiles WHERE automatic = " + dev, "1"), "1");
    EXPECT_EQ(
        q("SELECT COUNT(*) FROM config_values v JOIN config_profiles p ON p.id = v.profile_id "
          "WHERE p.defaults = 1"),
        std::to_string(a.defaults.size()));
    EXPECT_EQ(q("SELECT num1 FROM device_custom_fields WHERE id_device = " + dev), pushed);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

/* An old agent gets UPGRADE, fetches its family's package, reports the
 * daemon's version, and gets no UPGRADE after. */
TEST_F(Fleet, UpgradeFetchesThePackage) {
    /* A program directory of its own holding the packages the start-up loads. */
    TempDir bin;
    auto pkg = [](const std::string& dir) { return "agent package of " + dir + '\0' + "v2.0.1"; };
    for (const char* dir : {"agent_advantech", "agent_owrt", "agent_linux", "agent_teltonika"}) {
        std::filesystem::create_directories(bin.path + "/agents/" + dir);
        write_file(bin.path + "/agents/" + dir + "/atavikw_upgrade.tgz", pkg(dir));
    }
    RunDaemon d({{"BINDIR", "\"" + bin.path + "\""}});
    start(d);
    const struct {
        const char* family;
        const char* dir;
    } agents[] = {{"ztveka", "agent_advantech"}, {"rutos", "agent_teltonika"}};
    for (const auto& c : agents) {
        SCOPED_TRACE(c.family);
        Agent a(cfg, c.family, std::string("fleet-upgrade-") + c.family);
        a.appversion = "1.4.2";
        ASSERT_TRUE(a.register_device());
        Answer r = a.push();
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_NE(r.content.find("UPGRADE atavikw_upgrade.tgz"), std::string::npos) << r.content;
        EXPECT_EQ(a.package, pkg(c.dir));
        EXPECT_EQ(a.fetch_failures, 0);
        /* The new version reported: the upgrade is over. */
        EXPECT_EQ(a.appversion, "2.0.1");
        for (int i = 0; i < 2; i++) {
            r = a.push();
            ASSERT_TRUE(r.ok()) << r.body;
            EXPECT_EQ(r.content.find("UPGRADE"), std::string::npos) << r.content;
        }
    }

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

/* Every push answered with success before a SIGTERM is in the database
 * after the stop. */
TEST_F(Fleet, StopWhilePushing) {
    RunDaemon d;
    start(d);
    std::vector<std::unique_ptr<Agent>> fleet;
    for (int i = 0; i < 16; i++) {
        auto a = std::make_unique<Agent>(cfg, "ztveka", "stop-" + std::to_string(i));
        ASSERT_TRUE(a->register_device());
        fleet.push_back(std::move(a));
    }
    std::vector<uint64_t> answered(fleet.size(), 0);
    std::atomic<bool> go{true};
    std::vector<std::thread> pushers;
    for (size_t t = 0; t < 4; t++)
        pushers.emplace_back([&, t] {
            while (go)
                for (size_t i = t; i < fleet.size(); i += 4)
                    if (fleet[i]->push().ok())
                        answered[i] = fleet[i]->pushes;
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
    go = false;
    for (auto& t : pushers)
        t.join();
    for (size_t i = 0; i < fleet.size(); i++) {
        ASSERT_GT(answered[i], 0u) << i;
        /* A push sent but not answered may have landed as well. */
        const uint64_t stored = std::stoull(q("SELECT IFNULL(num1, 0) FROM device_custom_fields "
                                              "WHERE id_device = " +
                                              std::to_string(agent_num(*fleet[i]))));
        EXPECT_GE(stored, answered[i]) << fleet[i]->devid;
        EXPECT_LE(stored, fleet[i]->pushes) << fleet[i]->devid;
    }
}

} // namespace
