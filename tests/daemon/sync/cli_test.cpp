/* cli_test.cpp -- the command line of the real tavikwd binary, and its
 * reaction to signals. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "rundaemon.h"
#include "testdb.h"
#include "testutil.h"

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out; /* exact standard output */
    std::string err; /* contained in standard error */
};

TEST(Cli, OptionsAndErrors) {
    const CliCase cases[] = {
        {{"-v"}, 0,
         "Tavikwatch versions (complete):\n\tdaemon version: 2.0.2.0\n\tagent version: "
         "2.0.1.0\n\tbuild tag: v2.0.2\n",
         ""},
        {{"-V"}, 0, "v2.0.2\n", ""},
        {{"-V", "-x"}, 0, "v2.0.2\n", ""}, /* options run in order; -V exits first */
        {{"-d", "7"}, 255, "",
         "Debug value out of useful values (7). Use 0 ... 6 (QDL_CRIT is 0, QDL_SUPERDEBUG is "
         "6)\nSelf abort initiated: Invalid debug level.\n"},
        {{"-a", "-1"}, 255, "", "Self abort initiated: Debug option requires a number as argument\n"},
        {{"-d", "4294967298"}, 255, "", "Self abort initiated: Invalid debug level.\n"},
        {{"-d"}, 255, "",
         "Fatal error: unknown command-line option.\nSelf abort initiated: Unsupported command "
         "line option\n"},
        {{"-x"}, 255, "",
         "Fatal error: unknown command-line option.\nSelf abort initiated: Unsupported command "
         "line option\n"},
        {{"foo"}, 255, "", "Self abort initiated: Unhandled command line option, bailing out\n"},
        {{"-d", "3", "foo"}, 255, "", "Self abort initiated: Unhandled command line option, bailing out\n"},
    };
    for (const CliCase& c : cases) {
        std::vector<std::string> argv = {TAVIKWD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv);
        std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ": " << r.err;
    }
}

static int event_count(MYSQL* db, int evtype) {
    return std::stoi(testdb_value(db, "SELECT COUNT(*) FROM log_events WHERE evtype = " +
                                          std::to_string(evtype)));
}

TEST(Signals, HandledSignalsKeepItRunningAndSigtermStopsIt) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    const int starts = event_count(db, 1), shuts = event_count(db, 3);
    const std::string pidfile = TAVIK_FIXTURE_STATE "/log/tavikw.pid";
    unlink(pidfile.c_str());
    daemon_db_reset(db);
    RunDaemon d;
    d.start();
    const pid_t pid = d.pid;
    ASSERT_GT(pid, 0);
    /* In its main loop once the listeners run; the pid file names it. */
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    ASSERT_EQ(read_file(pidfile), std::to_string(pid) + "\n");
    /* Log rotation: the file is renamed, SIGHUP makes a new one at the old path. */
    const std::string logfile = TAVIK_FIXTURE_STATE "/log/tavikw.log";
    const std::string rotated = logfile + ".1";
    ASSERT_EQ(rename(logfile.c_str(), rotated.c_str()), 0);
    kill(pid, SIGHUP);
    /* Handled on the next cycle, after the signal-stretched pause (about 1.5 s). */
    for (int i = 0; i < 100 && access(logfile.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(logfile.c_str(), F_OK), 0) << "SIGHUP did not reopen the log";
    /* Ignored or only flagging: none of these may end the process. */
    for (int sig : {SIGUSR1, SIGUSR2, SIGWINCH, SIGPIPE, SIGINT}) {
        kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(d.wait_exit(0), -1) << "died on a handled signal";
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = d.wait_exit(5);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0);
    /* One cycle at most: the pause is 512 ms. Generous bound against a loaded machine. */
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(read_file(pidfile), "0\n");
    /* The start-up went to the old file, the signals' work to the new one. */
    std::string before = read_file(rotated), after = read_file(logfile);
    unlink(rotated.c_str());
    EXPECT_NE(before.find("Tavikwatch version 2.0.2.0 is starting up..."), std::string::npos);
    EXPECT_EQ(after.find("is starting up"), std::string::npos);
    for (const char* line : {"Reloading DBG config based on signal received...",
                             "DBG config reload completed.",
                             "Instrumentation statistics dump requested.",
                             "Tavikwatch is shutting down..."})
        EXPECT_NE(after.find(line), std::string::npos) << line << " missing in\n" << after;
    /* The start and shutdown events were written. */
    EXPECT_EQ(event_count(db, 1), starts + 1);
    EXPECT_EQ(event_count(db, 3), shuts + 1);
    mysql_close(db);
}

TEST(Startup, MissingBasicDefinitionsAborts) {
    TempDir empty;
    RunResult r = run_program({TAVIKWD_PATH}, {"TAVIKPATH=" + empty.path});
    EXPECT_EQ(r.status, 256 - 23); /* QRV_ETEXEC */
    EXPECT_NE(r.err.find("Self abort initiated: Unable to determine Tavikwatch path.\n"),
              std::string::npos)
        << r.err;
}

TEST(Startup, NoDatabaseIsAFailedStart) {
    TempDir dir;
    const std::string logfile = TAVIK_FIXTURE_STATE "/log/tavikw.log";
    const size_t logged_before = read_file(logfile).size();
    RunResult r = run_program({TAVIKWD_PATH}, {"TAVIKPATH=" TAVIK_FIXTURE_CONF,
                                               "MYSQL_UNIX_PORT=" + dir.path + "/none.sock"});
    /* Reported as a failure to the service manager, after an orderly teardown. */
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(TAVIK_FIXTURE_STATE "/log/tavikw.pid"), "0\n");
    std::string logged = read_file(logfile).substr(logged_before);
    EXPECT_NE(logged.find("Initialization error: -7 (QRV_EFAIL). See above errors for details."),
              std::string::npos)
        << logged;
}
