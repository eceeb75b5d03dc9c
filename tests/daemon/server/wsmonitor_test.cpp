/* wsmonitor_test.cpp -- the monitoring webservices on two real listener
 * threads in the test process, over a registry fixture with states hard to
 * reach through a running daemon (a failed and a waiting tunnel, a device
 * never heard from, a deleted member, an inactive alert), called with curl:
 * the dashboard against a golden document, a group's subsets, an alert's
 * devices, clearing an alert and excluding devices from group alerts. */
#include <gtest/gtest.h>
#include <json.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "../monitor/alertfix.h"
#include "agentsuite.h"
#include "aprof.h"
#include "dashboard.h"
#include "testdb.h"
#include "testutil.h"
#include "tunmgr.h"
#include "tunslots.h"
#include "wscurl.h"

// Builds devices, groups, alerts and tunnels once in the daemon's own global tables, then asks for
// them over HTTP and compares the replies with expected documents and with those tables. The tests
// share that state: dashboard and subset replies are derived from it, while the clearing and
// excluding tests change it through the webservice. What a test alters it therefore puts back,
// since other tests count on the same fixture. Alert ids come from the fixture at run time, so
// expected texts carry ${X} placeholders that with_ids() fills in just before a request or
// comparison.
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

using namespace alertfix;

using Reply = WsReply;

Reply get(const std::string& path) {
    return ws_get(listen_port, path);
}

/* Fixture alerts by letter: index. */
std::map<char, int> al;
// The map's operator[] adds a missing letter with index 0, so a letter that SetUpTestSuite did not
// register gives the id of alerts[0] and no error.
std::string id(char c) {
    return std::to_string(alerts[al[c]].dbid);
}

/* text with every ${X} replaced by the database id of alert X. */
std::string with_ids(std::string text) {
    for (size_t p; (p = text.find("${")) != std::string::npos;)
        text.replace(p, 4, id(text[p + 2]));
    return text;
}

// The fixture is set up per suite, not per test, so db and the global tables outlive each test. A
// test that changes a tunnel state, an alert counter or a device flag has to restore it before it
// ends.
class WsMonitor : public ::testing::Test {
  protected:
    static inline MYSQL* db = nullptr;
    static void SetUpTestSuite() {
        agent_suite_up("WsMonitor");
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        // Rows left in the table could clash with the ids inserted below, and the counters read
        // back in ClearAlert must come from this run.
        testdb_exec(db, "DELETE FROM alerts");
        aprof_word(agent_profiles[0].numeric_elems[APR_INT_REG]).store(60);
        // One clock reading serves every device, so the ages are exactly 0, 300 and 1800 seconds
        // apart from it and the devices cannot drift against each other.
        time_t now = time(nullptr);
        device(301)->last_contact = now;                              /* Online, Synced */
        device(302, DEVT_CONEL, SS_TBS)->last_contact = now - 5 * 60; /* Delayed, Pending */
        device(303, DEVT_CONEL, SS_ERR)->last_contact = 0;            /* never: Late */
        device(304);
        // Device 304 stays a member of group 5: the dashboard still counts it among the 4 devices,
        // but the freshness and the sync lights each add up to 3.
        device_flags(304).store(DELETED);
        device(305, DEVT_CONEL, SS_NONE)->last_contact = now; /* Online, Pending */
        device(306)->last_contact = now - 30 * 60;            /* Late, Synced */
        // Above the limit of 40 that the alerts use, so evaluating alert A on this device raises
        // it.
        d_devices[301].temperature = 50;
        group(1, {301, 302, 303, 305, 306});
        group(5, {301, 302, 303, 304});
        group(7, {306});
        // A dead group stays out of the dashboard's groups, and asking for its subsets must answer
        // as for a group that does not exist.
        group(9, {301})->dead.store(1);
        al['A'] = alert(AT_DEVICE, SPEC_TEMP, OP_GT, 40, 0, nullptr, 301);
        al['B'] = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_GT, 40, 0, nullptr, 0, 5, 1);
        al['C'] = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_GT, 40, 0, nullptr, 0, 5, 1);
        al['D'] = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_GT, 40, 0, nullptr, 0, 5, 1);
        al['E'] = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_GT, 40, 0, nullptr, 0, 5, 1);
        // The rows start with counter 3, whatever the counters in memory are. A's row later
        // differs from its value in memory (3 against 1), which lets ClearAlert see which rows a
        // sync has written.
        for (auto& [c, i] : al)
            testdb_exec(db, "INSERT INTO alerts (id, name, counter) VALUES (" + id(c) + ", '" +
                                std::string(1, c) + "', 3)");
        // Only A is evaluated; B to E get their states by direct assignment. D is left as created,
        // so it counts as active with nothing in the past.
        ASSERT_EQ(evaluate(db, al['A']), 0); /* raised, 301 triggered */
        alerts[al['B']].counter = 3;         /* fired before, now quiet */
        alerts[al['C']].active = 0;          /* found invalid */
        alerts[al['E']].enabled = 0;
        tunnels[0].status = TUN_ERR;
        tunnels[1].status = TUN_PREP;
    }
    static void TearDownTestSuite() {
        // The tunnel slots are process globals, so they are released here and not left for
        // whatever runs next in this process.
        tunnels[0].status = tunnels[1].status = TUN_NOTUSED;
        mysql_close(db);
        agent_suite_down();
    }
};

// Group 5 shows how the alert lights count: Active 2 is B and D, Past+Inv 2 is B (fired before)
// and C (invalid), and the disabled E appears nowhere. B is thus in two lights at once. In group
// 1, Online 2 is 301 and 305, Late 2 is 303 and 306, and Pending 2 is 302 and 305. Groups "Bad" 2
// stands for groups 1 and 5, which have state B.
const char* const golden_dashboard = R"({
  "groups": [
    {"name": "", "state": "B", "id": 1, "devices": 5, "lights": [
      {"name": "Freshness", "state": "W", "lights": [
        {"caption": "Online", "onlight": "2", "subset_id": 0},
        {"caption": "Delayed", "onlight": "1", "subset_id": 1},
        {"caption": "Late", "onlight": "2", "subset_id": 2}]},
      {"name": "Sync Status", "state": "B", "lights": [
        {"caption": "Synced", "onlight": "2", "subset_id": 3},
        {"caption": "Pending", "onlight": "2", "subset_id": 4},
        {"caption": "Error", "onlight": "1", "subset_id": 5}]},
      {"name": "Alerts", "state": "B", "lights": [
        {"caption": "Active", "onlight": "1", "subset_id": 6},
        {"caption": "Past+Inv", "onlight": "0", "subset_id": 7},
        {"caption": "Raised", "onlight": "1", "subset_id": 8}]}]},
    {"name": "", "state": "B", "id": 5, "devices": 4, "lights": [
      {"name": "Freshness", "state": "W", "lights": [
        {"caption": "Online", "onlight": "1", "subset_id": 0},
        {"caption": "Delayed", "onlight": "1", "subset_id": 1},
        {"caption": "Late", "onlight": "1", "subset_id": 2}]},
      {"name": "Sync Status", "state": "B", "lights": [
        {"caption": "Synced", "onlight": "1", "subset_id": 3},
        {"caption": "Pending", "onlight": "1", "subset_id": 4},
        {"caption": "Error", "onlight": "1", "subset_id": 5}]},
      {"name": "Alerts", "state": "W", "lights": [
        {"caption": "Active", "onlight": "2", "subset_id": 6},
        {"caption": "Past+Inv", "onlight": "2", "subset_id": 7},
        {"caption": "Raised", "onlight": "0", "subset_id": 8}]}]},
    {"name": "", "state": "W", "id": 7, "devices": 1, "lights": [
      {"name": "Freshness", "state": "B", "lights": [
        {"caption": "Online", "onlight": "0", "subset_id": 0},
        {"caption": "Delayed", "onlight": "0", "subset_id": 1},
        {"caption": "Late", "onlight": "1", "subset_id": 2}]},
      {"name": "Sync Status", "state": "G", "lights": [
        {"caption": "Synced", "onlight": "1", "subset_id": 3},
        {"caption": "Pending", "onlight": "0", "subset_id": 4},
        {"caption": "Error", "onlight": "0", "subset_id": 5}]},
      {"name": "Alerts", "state": "G", "lights": [
        {"caption": "Active", "onlight": "0", "subset_id": 6},
        {"caption": "Past+Inv", "onlight": "0", "subset_id": 7},
        {"caption": "Raised", "onlight": "0", "subset_id": 8}]}]}
  ],
  "lights": [
    {"name": "Global", "caption": "Groups", "onlight": "", "state": "W"},
    {"name": "Tunnels", "caption": "Failed", "onlight": "1", "state": "B"},
    {"name": "Groups", "caption": "Bad", "onlight": "2", "state": "B"}
  ],
  "helptxt": [
    "Some groups have late devices, synchronization errors or triggered alerts. See red groups below.",
    "Some of your tunnels are in failed state. Inspect tunnels."
  ],
  "triggered alerts": [${A}],
  "invalid alerts": [${C}],
  "past alerts": [${B}]
})";

TEST_F(WsMonitor, DashboardDocument) {
    Reply r = get("dashb");
    ASSERT_EQ(r.status, 200);
    // Compares the content first; the layout is checked separately below, so a failure tells which
    // of the two is wrong.
    EXPECT_TRUE(same_json(r.body, with_ids(golden_dashboard))) << r.body;
    /* json-c's pretty form: two-space indentation, one member per line. */
    json_object* doc = json_tokener_parse(r.body.c_str());
    EXPECT_EQ(r.body, json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY));
    json_object_put(doc);
    // The check above compares json-c with its own output and would pass for any layout json-c
    // chose. This fragment pins the actual text: the indentation and no space after a colon.
    EXPECT_NE(r.body.find("\n  \"groups\":[\n    {\n      \"name\":\"\",\n"), std::string::npos)
        << r.body;

    /* Tunnels only waiting: their own help text under the groups' one; none in
     * use: "Defined" "0" and no tunnel text. */
    tunnels[0].status = TUN_NOTUSED;
    r = get("dashb");
    json_object* d = json_tokener_parse(r.body.c_str());
    json_object *lights, *help;
    // lights and help are borrowed from d, as are the strings printed from them, so every
    // comparison must come before json_object_put(d).
    ASSERT_TRUE(json_object_object_get_ex(d, "lights", &lights));
    ASSERT_TRUE(json_object_object_get_ex(d, "helptxt", &help));
    EXPECT_TRUE(same_json(json_object_to_json_string(json_object_array_get_idx(lights, 1)),
                          R"({"name":"Tunnels","caption":"Waiting","onlight":"1","state":"W"})"));
    EXPECT_TRUE(same_json(
        json_object_to_json_string(help),
        R"(["Some groups have late devices, synchronization errors or triggered alerts. See red groups below.",
            "Some of your tunnels are waiting for devices. Inspect tunnels."])"));
    json_object_put(d);
    tunnels[1].status = TUN_NOTUSED;
    r = get("dashb");
    d = json_tokener_parse(r.body.c_str());
    ASSERT_TRUE(json_object_object_get_ex(d, "lights", &lights));
    EXPECT_TRUE(same_json(json_object_to_json_string(json_object_array_get_idx(lights, 1)),
                          R"({"name":"Tunnels","caption":"Defined","onlight":"0","state":"G"})"));
    json_object_put(d);
    // Both slots go back to the suite's states, because the golden document, used again in the
    // next test, expects one failed tunnel.
    tunnels[0].status = TUN_ERR;
    tunnels[1].status = TUN_PREP;
}

/* The tunnel manager holds tunnels_lock while its programs run (key
 * generation, the web server reload, the gateway scripts): the dashboard
 * is answered meanwhile, with the slots' states as they stand. */
TEST_F(WsMonitor, DashboardWhileTheTunnelManagerHoldsItsLock) {
    /* Locked and unlocked by one thread, as a mutex must be. */
    std::promise<void> held, answered;
    std::thread manager([&] {
        pthread_mutex_lock(&tunnels_lock);
        held.set_value();
        // The wait is bounded so that a dashboard needing the lock gets it after 4 seconds and the
        // test fails on time instead of hanging. Normally the answer ends the wait at once.
        answered.get_future().wait_for(std::chrono::seconds(4));
        pthread_mutex_unlock(&tunnels_lock);
    });
    // The clock starts only once the lock is known to be held; otherwise a request could slip in
    // before the manager thread and prove nothing.
    held.get_future().wait();
    auto t0 = std::chrono::steady_clock::now();
    Reply r = get("dashb");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    answered.set_value();
    // The thread uses both promises by reference, so it must have finished before they go out of
    // scope.
    manager.join();
    EXPECT_EQ(r.status, 200);
    // The limit lies between a prompt answer and the 4 seconds the lock would be held if the
    // request had to wait for it.
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(same_json(r.body, with_ids(golden_dashboard))) << r.body;
}

TEST_F(WsMonitor, GroupSubsets) {
    // mgsset takes the subset_id numbers of the dashboard's lights, 0 to 8. Subsets 0 to 5 list
    // device ids, 6 to 8 alert ids. The lists may be shorter than the light's count: group 5 shows
    // Past+Inv 2 but subset 7 holds only B, and group 1 shows Pending 2 but subset 4 leaves out
    // 305.
    const struct {
        std::string params, want;
    } cases[] = {
        {"mgid=5&mgsset=0", "[301]"},
        {"mgid=5&mgsset=1", "[302]"},
        {"mgid=5&mgsset=2", "[303]"},
        {"mgid=5&mgsset=3", "[301]"},
        {"mgid=5&mgsset=4", "[302]"},
        {"mgid=5&mgsset=5", "[303]"},
        {"mgid=5&mgsset=6", "[${B},${D}]"},
        {"mgid=5&mgsset=7", "[${B}]"}, /* the inactive one is not listed */
        {"mgid=5&mgsset=8", "[]"},
        {"mgid=1&mgsset=4", "[302]"},  /* never synchronised: not pending here */
        {"mgid=1&mgsset=8", "[${A}]"}, /* device alerts under the head group */
        {"mgid=7&mgsset=2", "[306]"},
    };
    for (const auto& c : cases) {
        Reply r = get("mgget?" + c.params);
        EXPECT_EQ(r.status, 200) << c.params;
        EXPECT_TRUE(same_json(
            r.body,
            with_ids(R"({"operation_result":{"Code":0,"Description":"Success"},"subsect_list":)" +
                     c.want + "}")))
            << c.params << ": " << r.body;
        /* Written directly, in json-c's pretty form all the same. */
        json_object* doc = json_tokener_parse(r.body.c_str());
        EXPECT_EQ(r.body, json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY)) << c.params;
        json_object_put(doc);
    }
    // The parameters are accepted only as mgid followed by mgsset, with nothing after them. Bad
    // parameters give -1, while well-formed ones naming an unknown group or subset give -15.
    const struct {
        std::string params;
        int code;
        const char* text;
    } errors[] = {
        {"", -1, "Invalid parameter(s)"},
        {"mgsset=1&mgid=5", -1, "Invalid parameter(s)"},
        {"mgid=5&mgsset=1&mgid=5", -1, "Invalid parameter(s)"},
        {"mgid=5", -1, "Invalid parameter(s)"},
        {"mgid=6&mgsset=1", -15, "Such group does not exist"},
        {"mgid=9&mgsset=1", -15, "Such group does not exist"}, /* dead */
        {"mgid=70000&mgsset=1", -15, "Such group does not exist"},
        {"mgid=5&mgsset=9", -15, "Such subset does not exist"},
        {"mgid=5&mgsset=-1", -15, "Such subset does not exist"},
    };
    for (const auto& e : errors) {
        Reply r = get("mgget?" + e.params);
        // These errors travel in operation_result; the HTTP status stays 200, so a caller looking
        // at the status alone would miss them.
        EXPECT_EQ(r.status, 200) << e.params;
        EXPECT_TRUE(same_json(r.body, R"({"operation_result":{"Code":)" + std::to_string(e.code) +
                                          R"(,"Description":")" + e.text + "\"}}"))
            << e.params << ": " << r.body;
    }
}

TEST_F(WsMonitor, AlertDevices) {
    // An unknown alert gives an empty list, a call without parameters gives 401, and a wrongly
    // named parameter gives 200 with no body at all.
    const struct {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"altrd?alid=${A}", 200, "[\n  301\n]"},
        {"alpad?alid=${A}", 200, "[\n]"},
        {"altrd?alid=424242", 200, "[\n]"},
        {"alpad?alid=424242", 200, "[\n]"},
        /* the whole id: cut to 16 bits it would name no fixture alert */
        {"altrd?alid=" + std::to_string(alerts[al['A']].dbid & 0xFFFF), 200, "[\n]"},
        {"altrd", 401, ""},
        {"alpad", 401, ""},
        {"altrd?devid=301", 200, ""},
    };
    for (const auto& c : cases) {
        Reply r = get(with_ids(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        // Compared byte for byte, unlike the other replies, so that the empty list "[\n]" and an
        // empty body stay distinct.
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_F(WsMonitor, ClearAlert) {
    // The refused calls come before the one that succeeds, so the counters checked afterwards also
    // show that none of them cleared A.
    const struct {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"clral", 401, ""},
        {"clral?devid=5", 401, ""}, /* no alert named: nothing cleared, not a success */
        {"clral?alid=424242", 401, ""},
        {"clral?alid=${A}", 403, ""}, /* triggered */
        {"clral?alid=${B}", 200, R"({"operation_result":{"Code":0,"Description":"success"}})"},
    };
    for (const auto& c : cases) {
        Reply r = get(with_ids(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        // An empty body is not a JSON document, so it is compared as plain text.
        if (c.body.empty())
            EXPECT_EQ(r.body, "") << c.path;
        else
            EXPECT_TRUE(same_json(r.body, c.body)) << r.body;
    }
    // A keeps the 1 it got when the suite evaluated it. B drops from 3 to 0 and is marked for a
    // database update, which alert_sync() then carries out.
    EXPECT_EQ(alerts[al['A']].counter, 1);
    EXPECT_EQ(alerts[al['B']].counter, 0);
    EXPECT_EQ(alerts[al['B']].dbupdate, 1);
    int idx[] = {al['B']};
    ASSERT_EQ(alert_sync(db, idx, 1), 0);
    EXPECT_EQ(testdb_value(db, "SELECT counter FROM alerts WHERE id = " + id('B')), "0");
    // Only B's index was handed to alert_sync(), so A's row still has the 3 it was inserted with,
    // not the 1 in memory.
    EXPECT_EQ(testdb_value(db, "SELECT counter FROM alerts WHERE id = " + id('A')), "3");
    // Puts B back among the past alerts, where the golden document and subset 7 of group 5 expect
    // it.
    alerts[al['B']].counter = 3;
}

TEST_F(WsMonitor, ExcludeDevicesFromGroupAlerts) {
    const char* ok = R"({"operation_result":{"Code":0,"Description":"success"}})";
    // The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
    auto fail = [](const char* text) {
        return std::string(R"({"operation_result":{"Code":-1,"Description":")") + text + "\"}}";
    };
    // The rows run in order and the flags carry over from one to the next: [301,302] sets both,
    // then 302 and 301 are cleared one at a time, and the last row leaves both at 0 as the suite
    // began. The refused rows come first and expect 0, so [301,399] also proves that one unknown
    // device keeps the valid one from being set.
    const struct {
        std::string params;
        int status;
        std::string body;
        int f301, f302; /* the devices' flags afterwards */
    } cases[] = {
        {"alid=0&mgid=0&nval=1", 401, fail("No error"), 0, 0},
        {"alid=0&mgid=0&nval=2&devid=301", 200,
         fail("Alert ignore - third parameter must numval and set/unset (0/1)"), 0, 0},
        {"alid=0&mgid=0&nval=1&devid=399", 200,
         fail("Alert ignore - xth. parameter must be Device ID and it must exist."), 0, 0},
        {"alid=0&mgid=0&nval=1&devid=[301,399]", 200,
         fail("Alert ignore - xth. parameter must be Device ID and it must exist."), 0, 0},
        {"alid=0&mgid=0&nval=1&devid=304", 200, /* deleted */
         fail("Alert ignore - xth. parameter must be Device ID and it must exist."), 0, 0},
        {"alid=1&mgid=0&nval=1&devid=301", 200,
         fail("Alert ignore - first parameter must be Alert ID + must be 0 ATM."), 0, 0},
        {"alid=0&mgid=5&nval=1&devid=301", 200,
         fail("Alert ignore - second parameter must be MonGrp ID + must be 0 ATM."), 0, 0},
        {"mgid=0&alid=0&nval=9&devid=301", 200, /* the last error's text */
         fail("Alert ignore - third parameter must numval and set/unset (0/1)"), 0, 0},
        {"alid=0&mgid=0&nval=1&devid=[301,302]", 200, ok, 1, 1},
        {"alid=0&mgid=0&nval=0&devid=302", 200, ok, 1, 0},
        {"alid=0&mgid=0&nval=0&devid=301", 200, ok, 0, 0},
    };
    for (const auto& c : cases) {
        Reply r = get("align?" + c.params);
        EXPECT_EQ(r.status, c.status) << c.params;
        EXPECT_TRUE(same_json(r.body, c.body)) << c.params << ": " << r.body;
        // Both flags are read straight from the daemon's table after every row, so a refused call
        // that still changed a device is caught at the row that did it.
        EXPECT_EQ(device_ignores_groups(301).load(), c.f301) << c.params;
        EXPECT_EQ(device_ignores_groups(302).load(), c.f302) << c.params;
    }
}

} // namespace
