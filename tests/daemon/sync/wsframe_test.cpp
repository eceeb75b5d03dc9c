/* wsframe_test.cpp -- the real tavikwd on the fixture configuration, its
 * option and sync webservices called with curl as the user interface calls
 * them: the option list, setting, dropping and saving user values against
 * user.ini, and the sync kinds with their effects in memory, seen through
 * the answers a simulated agent gets. */
#include <gtest/gtest.h>
#include <json.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agentsim.h"
#include "ids.h"
#include "rundaemon.h"
#include "wscurl.h"

namespace {

using Reply = WsReply;

// Fixture that gives each test its own daemon process and configuration directory, while the
// database is shared and therefore reset before each start. Tests send a request path through
// get() and judge the JSON body with result_of() and option_member(), because the webservice
// reports refusals inside a 200 answer. Effects outside the answer are read from user.ini, the
// daemon's log or the database.
class WsFrame : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    // Constructed with the fixture, so d.conf.path already exists when SetUp derives user_ini from
    // it; the process itself runs only after start().
    RunDaemon d{};
    std::string user_ini;
    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        // Must precede start(): rows left by an earlier test would otherwise be loaded by the new
        // daemon.
        daemon_db_reset(db);
        user_ini = d.conf.path + "/user.ini";
        d.start({"-d", "5", "-a", "5"});
        // Requests sent before the listeners are up could fail to connect. When this assertion
        // fails, the test body is skipped but TearDown still runs.
        ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    }
    void TearDown() override {
        // SetUp may have stopped before start(), leaving no process to signal. The exit status is
        // checked with EXPECT so that a bad exit still lets the connection be closed.
        if (d.pid > 0) {
            d.signal(SIGTERM);
            EXPECT_EQ(d.wait_exit(20), 0);
        }
        if (db)
            mysql_close(db);
    }
    // The path goes in without a leading slash and with its query already percent-encoded.
    Reply get(const std::string& path) {
        return ws_get(d.port, path);
    }
};

/* The operation result of an answer as "code:description"; "-" without one. */
std::string result_of(const std::string& body) {
    // An empty or unparsable body yields null, which falls through to "-" just like a document
    // without operation_result.
    json_object* doc = json_tokener_parse(body.c_str());
    json_object *res, *code, *desc;
    std::string out = "-";
    if (doc && json_object_object_get_ex(doc, "operation_result", &res) &&
        json_object_object_get_ex(res, "Code", &code) &&
        json_object_object_get_ex(res, "Description", &desc))
        out = std::to_string(json_object_get_int(code)) + ":" + json_object_get_string(desc);
    // The objects fetched above are borrowed from doc, so out has to be built as a copy before
    // this releases them. Null is accepted here.
    json_object_put(doc);
    return out;
}

/* Member m of the "configuration" entry whose "Option" is opt, as text;
 * "?" without that entry. */
std::string option_member(const std::string& body, const std::string& opt, const char* m) {
    // "?" also comes back when the entry exists but lacks member m, while a JSON null member gives
    // "". Asking for "Option" itself is thus a pure presence test, since an entry can only match
    // by having it.
    json_object* doc = json_tokener_parse(body.c_str());
    json_object *list, *v;
    std::string out = "?";
    if (doc && json_object_object_get_ex(doc, "configuration", &list))
        for (size_t i = 0; i < json_object_array_length(list); i++) {
            json_object* e = json_object_array_get_idx(list, i);
            // v is used twice: it holds the option's name for the comparison, then is overwritten
            // with member m. The order of the conditions matters.
            if (json_object_object_get_ex(e, "Option", &v) && opt == json_object_get_string(v) &&
                json_object_object_get_ex(e, m, &v))
                out = json_object_get_string(v) ? json_object_get_string(v) : "";
        }
    json_object_put(doc);
    return out;
}

// The steps build on each other: each expects the memory and user.ini contents that the previous
// one left.
TEST_F(WsFrame, OptionsAgainstUserIni) {
    Reply r = get("getcf");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(result_of(r.body), "-");
    EXPECT_EQ(option_member(r.body, "DEVICE_INTERVAL_DEFAULT", "Default"), "260") << r.body;
    EXPECT_EQ(option_member(r.body, "DEVICE_INTERVAL_DEFAULT", "Minimum"), "30");
    EXPECT_EQ(option_member(r.body, "DCL_DBEXPORT", "Caption"), "Changes Tracker enabled");
    EXPECT_EQ(option_member(r.body, "LISTENER_THREADS", "Option"), "?"); /* hidden, not user */
    // Kept as the value to expect once the user value is dropped again, so the test does not
    // depend on what the fixture configuration sets.
    const std::string actual = option_member(r.body, "DEVICE_INTERVAL_DEFAULT", "Actual Value");

    /* Set: memory and the file. */
    r = get("setcf?optid=DEVICE_INTERVAL_DEFAULT&optval=120");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(result_of(r.body), "0:") << r.body;
    EXPECT_EQ(option_member(r.body, "DEVICE_INTERVAL_DEFAULT", "User Value"), "120") << r.body;
    EXPECT_EQ(option_member(r.body, "DEVICE_INTERVAL_DEFAULT", "Actual Value"), "120");
    EXPECT_EQ(option_member(r.body, "DCL_DBEXPORT", "Option"), "?"); /* that one option only */
    // The whole file is compared, which also proves that options without a user value are not
    // written out.
    EXPECT_EQ(read_file(user_ini), "DEVICE_INTERVAL_DEFAULT=120\n");

    /* A value the option cannot take: refused, nothing changes. */
    r = get("setcf?optid=DEVICE_INTERVAL_DEFAULT&optval=abc");
    EXPECT_EQ(result_of(r.body), "-22:Invalid data type provided (unable to convert).") << r.body;
    EXPECT_EQ(read_file(user_ini), "DEVICE_INTERVAL_DEFAULT=120\n");
    // Asked anew with getcf, so that memory is checked and not just the refusal's own answer.
    EXPECT_EQ(option_member(get("getcf").body, "DEVICE_INTERVAL_DEFAULT", "User Value"), "120");

    /* optid alone: the user value leaves memory, the file keeps it. */
    r = get("setcf?optid=DEVICE_INTERVAL_DEFAULT");
    EXPECT_EQ(result_of(r.body), "0:") << r.body;
    EXPECT_EQ(option_member(r.body, "DEVICE_INTERVAL_DEFAULT", "Actual Value"), actual);
    EXPECT_EQ(read_file(user_ini), "DEVICE_INTERVAL_DEFAULT=120\n");
    /* optid=0: the file rewritten from memory. */
    r = get("setcf?optid=0");
    EXPECT_EQ(result_of(r.body), "0:") << r.body;
    // The previous step removed the only user value from memory, so the rewrite leaves an empty
    // file.
    EXPECT_EQ(read_file(user_ini), "");

    /* Hostile values reach the file only as the option's own type. */
    EXPECT_EQ(result_of(get("setcf?optid=DCL_FILEEXPORT&optval=$(id)").body).substr(0, 2), "0:");
    // Decoded, the value is 90, a quote, a newline, FIRMWARE_AUTODOWNLOAD=0, another newline and a
    // touch command. The leading number is enough for it to be accepted, unlike "abc" above, and
    // only 90 is kept.
    EXPECT_EQ(result_of(get("setcf?optid=DEVICE_INTERVAL_DEFAULT&optval=90%27%0AFIRMWARE_"
                            "AUTODOWNLOAD=0%0A$(touch%20" +
                            d.conf.path + "/owned)")
                            .body)
                  .substr(0, 2),
              "0:");
    // An exact match shows that the embedded newline added no second option and that the text
    // "$(id)" was reduced to "nonempty".
    EXPECT_EQ(read_file(user_ini), "DCL_FILEEXPORT=nonempty\nDEVICE_INTERVAL_DEFAULT=90\n");
    EXPECT_FALSE(std::filesystem::exists(d.conf.path + "/owned"));
    // The mask drops the set-id and sticky bits; what remains must be 0600, readable and writable
    // by the owner alone.
    EXPECT_EQ(std::filesystem::status(user_ini).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Texts are compared whole, so their spelling must match the daemon's. SERV_TUNSSH_PORT is a
    // real setting, yet gets the same answer as an unknown name.
    const struct {
        const char* path;
        const char* result;
    } refused[] = {
        {"setcf?optid=A&optval=1&text=x", "-1:Invalid parmeter"},
        {"setcf", "-1:Invalid parmeter"},
        {"setcf?devid=4", "-1:Invalid parameter"},
        {"setcf?devid=4&optval=1", "-1:Invalid parameter provided / unable to process."},
        {"setcf?optid=NO_SUCH", "-4:Requested parameter does not exist."},
        {"setcf?optid=NO%0ASUCH&optval=1", "-4:Requested parameter does not exist."},
        {"setcf?optid=SERV_TUNSSH_PORT&optval=23", "-4:Requested parameter does not exist."},
    };
    for (const auto& c : refused) {
        r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(result_of(r.body), c.result) << c.path << "\n" << r.body;
    }
    EXPECT_EQ(read_file(user_ini), "DCL_FILEEXPORT=nonempty\nDEVICE_INTERVAL_DEFAULT=90\n");
}

TEST_F(WsFrame, SyncKinds) {
    agentsim::Config cfg;
    cfg.port = d.port;
    cfg.server_id = "tavikw-local-0001";
    agentsim::Agent a(cfg, "ztveka", "wsframe-sync");
    ASSERT_TRUE(a.register_device());
    ASSERT_TRUE(a.push().ok());
    int valid = 0;
    const std::string dev = std::to_string(didstr_tonum(a.devid.c_str(), &valid));
    /* The device's row written; the intake's next cycle waits for its idle time. */
    for (int i = 0; i < 150 && testdb_value(db, "SELECT COUNT(*) FROM devices WHERE id_device = " +
                                                    dev) != "1";
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop ends on success or after 150 waits of 100 ms, about 15 seconds, so the condition is
    // asked once more to tell the two apart.
    ASSERT_EQ(testdb_value(db, "SELECT COUNT(*) FROM devices WHERE id_device = " + dev), "1");

    /* A device change committed as the user interface commits it, then the
     * sync-all: taken in at once, not at the end of the intake's idle time. */
    testdb_exec(db, "UPDATE devices SET hostname_desired = 'ui-name', gui_version = 1 WHERE "
                    "id_device = " +
                        dev);
    // Written after the device row, because this number announces the change: the daemon logs it
    // as commit 1, equal to the row's gui_version. Announced first, it could be picked up before
    // the row had changed.
    testdb_exec(db, "UPDATE product_flags SET version = 1 WHERE id = 'user_devchg_version'");
    auto t0 = std::chrono::steady_clock::now();
    Reply r = get("synch");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(result_of(r.body), "0:Old-style sync-all event from GUI.") << r.body;
    // A second request straight after the first is accepted with the same answer.
    EXPECT_EQ(result_of(get("synch").body), "0:Old-style sync-all event from GUI.");
    EXPECT_TRUE(d.wait_log("New db commit (1) detected.", 10)) << d.log();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Without query parameters the daemon logs a count of 0 and -1 for each of the three values.
    EXPECT_NE(d.log().find("UI sync (params (0): -1/-1/-1) requested."), std::string::npos);
    // The new name reaches the agent in a push answer, not necessarily the first, so up to ten
    // pushes are made 300 ms apart.
    for (int i = 0; i < 10 && a.hostname != "ui-name"; i++) {
        ASSERT_TRUE(a.push().ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(a.hostname, "ui-name");

    /* A script, its profile and family rows as the user interface writes them. */
    testdb_exec(db, "INSERT INTO custom_scripts (id, code, version) VALUES (21, 'echo y', 2)");
    testdb_exec(db, "INSERT INTO custom_scripts_aprof_map (agent_profile, script) VALUES (1, 21)");
    testdb_exec(db, "INSERT INTO custom_scripts_devtype_map (dev_type, script) VALUES (5, 21)");
    agentsim::Answer pushed = a.push();
    // The control: rows in the database alone do not reach the agent before a sync. The dot ends
    // the id, so a script 210 would not match.
    EXPECT_EQ(pushed.content.find("CUSTSCRIPT_ADD 21."), std::string::npos) << pushed.content;
    // Moving the table away makes its read fail. Both outcomes carry code 1, so only the
    // description tells them apart. EXPECT lets the test go on to restore the table even if the
    // check fails.
    testdb_exec(db, "RENAME TABLE custom_scripts TO custom_scripts_away");
    EXPECT_EQ(result_of(get("synch?optid=0&nval=30").body), "1:Failed to sync DB table.");
    testdb_exec(db, "RENAME TABLE custom_scripts_away TO custom_scripts");
    EXPECT_EQ(result_of(get("synch?optid=0&nval=30").body), "1:DB table has been synced.");
    for (const char* p : {"synch?optid=0&nval=31", "synch?optid=0&nval=32"}) {
        r = get(p);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "") << p;
    }
    pushed = a.push();
    // Script id 21 with version 2, as inserted above.
    EXPECT_NE(pushed.content.find("CUSTSCRIPT_ADD 21.2"), std::string::npos) << pushed.content;

    /* The change log's settings read again. */
    r = get("synch?optid=2&nval=0");
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(d.wait_log("Reloading DCL atom logging configuration.", 5)) << d.log();
    EXPECT_EQ(d.log().find("Unable to read DCL atom log settings from DB."), std::string::npos);

    // Order and number of parameters count: optid=0&nval=30 is accepted above, but the same pair
    // swapped is refused, as is a third parameter. A numeric but unknown optid (3) and a
    // non-numeric one (x) give different texts.
    const struct {
        const char* path;
        const char* result; /* "" for an empty body */
    } cases[] = {
        {"synch?optid=0&nval=28", ""},
        {"synch?optid=1&nval=7", ""},
        {"synch?devid=[3,4]", ""},
        {"synch?mgid=1&optid=0", ""},
        {"synch?optid=0&nval=99", "1:Unknown DB table (cannot sync)."},
        {"synch?optid=0&nval=30&nval=31", "1:DB table index is missing."},
        {"synch?optid=1&nval=7&devid=2", "1:Commit sync - commit number is missing."},
        {"synch?optid=3&nval=0", "1:Unknown DB sync type."},
        {"synch?optid=x&nval=0", "1:Unknown sync option value."},
        {"synch?optid=0", "1:Unknown sync type or invalid parameters."},
        {"synch?nval=30&optid=0", "1:Unknown sync type or invalid parameters."},
        {"synch?alid=1", "1:Unknown sync type or invalid parameters."},
    };
    // For an expected empty answer the raw body is compared, since result_of() would return "-"
    // for any body without a result.
    for (const auto& c : cases) {
        r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        if (c.result[0])
            EXPECT_EQ(result_of(r.body), c.result) << c.path << "\n" << r.body;
        else
            EXPECT_EQ(r.body, "") << c.path;
    }
}

} // namespace
