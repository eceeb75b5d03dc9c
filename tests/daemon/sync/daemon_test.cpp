/* daemon_test.cpp -- the real tavikwd on the fixture configuration with a
 * port of its own: a whole run (start lines, listener, start event, a user
 * interface commit and event taken in, SIGTERM), and the ways a start fails. */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "rundaemon.h"

namespace {

// Gives each test its own MariaDB connection and a reset database. The tests seed rows, start the
// real daemon against them, and then check its log, output, exit status and tables. Event counts
// are compared with a baseline taken before the start, so rows already in log_events do no harm.
class Daemon : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
    }
    void TearDown() override {
        // gtest runs TearDown() even when the assertion in SetUp() failed, so db may still be null
        // here.
        if (db)
            mysql_close(db);
    }
    int count(const std::string& table, const std::string& where) {
        return std::stoi(testdb_value(db, "SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }
    void device(int id, int devtype = 1) {
        // Machine id and host name derive from id, so devices with different ids differ in both:
        // device(5) gives 'm5' and 'h5'. The tokens are the same for all.
        testdb_exec(db, "INSERT INTO devices (id_device, devid, device_token, cert_token, "
                        "machine_id, dev_type, hostname) VALUES (" +
                            std::to_string(id) + ", 'x', REPEAT('a', 32), REPEAT('b', 32), 'm" +
                            std::to_string(id) + "', " + std::to_string(devtype) + ", 'h" +
                            std::to_string(id) + "')");
    }
};

/* Positions of the lines in text, in order; npos for the first one missing. */
size_t in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        // Each search starts where the previous match began, so a line that occurs only earlier
        // gives npos: "b" then "a" fails in "ab". An empty list gives 0.
        at = text.find(l, at);
        if (at == std::string::npos)
            return at;
    }
    return at;
}

TEST_F(Daemon, RunsTakesInTheInterfaceAndStopsOnSigterm) {
    device(5);
    const int starts = count("log_events", "evtype = 1"), shuts = count("log_events", "evtype = 3");
    RunDaemon d;
    d.start({"-d", "5", "-a", "5"});
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    // Position 0 is required: the version line must open the standard output.
    EXPECT_EQ(d.out().find("Tavikwatch version 2.0.2.0 starting...\n"), 0u) << d.out();
    EXPECT_NE(in_order(d.log(), {"Tavikwatch version 2.0.2.0 is starting up...",
                                 "Starting specthreads... ", "Init flag 0 received.",
                                 "Waiting for DB... ", "Init flag 1 received.",
                                 "Spawned listener thread 1.", "Spawned listener thread 2.",
                                 "Started 2 listener threads."}),
              std::string::npos)
        << d.log();
    EXPECT_TRUE(port_accepts(d.port));
    EXPECT_EQ(count("product_conf", "name = 'LocalPort' AND intval = " + std::to_string(d.port)), 1);
    // The event row may land after the listener line is logged, so poll for up to 5 s (50 times
    // 100 ms). The check after the loop wants exactly one more row, so a second start event fails
    // too.
    for (int i = 0; i < 50 && count("log_events", "evtype = 1") == starts; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count("log_events", "evtype = 1"), starts + 1);

    /* The user interface changes the device's row, stamps it and raises the
     * counter, and leaves an event. */
    testdb_exec(db, "UPDATE devices SET hostname_desired = 'ui-name', gui_version = 1 WHERE "
                    "id_device = 5");
    // Raised only after the row has changed, so that a reload prompted by the counter finds the
    // new values.
    testdb_exec(db, "UPDATE product_flags SET version = 1 WHERE id = 'user_devchg_version'");
    testdb_exec(db, "INSERT INTO log_events (source, evtype, value) VALUES (2, 113, 0)");
    EXPECT_TRUE(d.wait_log("Unknown event from GUI: 113. Skipping.", 15)) << d.log();
    EXPECT_TRUE(d.wait_log("New db commit (1) detected.", 40)) << d.log();

    auto t0 = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15), 0);
    // Tighter than the 15 s wait above: a stop that takes 10 s still exits with 0 but fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_NE(d.out().find("Tavikwatch bailing out (stop was: 1).\n"), std::string::npos) << d.out();
    EXPECT_NE(in_order(d.log(), {"Tavikwatch is shutting down...", "Stopped 2 listener threads."}),
              std::string::npos);
    // No polling here: the process has ended, so the shutdown event must already be written.
    EXPECT_EQ(count("log_events", "evtype = 3"), shuts + 1);
    EXPECT_EQ(read_file(TAVIK_FIXTURE_STATE "/log/tavikw.pid"), "0\n");
}

struct FailCase {
    const char* name;
    std::vector<std::string> sql; /* run before the start, undone by undo */
    std::vector<std::string> undo;
    bool hold_port;
    int status;          /* exit status; 0: it must run */
    const char* line;    /* in the log */
    // Limits the wait for the line, the wait for the exit, and both together.
    int within_seconds;  /* the start ends (or runs) within */
};

TEST_F(Daemon, StartFailures) {
    const FailCase cases[] = {
        {"no monitoring group", {"DELETE FROM monitoring_groups"}, {}, false, 1,
         "Empty set of monitoring groups from DB.", 30},
        {"registry load fails",
         {"RENAME TABLE device_history TO device_history_gone"},
         {"RENAME TABLE device_history_gone TO device_history"}, false, 1,
         "Initialization error: -29 (QRV_EDBQ).", 40},
        {"one bad devices row", {"INSERT INTO devices (id_device, devid, machine_id, dev_type) "
                                 "VALUES (9, 'x', 'm9', 7)"},
         {}, false, 0, "Started 2 listener threads.", 40},
        {"port taken", {}, {}, true, 256 - 23,
         "Error setting up listening socket: 98 (Address already in use).", 40},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        device(5);
        for (const std::string& s : c.sql)
            testdb_exec(db, s);
        RunDaemon d;
        // -1 means that no port is held, and the cleanup below relies on it.
        int holder = -1;
        if (c.hold_port) {
            holder = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons((uint16_t)d.port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Must be bound before the daemon starts, so that its own bind meets error 98.
            ASSERT_EQ(bind(holder, (struct sockaddr*)&sa, sizeof sa), 0);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        auto t0 = std::chrono::steady_clock::now();
        d.start();
        EXPECT_TRUE(d.wait_log(c.line, c.within_seconds)) << d.log();
        if (c.status == 0) {
            // -1 means still running after a second; only then is it stopped in the normal way.
            EXPECT_EQ(d.wait_exit(1), -1);
            d.signal(SIGTERM);
            EXPECT_EQ(d.wait_exit(15), 0);
        } else {
            EXPECT_EQ(d.wait_exit(c.within_seconds), c.status);
            // wait_exit() began a fresh timeout after the log wait. With a limit of 40, a line at
            // 30 s and an exit at 45 s pass both waits but fail here.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(c.within_seconds));
        }
        if (holder >= 0)
            close(holder);
        // Undone before SetUp() resets the database, so that the renamed table is back under its
        // own name for the next case.
        for (const std::string& s : c.undo)
            testdb_exec(db, s);
        // gtest calls these once per test, not per case, so the loop does it by hand. Closing
        // comes first because SetUp() overwrites db; the connection opened after the last case is
        // closed by gtest's own TearDown().
        TearDown();
        SetUp();
    }
}

} // namespace
