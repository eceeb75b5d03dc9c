/* aprof_ws_test.cpp -- the agent-profile webservices of the real daemon
 * called as the user interface calls them: profiles read, edited pair by
 * pair, created, deleted and assigned, saves the database refuses (through
 * test triggers), and overlapping assignments that must not deadlock. */
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "wsdaemon.h"

namespace {

// Starts the real daemon on a seeded database and compares each webservice answer with the rows it
// leaves behind. Setup adds an editable profile 2, a built-in profile 3 and 650 devices; the tests
// then create, edit, delete and assign profiles. A follow-up request often shows what the daemon
// holds in memory, which has to agree with the database even after a refused write. Many steps
// build on the state left by earlier ones, so their order matters. Triggers created by a test live
// in the database itself and are removed before and after it.
class AprofWs : public WsDaemon {
  protected:
    /* The test's own triggers and table, from an earlier run too. */
    void clean() {
        // A test creates only some of these, hence IF EXISTS. The tracing trigger writes to the
        // table dropped below, so it goes first: left alone, it would make later device updates
        // fail.
        for (const char* t : {"refuse_aprof_insert", "refuse_aprof_update", "refuse_aprof_delete",
                              "refuse_device_update", "trace_device_update"})
            testdb_exec(db, std::string("DROP TRIGGER IF EXISTS ") + t);
        testdb_exec(db, "DROP TABLE IF EXISTS apass_trace");
    }
    void SetUp() override {
        WsDaemon::SetUp();
        // A fatal assertion in the base setup only returns from that function, so without this
        // check the seeding would go on without a working setup.
        if (HasFatalFailure())
            return;
        clean();
        exec("INSERT INTO agent_profiles (id, profile_name, int_ping, int_regular, int_debug, "
             "int_fallback, int_fallback_debug, smallcycles, connfail_tolerance, system) VALUES "
             "(2, 'Field', 20, 300, 10, 60, 30, 5, 5, 0), (3, 'Builtin', 10, 260, 10, 60, 30, 5, "
             "5, 1)");
        /* 1..601 on the default profile, 602..650 on profile 2. */
        exec("INSERT INTO devices (id_device, devid, device_token, cert_token, machine_id, "
             "dev_type, agent_profile) SELECT seq, 'x', REPEAT('a', 32), REPEAT('b', 32), "
             "CONCAT('ap', seq), 1, IF(seq > 601, 2, 1) FROM seq_1_to_650");
    }
    void TearDown() override {
        // The connection can be null when setup failed early. The cleanup needs it, so it runs
        // ahead of the base teardown.
        if (db)
            clean();
        WsDaemon::TearDown();
    }
    /* The database refuses that statement on the table from now on. */
    void refuse(const std::string& name, const std::string& when, const std::string& table,
                const std::string& cond = "1") {
        // The condition is evaluated for each row and may use OLD and NEW where the event has
        // them; the default 1 refuses every row. The signalled error makes the whole statement
        // fail, which the daemon sees as a database error.
        exec("CREATE TRIGGER " + name + " " + when + " ON " + table + " FOR EACH ROW BEGIN IF " +
             cond +
             " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; "
             "END");
    }
    std::string profile_row(const std::string& id) {
        // CONCAT_WS leaves out NULL columns, so a NULL here shows up as a shorter row and not as
        // an empty field.
        return q("SELECT CONCAT_WS(',', profile_name, int_ping, int_regular, smallcycles, system) "
                 "FROM agent_profiles WHERE id = " +
                 id);
    }
    // The daemon's array form of a parameter: devids(1, 3) gives "[1,2,3]", and a range with from
    // above to gives "[]".
    static std::string devids(int from, int to) {
        std::string s = "[";
        for (int i = from; i <= to; i++)
            s += (i > from ? "," : "") + std::to_string(i);
        return s + "]";
    }
};

// One request with the operation code and text its answer must carry, for tables in which no row
// needs a further check of its own.
struct Expect {
    std::string query;
    int code;
    std::string text;
};

TEST_F(AprofWs, ReadEditAndCreate) {
    RunDaemon d;
    start(d);

    WsAnswer a = call("apget?apid=1");
    EXPECT_EQ(a.code, 0) << a.body;
    json_object* doc = json_tokener_parse(a.body.c_str());
    json_object* conf = nullptr;
    ASSERT_TRUE(doc && json_object_object_get_ex(doc, "configuration", &conf)) << a.body;
    ASSERT_EQ(json_object_array_length(conf), 5u); /* the exposed options */
    const char* want[][2] = {{"Option", "INT_PING"}, {"Type", "1"},    {"Actual Value", "10"},
                             {"Default", "10"},      {"Minimum", "4"}, {"Maximum", "600"}};
    // The values are compared as text. json-c also turns numbers into strings, so the check holds
    // whether the daemon sends 10 or "10".
    for (const auto& w : want) {
        json_object* m = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(conf, 0), w[0], &m))
            << w[0];
        EXPECT_STREQ(json_object_get_string(m), w[1]) << w[0];
    }
    json_object_put(doc);

    // The code separates a malformed request from an unknown profile: an array, a repeated or a
    // missing id gives -1, a single id that does not exist gives -15. The HTTP status stays 200
    // for all of them.
    const Expect reads[] = {
        {"apget?apid=[1,1]", -1, "Invalid parameter"},
        {"apget?apid=1&apid=2", -1, "Invalid parameter"},
        {"apget", -1, "Invalid parameter"},
        {"apget?apid=999", -15, "Profile not found"},
    };
    for (const auto& c : reads) {
        a = call(c.query);
        EXPECT_EQ(a.status, 200) << c.query;
        EXPECT_EQ(a.code, c.code) << c.query;
        EXPECT_EQ(a.text, c.text) << c.query;
    }

    /* A creation without pairs: a copy of the default, not built in. */
    a = call("apset?apid=0");
    EXPECT_EQ(a.status, 200);
    // A successful creation answers with the new database id as its code; 1 to 3 are taken, so it
    // must be higher.
    EXPECT_GT(a.code, 3) << a.body;
    EXPECT_EQ(a.text, "Updated: 1, Out-of-bounds: 0, Not-set: 0 Failed: 0");
    EXPECT_EQ(profile_row(std::to_string(a.code)), "Default,10,260,5,0");

    /* Pairs on profile 2, in turn; the row after each. */
    const struct {
        std::string query;
        int code;
        std::string text, row;
    } pairs[] = {
        {"apset?apid=2&optid=INT_PING&apval=601", 0,
         "Updated: 0, Out-of-bounds: 1, Not-set: 0 Failed: 0", "Field,20,300,5,0"},
        {"apset?apid=2&optid=INT_PING&apval=20", 0,
         "Updated: 0, Out-of-bounds: 0, Not-set: 1 Failed: 0", "Field,20,300,5,0"},
        {"apset?apid=2&optid=INT_DEBUG&apval=20", -4, "Requested parameter does not exist.",
         "Field,20,300,5,0"},
        {"apset?apid=2&optid=BOGUS&apval=20", -4, "Requested parameter does not exist.",
         "Field,20,300,5,0"},
        {"apset?apid=2&optid=SMALLCYCLES&optval=5x", -4, "Requested parameter does not exist.",
         "Field,20,300,5,0"},
        {"apset?apid=2&optid=SMALLCYCLES&optval=7", 0,
         "Updated: 1, Out-of-bounds: 0, Not-set: 0 Failed: 0", "Field,20,300,7,0"},
        {"apset?apid=2&apval=5&optid=INT_PING", -4, "Requested parameter does not exist.",
         "Field,20,300,7,0"},
        /* The odd last item is not a pair and not counted. */
        {"apset?apid=2&optid=INT_PING&apval=30&optid=INT_DATA", 0,
         "Updated: 1, Out-of-bounds: 0, Not-set: 0 Failed: 0", "Field,30,300,7,0"},
        {"apset?apid=2&optid=INT_DATA&apval=600&optid=BOGUS&apval=1", 0,
         "Updated: 1, Out-of-bounds: 0, Not-set: 0 Failed: 1", "Field,30,600,7,0"},
        {"apset?apid=2&optid=NAME&optval=Field", -4, "Requested parameter does not exist.",
         "Field,30,600,7,0"},
        {"apset?apid=2&optid=NAME&optval=Field%20two", 0,
         "Updated: 1, Out-of-bounds: 0, Not-set: 0 Failed: 0", "Field two,30,600,7,0"},
        /* A name the column cannot hold is not taken. */
        {"apset?apid=2&optid=NAME&optval=bad%FF%FE", -4, "Requested parameter does not exist.",
         "Field two,30,600,7,0"},
        {"apset?apid=999&optid=INT_PING&apval=20", -4, "Requested parameter does not exist.",
         "Field two,30,600,7,0"},
        {"apset?apid=-1", -1, "Invalid parameter provided / unable to process.",
         "Field two,30,600,7,0"},
        {"apset", -1, "Invalid parameter provided / unable to process.", "Field two,30,600,7,0"},
    };
    // The rows share one profile and build on each other, so they cannot be reordered. A ping of
    // 601 is above the maximum of 600 and counts as out of bounds; 20 is the value already stored
    // and counts as not set; both still answer 0. An unknown option alone gives -4, but next to a
    // good pair it only adds one to the failed count.
    for (const auto& c : pairs) {
        a = call(c.query);
        EXPECT_EQ(a.status, 200) << c.query;
        EXPECT_EQ(a.code, c.code) << c.query;
        EXPECT_EQ(a.text, c.text) << c.query;
        EXPECT_EQ(profile_row("2"), c.row) << c.query;
    }
    /* The built-in profile keeps its name. */
    a = call("apset?apid=1&optid=NAME&optval=Renamed");
    EXPECT_EQ(a.code, -4);
    EXPECT_EQ(profile_row("1"), "Default,10,260,5,1");
    /* A creation with a value out of bounds answers 0, not the id. */
    const std::string before = q("SELECT MAX(id) FROM agent_profiles");
    a = call("apset?apid=0&optid=INT_PING&apval=9999");
    EXPECT_EQ(a.code, 0);
    // The creation itself is the one update, as in the creation without pairs above; 9999 exceeds
    // the maximum of 600 and is the one out of bounds.
    EXPECT_EQ(a.text, "Updated: 1, Out-of-bounds: 1, Not-set: 0 Failed: 0");
    // Compared as numbers, because as text "10" would sort before "9".
    EXPECT_GT(atoi(q("SELECT MAX(id) FROM agent_profiles").c_str()), atoi(before.c_str()));

    /* Saves the database refuses: the creation leaves no slot behind that
     * an assignment without apid (database id 0) would find; the edit is
     * taken back from memory. */
    refuse("refuse_aprof_insert", "BEFORE INSERT", "agent_profiles");
    const std::string rows = q("SELECT COUNT(*) FROM agent_profiles");
    a = call("apset?apid=0&optid=NAME&optval=Doomed");
    EXPECT_EQ(a.code, -29) << a.body;
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(q("SELECT COUNT(*) FROM agent_profiles"), rows);
    a = call("apass?devid=5");
    EXPECT_EQ(a.code, -4) << a.body;
    EXPECT_EQ(q("SELECT agent_profile FROM devices WHERE id_device = 5"), "1");
    refuse("refuse_aprof_update", "BEFORE UPDATE", "agent_profiles");
    a = call("apset?apid=2&optid=INT_PING&apval=40");
    EXPECT_EQ(a.code, -29) << a.body;
    // Reads the daemon's own copy: 30 is the ping set by the pairs above, so the refused 40 is
    // gone from memory as well. The row check below covers the database side.
    a = call("apget?apid=2");
    EXPECT_NE(a.body.find("\"Actual Value\":30"), std::string::npos) << a.body;
    EXPECT_EQ(profile_row("2"), "Field two,30,600,7,0");
    stop(d);
}

TEST_F(AprofWs, DeleteAndAssign) {
    RunDaemon d;
    start(d);

    // Profiles 1 and 3 are built in, and 999 does not exist. Profile 2 could be deleted alone, but
    // a request naming two profiles is refused as a whole.
    const Expect refusals[] = {
        {"apdel?apid=1", -1, "Invalid parameter provided / unable to process."},
        {"apdel?apid=3", -1, "Invalid parameter provided / unable to process."},
        {"apdel?apid=999", -1, "Invalid parameter provided / unable to process."},
        {"apdel?apid=2&apid=3", -1, "Invalid parameter provided / unable to process."},
        {"apdel", -1, "Invalid parameter provided / unable to process."},
    };
    for (const auto& c : refusals) {
        WsAnswer a = call(c.query);
        EXPECT_EQ(a.code, c.code) << c.query;
        EXPECT_EQ(a.text, c.text) << c.query;
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM agent_profiles WHERE id IN (1, 2, 3)"), "3");

    /* A refused deletion changes neither side. */
    refuse("refuse_aprof_delete", "BEFORE DELETE", "agent_profiles");
    WsAnswer a = call("apdel?apid=2");
    EXPECT_EQ(a.code, -7);
    EXPECT_EQ(a.text, "Unable to write config file.");
    // Devices 602 to 650 are on profile 2, which makes 650 - 601 = 49.
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE agent_profile = 2"), "49");
    // Assigning the profile the device already has shows what memory holds: not set means it is
    // still on profile 2. Had the failed deletion moved it to the default, this would count as
    // succeeded.
    a = call("apass?apid=2&devid=602");
    EXPECT_EQ(a.text, "Succeeded: 0, Not-set: 1 Failed: 0") << a.body;
    exec("DROP TRIGGER refuse_aprof_delete");

    a = call("apdel?apid=2");
    EXPECT_EQ(a.code, 0) << a.body;
    EXPECT_EQ(a.text, "Unassigned devices: 49");
    EXPECT_EQ(q("SELECT COUNT(*) FROM agent_profiles WHERE id = 2"), "0");
    // The devices of the deleted profile fall back to profile 1, so from here on all 650 are on
    // the default.
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE id_device > 601 AND agent_profile = 1"), "49");
    EXPECT_EQ(call("apget?apid=2").code, -15);

    /* 601 devices: two bulk blocks of 300 and one statement of 1, told
     * apart by the statement time their rows were changed at. */
    a = call("apset?apid=0&optid=NAME&optval=Bulk");
    // The id is kept as text because it is pasted into the queries and triggers below.
    const std::string bulk = std::to_string(a.code);
    ASSERT_GT(a.code, 3) << a.body;
    // NOW(6) keeps one value for a whole statement, including the triggers it fires, so rows
    // written by the same UPDATE share their time. The column needs the microseconds to keep quick
    // successive statements apart.
    exec("CREATE TABLE apass_trace (id_device INT, t DATETIME(6))");
    // Only rows that really move to the new profile are traced. The <=> operator also compares
    // NULL, and NOT binds less tightly than it, so the second part reads as "old and new differ".
    exec("CREATE TRIGGER trace_device_update AFTER UPDATE ON devices FOR EACH ROW IF "
         "NEW.agent_profile <=> " +
         bulk +
         " AND NOT OLD.agent_profile <=> NEW.agent_profile THEN INSERT INTO apass_trace "
         "VALUES (NEW.id_device, NOW(6)); END IF");
    a = call("apass?apid=" + bulk + "&devid=" + devids(1, 601));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code, 0) << a.body;
    EXPECT_EQ(a.text, "Succeeded: 601, Not-set: 0 Failed: 0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE agent_profile = " + bulk), "601");
    // Each group is one statement, listed in time order: 300 + 300 + 1 = 601 rows.
    EXPECT_EQ(q("SELECT GROUP_CONCAT(n ORDER BY t SEPARATOR ',') FROM (SELECT t, COUNT(*) n, "
                "MIN(id_device) lo, MAX(id_device) hi FROM apass_trace GROUP BY t) s"),
              "300,300,1");
    exec("DROP TRIGGER trace_device_update");

    // These run in order too. Devices 0, 65535 and 700 fail while 6 succeeds, so the answer is 0
    // with three failures; device 0 alone leaves nothing done and gives -4. A device found on the
    // profile already is enough for a 0.
    const Expect assigns[] = {
        /* Named twice: once assigned, once found set already. */
        {"apass?apid=1&devid=5&devid=5", 0, "Succeeded: 1, Not-set: 1 Failed: 0"},
        {"apass?apid=1&devid=0&devid=65535&devid=700&devid=6", 0,
         "Succeeded: 1, Not-set: 0 Failed: 3"},
        {"apass?apid=1&devid=6", 0, "Succeeded: 0, Not-set: 1 Failed: 0"},
        {"apass?devid=7", -4, "Requested parameter does not exist."},
        {"apass?apid=999&devid=7", -4, "Requested parameter does not exist."},
        {"apass?apid=1&devid=0", -4, "Requested parameter does not exist."},
        {"apass", -1, "Invalid parameter provided / unable to process."},
    };
    for (const auto& c : assigns) {
        a = call(c.query);
        EXPECT_EQ(a.code, c.code) << c.query;
        EXPECT_EQ(a.text, c.text) << c.query;
    }
    // Device 7 was named only in requests with a missing or unknown profile, so it must still be
    // on the bulk profile.
    EXPECT_EQ(q("SELECT GROUP_CONCAT(agent_profile ORDER BY id_device) FROM devices WHERE "
                "id_device IN (5, 6, 7)"),
              "1,1," + bulk);

    /* A refused write gives the device its old profile back. */
    refuse("refuse_device_update", "BEFORE UPDATE", "devices",
           "OLD.id_device = 7 AND NEW.agent_profile <=> 1");
    // The trigger refuses only the move of device 7 to profile 1, so a write back to the bulk
    // profile would go through.
    a = call("apass?apid=1&devid=7");
    EXPECT_EQ(a.code, -4) << a.body;
    // Not set proves that memory returned to the bulk profile. If it had kept profile 1, this
    // request would have counted as succeeded.
    a = call("apass?apid=" + bulk + "&devid=7");
    EXPECT_EQ(a.text, "Succeeded: 0, Not-set: 1 Failed: 0") << a.body;
    EXPECT_EQ(q("SELECT agent_profile FROM devices WHERE id_device = 7"), bulk);
    stop(d);
}

/* Requests over overlapping devices in different orders: all answered,
 * every device on one of the profiles, and a clean stop (under
 * ThreadSanitizer a report would fail the exit status). */
TEST_F(AprofWs, OverlappingAssignments) {
    // Caller t names devices 1 + 40t to 200 + 40t, so the four ranges run from 1..200 to 121..320
    // and devices 121 to 200 are in every request.
    RunDaemon d;
    start(d);
    const int threads = 4, rounds = 6;
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; t++)
        callers.emplace_back([&, t] {
            // Seeded with the caller's number, so each caller goes through the same orders on
            // every run.
            std::mt19937 rng(t);
            std::vector<int> devs;
            for (int i = 1 + t * 40; i <= 200 + t * 40; i++)
                devs.push_back(i);
            for (int r = 0; r < rounds; r++) {
                std::shuffle(devs.begin(), devs.end(), rng);
                std::string list;
                for (int v : devs)
                    list += "&devid=" + std::to_string(v);
                list += "&devid=" + std::to_string(devs[0]); /* one twice */
                // In the same round, neighbouring callers ask for different profiles, and each
                // caller switches between the two from round to round, so the requests keep
                // undoing each other's work.
                WsAnswer a = call("apass?apid=" + std::to_string((t + r) % 2 ? 1 : 2) + list);
                if (a.status == 200 && a.code == 0)
                    answered++;
            }
        });
    for (auto& c : callers)
        c.join();
    // 4 callers * 6 rounds = 24. An assignment that finds its devices set already also answers 0,
    // so the count does not depend on who came first.
    EXPECT_EQ(answered.load(), threads * rounds);
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE id_device <= 320 AND agent_profile NOT IN "
                "(1, 2)"),
              "0");
    stop(d);
}

} // namespace
