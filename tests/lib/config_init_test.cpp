/* config_init_test.cpp -- library start-up in processes of their own (the
 * probe): the test configuration, the order in which files are found, a
 * missing base_defs or site configuration, the log's place. */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "testutil.h"

namespace {

// Starts the probe program anew for each start-up to be examined, because library initialization
// leaves process-wide state that a second run in the same process would inherit. Each test lays
// out configuration files in a temporary directory, or uses the built fixture directory, calls
// probe() with the directories as arguments, and compares the printed name=value lines. Where the
// probe's own output doesn't tell enough, its error output or the log file it wrote is searched.
const std::string fixture_conf = std::string(TAVIK_BINARY_DIR) + "/tests/fixtures/conf";

// run keeps the raw output for searches and failure messages, and out holds its parsed lines.
// Looking up a name that was not printed with [] gives an empty string, so a missing line and an
// empty value look the same.
struct Probe {
    RunResult run;
    std::map<std::string, std::string> out; /* "rc", "quvpath", "missing", "opt K", "var K" */
};

Probe probe(const std::vector<std::string>& args, const std::string& exe = CONFIG_PROBE) {
    Probe p;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    p.run = run_program(argv);
    std::istringstream in(p.run.out);
    for (std::string l; std::getline(in, l);) {
        // Split at the first equals sign only: "var X=a=b" gives the key "var X" and the value
        // "a=b". Lines without one are left to run.out, and a repeated key keeps its last value.
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            p.out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return p;
}

/* Single-quoted for bash. */
std::string shq(const std::string& s) {
    std::string r = "'";
    // A quote can't be escaped inside single quotes, so the text is closed, an escaped quote added
    // and the text reopened: a'b becomes 'a'\''b'.
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

/* A base_defs that names its log directory and site configuration. */
std::string defs(const std::string& dir, const std::string& extra) {
    // extra comes last, so an assignment in it overrides the ones before; it has to bring its own
    // line ends.
    return "LOGDIR=" + shq(dir) +
           "\nTAVIKW_LOG=test.log\nTAVIKW_SITECONF=" + shq(dir + "/site.conf") + "\n" + extra;
}

TEST(ConfigInit, TestConfigurationIsComplete) {
    Probe p = probe({"-p", fixture_conf});
    ASSERT_EQ(p.out["rc"], "0") << p.run.out << p.run.err;
    EXPECT_EQ(p.out["missing"], "0") << p.run.out;
    EXPECT_EQ(p.out["quvpath"], fixture_conf);
    EXPECT_EQ(p.out["var VERSION"], "2.0.2.0");
    EXPECT_EQ(p.out["var TAVIKW_DBN"], "tavikw");
    EXPECT_EQ(p.out["var DBPASS"], "tavikw-test");
    EXPECT_EQ(p.out["var TAVIKW_PORT"], "18090");
    // The expected name is that of the account running the test, so no fixed user is assumed.
    EXPECT_EQ(p.out["var APPUSER"], getpwuid(getuid())->pw_name);
    EXPECT_EQ(p.out["opt FIRMWARE_AUTODOWNLOAD"], "0");
    EXPECT_EQ(p.out["opt LISTENER_THREADS"], "2");
    for (const auto& [k, v] : p.out) {
        // rfind with position 0 tests for a prefix. Section marks and section names must each have
        // at least three characters.
        if (k.rfind("var T_SECT_", 0) == 0 || k.rfind("var T_DS_", 0) == 0) {
            EXPECT_GE(v.size(), 3u) << k;
        }
    }
    for (const char* d : {"var SRVDIR_SRV", "var LOGDIR", "var KEYSDIR", "var SRVDIR_FW"})
        EXPECT_TRUE(std::filesystem::is_directory(p.out[d])) << d << "=" << p.out[d];
    EXPECT_NE(p.run.out.find("Tavik library version v.0.2.0"), std::string::npos);
    EXPECT_NE(p.run.err.find("My logfile is " + p.out["var LOGDIR"] + "/tavikw.log"),
              std::string::npos)
        << p.run.err;
}

TEST(ConfigInit, FilesFoundInOrder) {
    TempDir d;
    // The blank and the quote in the first directory's name take the whole search through a path
    // that needs quoting.
    std::string a = d.path + "/a b'q", b = d.path + "/b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    write_file(a + "/base_defs", defs(a, "SERVID=from-a\nQDLCFG=dbg.cfg\n"));
    write_file(a + "/dbg.cfg", "DBG_AREA_APPSYS=QDL_DEBUG\n");
    write_file(b + "/base_defs", defs(b, "SERVID=from-b\n"));
    // Only the second directory has a tavikw.ini, so the search must miss in the first and go on.
    // base_defs and user.ini exist in both, and there the first must win: from-a and 120, not
    // from-b and 130.
    write_file(b + "/tavikw.ini", "SERVICE_TTL=48\n");
    write_file(a + "/user.ini", "DEVICE_INTERVAL_DEFAULT=120\n");
    write_file(b + "/user.ini", "DEVICE_INTERVAL_DEFAULT=130\n");
    Probe p = probe({"-p", a, "-C", b});
    ASSERT_EQ(p.out["rc"], "0") << p.run.err;
    EXPECT_EQ(p.out["quvpath"], a);
    EXPECT_EQ(p.out["var SERVID"], "from-a");
    EXPECT_EQ(p.out["opt SERVICE_TTL"], "48");
    EXPECT_EQ(p.out["opt DEVICE_INTERVAL_DEFAULT"], "120");
    /* Log lines of start-up are cut to the small line buffer. */
    std::string log = read_file(a + "/test.log");
    EXPECT_NE(log.find("Success: configuration file 'tavikw.ini' was read from"), std::string::npos)
        << log;
    EXPECT_NE(log.find("File tavikw.ini not found at location"), std::string::npos) << log;
}

TEST(ConfigInit, RootWorkingDirectorySkipsToExecutableDirectory) {
    TempDir d;
    std::string exe = d.path + "/config_probe";
    // A copy of the probe makes the executable's directory one that the test can fill with its own
    // base_defs.
    std::filesystem::copy_file(CONFIG_PROBE, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    write_file(d.path + "/base_defs", defs(d.path, "SERVID=beside-exe\n"));
    Probe p = probe({"-C", "/"}, exe);
    ASSERT_EQ(p.out["rc"], "0") << p.run.err;
    EXPECT_EQ(p.out["quvpath"], d.path);
    EXPECT_EQ(p.out["var SERVID"], "beside-exe");
}

TEST(ConfigInit, MissingBaseDefs) {
    TempDir d;
    Probe p = probe({"-C", d.path});
    EXPECT_EQ(p.out["rc"], "-4");
    EXPECT_EQ(p.out["quvpath"], "");
    EXPECT_NE(p.run.err.find("Did not find basic Tavikwatch init file base_defs."),
              std::string::npos)
        << p.run.err;
}

TEST(ConfigInit, SiteConfiguration) {
    TempDir d;
    /* Named but missing: start-up goes on. */
    write_file(d.path + "/base_defs", defs(d.path, "SERVID=defs\n"));
    Probe p = probe({"-p", d.path});
    EXPECT_EQ(p.out["rc"], "0") << p.run.err;
    EXPECT_EQ(p.out["var SERVID"], "defs");
    /* Present: its values replace those of base_defs and it may set options. */
    write_file(d.path + "/site.conf", "SERVID=site\nLISTENER_THREADS=4\n");
    p = probe({"-p", d.path});
    EXPECT_EQ(p.out["var SERVID"], "site");
    EXPECT_EQ(p.out["opt LISTENER_THREADS"], "4");
    /* Not named: -7. */
    write_file(d.path + "/base_defs", "LOGDIR=" + shq(d.path) + "\n");
    // site.conf still lies in the directory, but base_defs no longer names it, and its presence
    // alone is not enough.
    p = probe({"-p", d.path});
    EXPECT_EQ(p.out["rc"], "-7");
}

TEST(ConfigInit, FileNotReadWholeReportedAndStartUpGoesOn) {
    TempDir d;
    write_file(d.path + "/base_defs", defs(d.path, ""));
    // exit ends the shell with status 0 before the end of the file, so the status alone can't show
    // that the file was not read whole.
    write_file(d.path + "/tavikw.ini", "FIRMWARE_AUTODOWNLOAD=0\nexit\n");
    Probe p = probe({"-p", d.path});
    ASSERT_EQ(p.out["rc"], "0") << p.run.err; /* neither file is required */
    std::string log = read_file(d.path + "/test.log");
    std::string line =
        "Failure: configuration file 'tavikw.ini' NOT read. Return value follows (-7).";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // The character after the last line break before the message must be the opening bracket of a
    // log line, so the message sits in a regular entry.
    EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 1, "["), 0);
    // The stretch between that line break and the message is the entry's prefix, which must carry
    // the error level.
    EXPECT_NE(log.substr(log.rfind('\n', at), at - log.rfind('\n', at)).find("/ERR "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tavikw.ini' NOT read: the shell ended before the file's end (status 0)."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Success: configuration file 'tavikw.ini'"), std::string::npos) << log;
}

TEST(ConfigInit, DefaultLogName) {
    TempDir d;
    // TAVIKW_LOG is left out here, so the library falls back to its own file name inside LOGDIR.
    write_file(d.path + "/base_defs",
               "LOGDIR=" + shq(d.path) + "\nTAVIKW_SITECONF=" + shq(d.path + "/site.conf") + "\n");
    Probe p = probe({"-p", d.path});
    ASSERT_EQ(p.out["rc"], "0") << p.run.err;
    EXPECT_TRUE(std::filesystem::exists(d.path + "/.tavikw_debug.txt"));
}

} // namespace
