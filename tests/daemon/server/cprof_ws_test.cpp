/* cprof_ws_test.cpp -- the configuration-profile webservices of the real
 * daemon called as the user interface calls them: profiles created from a
 * source and updated from JSON bodies, the refusals, profiles read back,
 * devices governed and released, and a governed device's next push. */
#include <memory>

#include "agentsim.h"
#include "ids.h"
#include "wsdaemon.h"

namespace {

class CprofWs : public WsDaemon {
  protected:
    void SetUp() override {
        WsDaemon::SetUp();
        if (HasFatalFailure())
            return;
        /* Keys as devices report them; profile 10 made by the user. */
        exec("INSERT INTO config_key_groups (id, group_name) VALUES (1, 'net')");
        exec("INSERT INTO config_keys (id, key_name, group_name) VALUES (1, 'NET_LAN_IP', 1), "
             "(2, 'NET_LAN_MASK', 1), (3, 'SYS_TZ', 1)");
        exec("INSERT INTO config_profiles (id, directive) VALUES (10, 1)");
        exec("INSERT INTO config_values (profile_id, key_name, key_value) VALUES "
             "(10, 1, '10.0.0.1'), (10, 2, '255.255.0.0'), (10, 3, 'UTC')");
        for (int id : {5, 6})
            exec("INSERT INTO devices (id_device, devid, device_token, cert_token, machine_id, "
                 "dev_type, config_profile) VALUES (" +
                 std::to_string(id) + ", 'x', REPEAT('a', 32), REPEAT('b', 32), 'cp" +
                 std::to_string(id) + "', 1, 10)");
    }
    void TearDown() override {
        if (db)
            testdb_exec(db, "DROP TRIGGER IF EXISTS refuse_cprof_insert");
        WsDaemon::TearDown();
    }
    /* A profile's own rows, "key=value" in key order. */
    std::string values_of(const std::string& id) {
        return q("SELECT IFNULL(GROUP_CONCAT(CONCAT(k.key_name, '=', v.key_value) ORDER BY "
                 "v.key_name SEPARATOR ';'), '') FROM config_values v JOIN config_keys k ON "
                 "k.id = v.key_name WHERE v.profile_id = " +
                 id);
    }
    std::string profiles() {
        return q("SELECT COUNT(*) FROM config_profiles");
    }
};

TEST_F(CprofWs, CreateFromSourceUpdateAndRead) {
    RunDaemon d;
    start(d, {"-a", "5"});

    /* A copy of profile 10 with one key overridden. */
    WsAnswer a = post("cpupd?nval=0&nval=10", profile_body({{"NET_LAN_IP", "10.9.9.9"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, 0) << a.body;
    const std::string id = a.text;
    ASSERT_GT(atoi(id.c_str()), 10) << a.body;
    EXPECT_EQ(q("SELECT CONCAT_WS(',', IFNULL(automatic, '-'), directive) FROM config_profiles "
                "WHERE id = " +
                id),
              "-,1");
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM config_values WHERE profile_id = " + id, "3"), "3");
    EXPECT_EQ(values_of(id), "NET_LAN_IP=10.9.9.9;NET_LAN_MASK=255.255.0.0;SYS_TZ=UTC");
    EXPECT_EQ(values_of("10"), "NET_LAN_IP=10.0.0.1;NET_LAN_MASK=255.255.0.0;SYS_TZ=UTC");

    /* Read back as the user interface shows it. */
    a = call("cpget?nval=" + id);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code, 0);
    json_object* doc = json_tokener_parse(a.body.c_str());
    json_object* list = nullptr;
    ASSERT_TRUE(doc && json_object_object_get_ex(doc, "Profile", &list)) << a.body;
    ASSERT_EQ(json_object_array_length(list), 3u);
    json_object *k = nullptr, *v = nullptr;
    json_object_object_get_ex(json_object_array_get_idx(list, 0), "key", &k);
    json_object_object_get_ex(json_object_array_get_idx(list, 0), "value", &v);
    EXPECT_STREQ(json_object_get_string(k), "NET_LAN_IP");
    EXPECT_STREQ(json_object_get_string(v), "10.9.9.9");
    json_object_put(doc);

    /* The same values again: success, and nothing written. */
    const std::string count = profiles();
    a = post("cpupd?nval=" + id,
             profile_body(
                 {{"SYS_TZ", "UTC"}, {"NET_LAN_MASK", "255.255.0.0"}, {"NET_LAN_IP", "10.9.9.9"}}));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text, "");
    EXPECT_TRUE(d.wait_log("no diverging values detected + not a new profile.", 5)) << d.log();
    EXPECT_EQ(profiles(), count);

    /* An update replaces the values; a value of two lines is kept whole
     * (the export sends each line under the key). */
    a = post("cpupd?nval=" + id, profile_body({{"NET_LAN_IP", "10.8.8.8"}, {"SYS_TZ", "a\nb"}}));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM config_values WHERE profile_id = " + id, "2"), "2");
    EXPECT_EQ(values_of(id), "NET_LAN_IP=10.8.8.8;SYS_TZ=a\nb");

    /* A body that is not JSON is not needed with a source: a plain copy. */
    a = post("cpupd?nval=0&nval=10", "not json");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM config_values WHERE profile_id = " +
                           std::to_string(atoi(a.text.c_str())),
                       "3"),
              "3");

    /* cpget refusals, each answered once. */
    const struct {
        std::string query;
        int status, code;
        std::string text;
    } gets[] = {
        {"cpget?devid=0", 200, -15, "Specified device does not exist"},
        {"cpget?nval=424242", 200, -15, "Requested profile does not exist"},
        {"cpget?devid=5", 200, -15, "Profile for specified device does not exist"},
        {"cpget?alid=3", 400, -999, ""},
        {"cpget", 400, -999, ""},
    };
    for (const auto& c : gets) {
        a = call(c.query);
        EXPECT_EQ(a.status, c.status) << c.query;
        EXPECT_EQ(a.code, c.code) << c.query;
        EXPECT_EQ(a.text, c.text) << c.query;
        if (c.code == -999)
            EXPECT_EQ(a.body, "") << c.query;
        else
            EXPECT_EQ(a.body.find("operation_result"), a.body.rfind("operation_result")) << c.query;
    }
    stop(d);
}

TEST_F(CprofWs, UpdateRefusals) {
    RunDaemon d;
    start(d);
    const std::string good = profile_body({{"NET_LAN_IP", "10.1.1.1"}});
    const std::string longkey(150, 'K');
    std::string utf8key;
    for (int i = 0; i < 60; i++)
        utf8key += "\xC3\xA9";
    const std::string count = profiles();
    const struct {
        std::string query, body;
        int code;
        std::string text;
    } cases[] = {
        {"cpupd?nval=0&nval=10", "{}", -12, "Failed to parse Profile from the provided JSON."},
        {"cpupd?nval=10", profile_body({{longkey, "x"}}), -12,
         ("Key " + longkey + " does not exist").substr(0, 99)},
        {"cpupd?nval=1&nval=2&nval=3", good, -1,
         "REQ_CPROF_UPD webservice needs one or two parameters."},
        /* The body's error is the later one. */
        {"cpupd?nval=1&nval=2&nval=3", "{}", -12,
         "Failed to parse Profile from the provided JSON."},
        {"cpupd?nval=10", profile_body({{"SYS_TZ", "a\rb"}}), -12,
         "Value of key SYS_TZ holds a carriage return or a section marker."},
        {"cpupd?nval=10", profile_body({{"NET_LAN_IP", "1"}, {"SYS_TZ", "x <<< CMDS|1 >>>"}}), -12,
         "Value of key SYS_TZ holds a carriage return or a section marker."},
        /* Values the column cannot hold, refused before anything changes. */
        {"cpupd?nval=10",
         profile_body({{"NET_LAN_IP", "10.1.1.1"}, {"SYS_TZ", std::string(65536, 'v')}}), -12,
         "Value of key SYS_TZ is longer than 65535 bytes."},
        {"cpupd?nval=10", profile_body({{"SYS_TZ", "bad\xc3\x28\xff\xfe"}}), -12,
         "Value of key SYS_TZ holds a NUL byte or text that is not UTF-8."},
        {"cpupd?nval=10", profile_body({{"SYS_TZ", std::string("a\0b", 3)}}), -12,
         "Value of key SYS_TZ holds a NUL byte or text that is not UTF-8."},
        /* A key cut at byte 99 inside a character: the half is replaced. */
        {"cpupd?nval=10", profile_body({{utf8key, "x"}}), -12,
         "Key " + utf8key.substr(0, 94) + "\xEF\xBF\xBD"},
        {"cpupd?nval=10", "[1, 2", -12, "Failed to parse json object from content."},
        {"cpupd?nval=0&devid=0", "not json", -12, "Failed to parse json object from content."},
        {"cpupd?nval=10", R"({"Profile": [{"key": "SYS_TZ"}]})", -12,
         "Some JSON array item is missing key or value."},
        {"cpupd?nval=10", R"({"Profile": [{"key": "SYS_TZ", "value": null}]})", -12,
         "Some JSON array item is missing key or value."},
        {"cpupd?nval=9999", good, -1,
         "REQ_CPROF_UPD webservice called with one parameter that does not represent existing "
         "configuration profile DB id/requested profile ID not found."},
        {"cpupd?nval=5&nval=10", good, -1,
         "REQ_CPROF_UPD webservice called with two parameters while first is non-zero."},
        {"cpupd?nval=0&nval=9999", good, -1,
         "REQ_CPROF_UPD webservice parameters: nval and nval - second nval must be valid cfg "
         "profile ID."},
        {"cpupd?nval=0&devid=5", good, -1,
         "REQ_CPROF_UPD the devid provided does not have a valid cfg profile (invalid devid?)."},
        {"cpupd?nval=0&alid=3", good, -1,
         "REQ_CPROF_UPD webservice called with two parameters but the second was not "
         "recognized."},
    };
    for (const auto& c : cases) {
        WsAnswer a = post(c.query, c.body);
        EXPECT_EQ(a.status, 400) << c.query << " " << c.body;
        EXPECT_EQ(a.code, c.code) << c.query << " " << c.body;
        EXPECT_EQ(a.text, c.text) << c.query << " " << c.body;
    }
    EXPECT_EQ(profiles(), count);
    EXPECT_EQ(values_of("10"), "NET_LAN_IP=10.0.0.1;NET_LAN_MASK=255.255.0.0;SYS_TZ=UTC");
    /* Nor in memory: the profile reads back as it was. */
    WsAnswer r = call("cpget?nval=10");
    EXPECT_EQ(r.code, 0) << r.body;
    EXPECT_NE(r.body.find("\"UTC\""), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find("vvvv"), std::string::npos);
    EXPECT_EQ(r.body.find("10.1.1.1"), std::string::npos);

    /* A creation the database refuses is answered as failed, and no later
     * write-back brings in the profile the user interface cannot name. */
    exec("CREATE TRIGGER refuse_cprof_insert BEFORE INSERT ON config_profiles FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'");
    WsAnswer a = post("cpupd?nval=0&nval=10", good);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code, -12);
    EXPECT_EQ(a.text, "Failed to sync CFG profile to DB.");
    exec("DROP TRIGGER refuse_cprof_insert");
    std::this_thread::sleep_for(std::chrono::seconds(6)); /* past a write-back cycle */
    EXPECT_EQ(profiles(), count);

    /* A value that just fits its column is stored whole. */
    a = post("cpupd?nval=10", profile_body({{"NET_LAN_IP", "10.0.0.1"},
                                            {"NET_LAN_MASK", "255.255.0.0"},
                                            {"SYS_TZ", std::string(65535, 'v')}}));
    EXPECT_EQ(a.code, 0) << a.body.substr(0, 300);
    EXPECT_EQ(wait_for("SELECT LENGTH(key_value) FROM config_values WHERE profile_id = 10 AND "
                       "key_name = 3",
                       "65535"),
              "65535");
    /* Nothing left for the write-back to retry: the stop is as quick as ever. */
    auto t0 = std::chrono::steady_clock::now();
    stop(d);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(d.log().find("not written to DB within"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("Data too long"), std::string::npos);
}

TEST_F(CprofWs, AssignmentsAndTheGovernedDevicesNextPush) {
    RunDaemon d;
    /* The sync status lives in memory only: its changes are read from the
     * log, every one of them. */
    std::string dbg = read_file(d.conf.path + "/tavikw_debug.cfg");
    dbg.replace(dbg.find("DBG_THROTTLE=1"), 14, "DBG_THROTTLE=0\nDBG_AREA_DEVSYNC=QDL_DEBUG");
    write_file(d.conf.path + "/tavikw_debug.cfg", dbg);
    /* Both were in step when the daemon stopped last. */
    exec("INSERT INTO device_stats (id_device, sync) VALUES (5, 3), (6, 3)");
    start(d);

    /* Unset on two governed devices: the column NULL, the devices in step. */
    WsAnswer a = call("cpset?nval=0&devid=5&devid=6");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text, "Devices processed: 2.");
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE id_device IN (5, 6) AND config_profile IS "
                "NULL"),
              "2");

    /* Neither device reported a firmware: no default profile to compare
     * with, every verdict fails; the column follows memory all the same. */
    a = call("cpset?nval=10&devid=[5,6]");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, -9);
    EXPECT_EQ(a.text, "Devices processed: 0.\nDevices failed: 2.");
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE id_device IN (5, 6) AND config_profile = 10"),
              "2");

    const struct {
        std::string query;
        int status, code;
        std::string text;
    } refusals[] = {
        {"cpset?nval=10&devid=0&devid=65535&devid=777", 200, -15,
         "No valid device ID to set/unset config profile was provided."},
        {"cpset?nval=10&alid=5", 200, -15,
         "No valid device ID to set/unset config profile was provided."},
        {"cpset?devid=5&nval=10", 200, -12,
         "Configuration profile ID to set/unset must be first parameter of the REQ_CPROF_SET "
         "webservice"},
        {"cpset?nval=9999&devid=5", 200, -15, "Requested profile does not exist"},
        {"cpset?nval=10", 400, -999, ""},
    };
    for (const auto& c : refusals) {
        a = call(c.query);
        EXPECT_EQ(a.status, c.status) << c.query;
        EXPECT_EQ(a.code, c.code) << c.query;
        EXPECT_EQ(a.text, c.text) << c.query;
    }

    /* A device that reported its firmware's defaults and its own configuration. */
    agentsim::Config cfg;
    cfg.port = d.port;
    cfg.server_id = "tavikw-local-0001";
    agentsim::Agent dev(cfg, "ztveka", "cprof-governed");
    ASSERT_TRUE(dev.register_device());
    for (int i = 0; i < 2; i++) {
        dev.want_def = true;
        ASSERT_TRUE(dev.push().ok());
    }
    dev.config["SYS_TZ"] = "CET"; /* its own, against the firmware's UTC */
    ASSERT_TRUE(dev.push_cfg_only().ok());
    int valid = 0;
    const std::string num = std::to_string(didstr_tonum(dev.devid.c_str(), &valid));
    const std::string autoprof =
        wait_for("SELECT COUNT(*) FROM config_profiles WHERE automatic = " + num, "1") == "1"
            ? q("SELECT id FROM config_profiles WHERE automatic = " + num)
            : "";
    ASSERT_NE(autoprof, "");
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM config_values WHERE profile_id = " + autoprof, "1"),
              "1");
    a = call("cpget?devid=" + num);
    EXPECT_NE(a.body.find("\"CET\""), std::string::npos) << a.body;

    /* Its own configuration with one address changed, governing it. */
    a = post("cpupd?nval=0&nval=" + autoprof, profile_body({{"NET_LAN_IP", "10.7.7.7"}}));
    ASSERT_EQ(a.code, 0) << a.body;
    const std::string governing = a.text;
    a = call("cpset?nval=" + governing + "&devid=" + num);
    EXPECT_EQ(a.code, 0) << a.body;
    EXPECT_EQ(a.text, "Devices processed: 1.");
    EXPECT_EQ(q("SELECT config_profile FROM devices WHERE id_device = " + num), governing);

    agentsim::Answer r = dev.push();
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_NE(r.content.find("<<< CONF|"), std::string::npos) << r.content;
    EXPECT_NE(r.content.find("NET_LAN_IP=10.7.7.7"), std::string::npos) << r.content;
    EXPECT_NE(r.content.find("SYS_TZ=CET"), std::string::npos) << r.content;

    /* Released again, with a device that was never governed: the column
     * NULL for both, the one waiting for its configuration in step. */
    a = call("cpset?nval=0&devid=" + num + "&devid=5");
    EXPECT_EQ(a.code, 0) << a.body;
    EXPECT_EQ(a.text, "Devices processed: 2.");
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE id_device IN (5, " + num +
                ") AND config_profile IS NULL"),
              "2");
    EXPECT_TRUE(d.wait_log(
        "to 3/SS_SYNC, source: WS: governing profile unset [" + num + ":" + dev.devid + "]", 5))
        << d.log();
    r = dev.push();
    EXPECT_EQ(r.content.find("<<< CONF|"), std::string::npos) << r.content;
    stop(d);
}

} // namespace
