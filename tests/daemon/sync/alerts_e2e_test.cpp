/* alerts_e2e_test.cpp -- the real tavikwd on the fixture configuration with
 * the notifier stand-in in its home directory: alerts made as the user
 * interface makes them (rows and alert-configuration events), devices
 * pushed by the agent simulator, the monitoring webservices called with
 * curl; then a restart on the same database that neither notifies nor
 * records a raised alert a second time. Notifiers that hang or fail. */
#include <gtest/gtest.h>
#include <json.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agentsim.h"
#include "ids.h"
#include "agentdaemon.h"
#include "wscurl.h"

namespace {

using agentsim::Agent;

/* Member name of a JSON document as compact text; "" when absent. */
std::string member(const std::string& doc, const char* name) {
    json_object* d = json_tokener_parse(doc.c_str());
    json_object* m;
    std::string out;
    if (d && json_object_object_get_ex(d, name, &m))
        out = json_object_to_json_string_ext(m, JSON_C_TO_STRING_PLAIN);
    json_object_put(d);
    return out;
}

class AlertsE2E : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    RunDaemon d{};
    agentsim::Config cfg;
    std::string record;
    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
        testdb_exec(db, "DELETE FROM log_events");
        std::filesystem::create_directories(d.conf.path + "/notifier/bin");
        std::filesystem::create_symlink(NOTIFIER_STANDIN, d.conf.path + "/notifier/bin/console");
        record = d.conf.path + "/notified";
        setenv("NOTIFIER_RECORD", record.c_str(), 1);
        start();
    }
    void TearDown() override {
        if (d.pid > 0) {
            d.signal(SIGTERM);
            EXPECT_EQ(d.wait_exit(20), 0);
        }
        if (db)
            mysql_close(db);
    }
    void start() {
        d.start({"-d", "5", "-a", "5"});
        ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
        cfg.port = d.port;
        cfg.server_id = "tavikw-local-0001";
    }
    WsReply get(const std::string& path) {
        return ws_get(d.port, path);
    }
    std::string q(const std::string& sql) {
        return testdb_value(db, sql);
    }
    /* Waits up to seconds for the query to give want; what it gave last. */
    std::string wait_for(const std::string& sql, const std::string& want, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string v;
        while ((v = q(sql)) != want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return v;
    }
    bool wait_get(const std::string& path, const std::string& want_json, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (same_json(get(path).body, want_json))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }
    /* An alert row as the user interface writes it, and its event. */
    void make_alert(int id, int type, int spec, int did, int oper, double num, const char* text,
                    int amount = 0) {
        testdb_exec(db, "INSERT INTO alerts (id, name, target_type, target_spec, target_amount, "
                        "target_device_id, target_mongrp_id, evaluate_interval, oper_first, "
                        "num_first, enabled, version, string_first) VALUES (" +
                            std::to_string(id) + ", 'alert " + std::to_string(id) + "', " +
                            std::to_string(type) + ", " + std::to_string(spec) + ", " +
                            std::to_string(amount) + ", " + std::to_string(did) + ", " +
                            (type == 4 ? "1" : "0") + ", 15, " + std::to_string(oper) + ", " +
                            std::to_string(num) + ", 1, 1, " +
                            (text ? "'" + std::string(text) + "'" : "NULL") + ")");
        conf_event(id);
    }
    void conf_event(int id) {
        testdb_exec(db, "INSERT INTO log_events (source, evtype, value) VALUES (2, 106, " +
                            std::to_string(id) + ")");
    }
    std::string events(int id) {
        return q("SELECT IFNULL(GROUP_CONCAT(extra_id ORDER BY id SEPARATOR ''), '') FROM "
                 "log_events WHERE source = 1 AND evtype = 6 AND value = " +
                 std::to_string(id));
    }
    size_t notified() {
        return read_file(record).empty() ? 0 : split(read_file(record)).size();
    }
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
            nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
        }
        return out;
    }
};

TEST_F(AlertsE2E, RaisedNotifiedServedAndNotAgainAfterRestart) {
    Agent a1(cfg, "ztveka", "e2e-alert-1"), a2(cfg, "ztveka", "e2e-alert-2");
    ASSERT_TRUE(a1.register_device());
    ASSERT_TRUE(a2.register_device());
    ASSERT_TRUE(a1.push().ok());
    ASSERT_TRUE(a2.push().ok());
    const int n1 = agent_num(a1), n2 = agent_num(a2);
    const std::string s1 = std::to_string(n1), s2 = std::to_string(n2);
    const std::string both =
        "[" + std::to_string(std::min(n1, n2)) + "," + std::to_string(std::max(n1, n2)) + "]";

    /* 801: device 1's sync status >= 0; 802: both devices' sync status >= 0
     * (the all-devices group, 2 wanted); both read from the database again at
     * a restart. 803: a device alert on no quantity, switched off as
     * invalid; 804: device 2's custom number 1 >= 1, later moved out of reach. */
    make_alert(801, 1, 1, n1, 6, 0, nullptr);
    make_alert(802, 4, 1, 0, 6, 0, nullptr, 2);
    make_alert(803, 1, 0, n1, 6, 1, nullptr);
    make_alert(804, 1, 16, n2, 6, 1, nullptr);
    ASSERT_EQ(wait_for("SELECT CONCAT(SUM(triggered), '/', SUM(active)) FROM alerts", "3/3", 60),
              "3/3")
        << d.log();
    EXPECT_EQ(events(801), "1");
    EXPECT_EQ(events(802), "1");
    EXPECT_EQ(events(803), "");
    EXPECT_TRUE(d.wait_log("Disabling invalid alert 2 [code: -12].", 10));
    ASSERT_EQ(notified(), 3u);
    for (const std::string& call : split(read_file(record)))
        EXPECT_EQ(call.rfind("app:send-notification\tTavikwatch Alert triggered: alert 80", 0), 0u)
            << call;
    EXPECT_NE(read_file(record).find("Tavikwatch Alert triggered: alert 802 (At least 2 devices "
                                     "in group 1 have SYNC status >= 0)"),
              std::string::npos)
        << read_file(record);

    WsReply r = get("dashb");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(member(r.body, "triggered alerts"), "[801,802,804]") << r.body;
    EXPECT_EQ(member(r.body, "invalid alerts"), "[803]");
    EXPECT_EQ(member(r.body, "past alerts"), "[]");
    EXPECT_TRUE(same_json(member(r.body, "lights"),
                          R"([{"name":"Global","caption":"Groups","onlight":"","state":"W"},
                              {"name":"Tunnels","caption":"Defined","onlight":"0","state":"G"},
                              {"name":"Groups","caption":"Bad","onlight":"1","state":"B"}])"))
        << r.body;
    EXPECT_EQ(member(r.body, "helptxt"),
              R"(["Some groups have late devices, synchronization errors or triggered alerts. )"
              R"(See red groups below."])");
    json_object* doc = json_tokener_parse(r.body.c_str());
    json_object *groups, *lights;
    ASSERT_TRUE(json_object_object_get_ex(doc, "groups", &groups));
    ASSERT_EQ(json_object_array_length(groups), 1u);
    json_object* head = json_object_array_get_idx(groups, 0);
    ASSERT_TRUE(json_object_object_get_ex(head, "lights", &lights));
    EXPECT_TRUE(same_json(json_object_to_json_string(json_object_array_get_idx(lights, 2)),
                          R"({"name":"Alerts","state":"B","lights":[
                              {"caption":"Active","onlight":"3","subset_id":6},
                              {"caption":"Past+Inv","onlight":"1","subset_id":7},
                              {"caption":"Raised","onlight":"3","subset_id":8}]})"))
        << r.body;
    EXPECT_TRUE(same_json(json_object_to_json_string(json_object_array_get_idx(lights, 0)),
                          R"({"name":"Freshness","state":"G","lights":[
                              {"caption":"Online","onlight":"2","subset_id":0},
                              {"caption":"Delayed","onlight":"0","subset_id":1},
                              {"caption":"Late","onlight":"0","subset_id":2}]})"))
        << r.body;
    json_object_put(doc);

    const std::string ok =
        R"({"operation_result":{"Code":0,"Description":"Success"},"subsect_list":)";
    EXPECT_TRUE(same_json(get("mgget?mgid=1&mgsset=0").body, ok + both + "}"));
    EXPECT_TRUE(same_json(get("mgget?mgid=1&mgsset=8").body, ok + "[801,802,804]}"));
    EXPECT_TRUE(same_json(get("mgget?mgid=1&mgsset=7").body, ok + "[]}"));
    EXPECT_TRUE(same_json(
        get("mgget?mgid=2&mgsset=0").body,
        R"({"operation_result":{"Code":-15,"Description":"Such group does not exist"}})"));
    EXPECT_TRUE(same_json(get("altrd?alid=802").body, both));
    EXPECT_TRUE(same_json(get("alpad?alid=801").body, "[]"));
    EXPECT_TRUE(same_json(get("altrd?alid=999").body, "[]"));

    /* 804 out of reach: cleared at its next evaluation, its device in the past set. */
    testdb_exec(db, "UPDATE alerts SET num_first = 1000000 WHERE id = 804");
    conf_event(804);
    ASSERT_TRUE(wait_get("alpad?alid=804", "[" + s2 + "]", 40)) << d.log();
    EXPECT_EQ(get("clral").status, 401);
    EXPECT_EQ(get("clral?alid=801").status, 403);
    ASSERT_EQ(wait_for("SELECT counter > 0 FROM alerts WHERE id = 804", "1", 10), "1");
    r = get("clral?alid=804");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(same_json(r.body, R"({"operation_result":{"Code":0,"Description":"success"}})"));
    EXPECT_EQ(wait_for("SELECT counter FROM alerts WHERE id = 804", "0", 15), "0");
    EXPECT_TRUE(same_json(get("alpad?alid=804").body, "[]"));
    EXPECT_EQ(events(804), "10");

    /* The raised state is in the database; a restart takes it back. */
    ASSERT_EQ(
        wait_for("SELECT CONCAT(triggered, counter > 0) FROM alerts WHERE id = 801", "11", 15),
        "11");
    /* The statistics cruncher mirrors the sync states into device_stats,
     * whence the restart reads them. */
    testdb_exec(db, "INSERT INTO device_stats (id_device, sync) VALUES (" + s1 + ", 3), (" + s2 +
                        ", 3) ON DUPLICATE KEY UPDATE sync = 3");
    const size_t calls = notified();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(30), 0);
    start();
    /* Two evaluation rounds of the new run, after its own alert read. */
    ASSERT_TRUE(d.wait_log("Disabling invalid alert 2 [code: -12].", 40)) << d.log();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_EQ(notified(), calls);
    EXPECT_EQ(events(801), "1");
    EXPECT_EQ(events(802), "1");
    EXPECT_TRUE(same_json(get("altrd?alid=802").body, both));
    EXPECT_EQ(q("SELECT triggered FROM alerts WHERE id = 801"), "1");
}

/* The notifier's behaviour for one run of the daemon, cleared afterwards. */
struct NotifierEnv {
    NotifierEnv(const char* name, const char* value) : name(name) {
        setenv(name, value, 1);
    }
    ~NotifierEnv() {
        unsetenv(name);
    }
    const char* name;
};

/* A notifier that hangs holds up none of the main loop's duties and is cut
 * off at its limit; one that exits 1 is not counted as sent, so the next
 * raised evaluation runs it again. */
TEST_F(AlertsE2E, StuckAndFailingNotifiers) {
    Agent a1(cfg, "ztveka", "e2e-alert-stuck");
    int n1 = 0;
    {
        NotifierEnv hang("NOTIFIER_SLEEP", "120");
        kill(d.pid, SIGTERM);
        ASSERT_EQ(d.wait_exit(30), 0);
        start();
        ASSERT_TRUE(a1.register_device());
        ASSERT_TRUE(a1.push().ok());
        n1 = agent_num(a1);
        make_alert(811, 1, 1, n1, 6, 0, nullptr);
        ASSERT_EQ(wait_for("SELECT triggered FROM alerts WHERE id = 811", "1", 40), "1") << d.log();
        for (int n = 0; n < 100 && notified() < 1; n++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(notified(), 1u);
        /* Its notifier hangs: the next alert's event is read meanwhile. */
        const auto t0 = std::chrono::steady_clock::now();
        make_alert(812, 1, 1, n1, 6, 0, nullptr);
        EXPECT_EQ(wait_for("SELECT triggered FROM alerts WHERE id = 812", "1", 40), "1");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_TRUE(d.wait_log("Notifier for alert 811 cut off, not counted as sent.", 45))
            << d.log();
        kill(d.pid, SIGTERM);
        ASSERT_EQ(d.wait_exit(30), 0);
    }
    NotifierEnv fail("NOTIFIER_EXIT", "1");
    start();
    ASSERT_TRUE(a1.push().ok()); /* its state again, in this run */
    const size_t before = notified();
    make_alert(813, 1, 1, n1, 6, 0, nullptr);
    EXPECT_TRUE(
        d.wait_log("Notifier for alert 813 failed (exit status 1), not counted as sent.", 40))
        << d.log();
    /* Not sent: the next raised evaluation (every 15 s) notifies again. */
    const std::string line = "app:send-notification\tTavikwatch Alert triggered: alert 813";
    auto calls_813 = [&] {
        size_t n = 0;
        for (const std::string& call : split(read_file(record)))
            n += call.rfind(line, 0) == 0;
        return n;
    };
    for (int n = 0; n < 400 && calls_813() < 2; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(calls_813(), 2u) << read_file(record);
    EXPECT_GT(notified(), before);
}

} // namespace
