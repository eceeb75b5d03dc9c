/* config_files_test.cpp -- reading the shell configuration files through bash
 * and writing user.ini back: expansion, refused lines, secrets, round trip,
 * hostile user values. */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config_test_util.h"
#include "testutil.h"

namespace {

// Writes small configuration files into a temporary directory, reads them with read_cfg_file or
// its wrapper, and compares the resulting settings, return codes and messages with what bash would
// make of the same text. The settings are process-wide: a test that wants to see where a value
// came from first sets or clears it, then reads the file. The user-level tests also go the other
// way, from settings to write_cfg_file and back through the reader. Reads at the debug level take
// the file as plain text.
const char* var(T_qd_varnames v) {
    return get_config_conststring(QOPT_LEGACY_QD_OPTION, v);
}

using ConfigFiles = ConfigStore;

TEST_F(ConfigFiles, ShellExpansionReadAsBash) {
    TempDir d;
    std::string path = d.path + "/base_defs";
    // Set in this process on purpose: a shell that inherited it would give SERVID the text leaked
    // instead of the fallback clean.
    setenv("TAVIKW_TEST_OUTSIDE", "leaked", 1);
    write_file(path, "DOMAIN=$(echo dyn.example)\n"
                     "SFN_DATA=\"${DOMAIN}_data.txt\"\n"
                     "PORT_OFFSET=$((20000 + 5))\n"
                     "EXTERNURL='http://$NOT_EXPANDED'\n"
                     "if true; then FN_DEFAULTS=branch.tgz; fi\n"
                     "SERVID=\"${TAVIKW_TEST_OUTSIDE:-clean}\"\n");
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_DEFS, 0), 0);
    unsetenv("TAVIKW_TEST_OUTSIDE");
    EXPECT_STREQ(var(QD_DOMAIN), "dyn.example");
    EXPECT_STREQ(var(QD_SFN_DATA), "dyn.example_data.txt");
    // The shell has already done the sum, so the reader gets the plain text 20005.
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_OFFSET, -1), 20005);
    // Single quotes keep the dollar sign, so the text arrives unexpanded.
    EXPECT_STREQ(var(QD_EXTERNURL), "http://$NOT_EXPANDED");
    EXPECT_STREQ(var(QD_FN_DEFAULTS), "branch.tgz");
    EXPECT_STREQ(var(QD_SERVID), "clean"); /* the environment is empty */
}

// Bash removes one layer of quoting and the reader must not remove another: '"pw"' in the file is
// stored as "pw" with its double quotes, and the blanks in ' padded ' stay.
TEST_F(ConfigFiles, LegacyTextsKeepWhatBashLeft) {
    const struct {
        const char* line;
        T_qd_varnames var;
        const char* text;
    } cases[] = {
        {"DBPASS='\"pw\"'", QD_DBPWD, "\"pw\""},
        {"DOMAIN=\"'q'\"", QD_DOMAIN, "'q'"},
        {"SERVID=' padded '", QD_SERVID, " padded "},
        {"PORT_OFFSET='0042 '", QD_OFFSET, "0042 "},
        {"FN_DEFAULTS=\"\\\"\\\"\"", QD_FN_DEFAULTS, "\"\""},
    };
    TempDir d;
    std::string path = d.path + "/base_defs", text;
    // The cases share one file, so each needs a variable of its own; a repeated one would hold
    // only its last value.
    for (const auto& c : cases)
        text += std::string(c.line) + "\n";
    write_file(path, text);
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_DEFS, 0), 0);
    for (const auto& c : cases)
        EXPECT_EQ(std::string(var(c.var)), c.text) << c.line;
    // The text keeps its zeros and its trailing blank, while the number read from it is decimal
    // 42, not 34 as octal digits would give.
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_OFFSET, -1), 42);
}

TEST_F(ConfigFiles, PathWithBlankAndQuotes) {
    TempDir d;
    // A blank, both kinds of quotes and a command substitution are literal parts of this directory
    // name; a path put unquoted into a shell command would be split or expanded.
    std::string dir = d.path + "/a b'c\"d $(x)";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/base_defs";
    write_file(path, "FN_BACKARCH=odd-path.tgz\n");
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_DEFS, 0), 0);
    EXPECT_STREQ(var(QD_FN_BACKUP), "odd-path.tgz");
    /* A name without a slash is the file in the working directory, not one in PATH. */
    std::string cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process and is put back below. The check in
    // between is an EXPECT, because a failing ASSERT would return before that and leave later
    // tests inside a removed directory.
    std::filesystem::current_path(dir);
    EXPECT_EQ(read_cfg_file("base_defs", QOF_LVL_DEFS, 0), 0);
    std::filesystem::current_path(cwd);
}

// Both reads use the same level, so the later one wins for the names it contains, and a name it
// leaves out keeps its earlier value.
TEST_F(ConfigFiles, SiteConfigurationReplacesBaseDefs) {
    TempDir d;
    write_file(d.path + "/base_defs", "FN_DEFMERGE=from-defs\nFN_CFGMERGE=kept\n");
    write_file(d.path + "/site.conf", "FN_DEFMERGE=from-site\n");
    ASSERT_EQ(read_cfg_file((d.path + "/base_defs").c_str(), QOF_LVL_DEFS, 0), 0);
    ASSERT_EQ(read_cfg_file_wrapper(QOF_LVL_DEFS, (d.path + "/site.conf").c_str(), nullptr, 0), 0);
    EXPECT_STREQ(var(QD_FN_DEFMERGE), "from-site");
    EXPECT_STREQ(var(QD_FN_CFGMERGE), "kept");
}

TEST_F(ConfigFiles, BadLinesReportedAndSkipped) {
    TempDir d;
    std::string path = d.path + "/base_defs";
    // 135 characters, too long to be accepted, with a recognizable start that can be searched for
    // in the messages.
    std::string secret = "hush-" + std::string(130, 's');
    write_file(path, "TAVIKW_CACHE=\"" + std::string(129, 'a') +
                         "\"\n"
                         "DBPASS=\"" +
                         secret +
                         "\"\n"
                         "SCDKEY=$'key\\nSERVID=injected'\n"
                         "USE_SSL=$'0\\nWEBSSH_PORT=1'\n"
                         "echo \"DEVT_SNMP=printed\"\n"
                         "DEVT_LINB=still-read\n");
    // A known value beforehand shows that the refused line of 129 characters leaves the old
    // setting alone instead of clearing or shortening it.
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_CACHE=before"), 0);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_DEFS, 0), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error processing configuration line: 'TAVIKW_CACHE=aaaa"),
              std::string::npos)
        << err;
    // For secrets the message gives the name and three dots, whereas the TAVIKW_CACHE line above
    // is shown with its text.
    EXPECT_NE(err.find("Error processing configuration line: 'DBPASS=...'."), std::string::npos)
        << err;
    EXPECT_NE(err.find("Error processing configuration line: 'SCDKEY=...'."), std::string::npos)
        << err;
    EXPECT_EQ(err.find("hush"), std::string::npos) << "secret shown: " << err;
    EXPECT_EQ(err.find("key\n"), std::string::npos) << "secret shown: " << err;
    EXPECT_STREQ(var(QD_TAVIKW_CACHE), "before");
    // The newline inside the SCDKEY value must not start a second assignment when the shell's
    // variables are handed over.
    EXPECT_STRNE(var(QD_SERVID), "injected");
    EXPECT_STRNE(var(QD_WEBSSH_PORT), "1");
    // The value with a newline is refused as a whole; not even the 0 before the line break is
    // taken.
    EXPECT_STRNE(var(QD_USE_SSL), "0");
    EXPECT_STRNE(var(QD_DEVT_SNMP), "printed"); /* what a file prints is no assignment */
    // It stands last in the file, so it proves that reading goes on after each refused line.
    EXPECT_STREQ(var(QD_DEVT_LINB), "still-read");
}

TEST_F(ConfigFiles, RefusedLinesAboveDefaultsGoToTheLog) {
    TempDir d;
    std::string log = d.path + "/log.txt";
    ASSERT_EQ(quvlib_debug_init(log.c_str(), QDL_NOTE, 0, 0, 0), 0);
    quvlib_debug_area_set_level(QDA_SRVCONFIG, QDL_INFO);
    std::string path = d.path + "/tavikw.ini";
    write_file(path, "DBPASS=topsecret\nSERVICE_TTL=abc\nSERVICE_TTL_MAX=48\n");
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_CONFIG, 1), 0);
    // The log file is read back next, so pending lines have to be written out first.
    quvlib_debug_flush();
    std::string text = read_file(log);
    // DBPASS is accepted from base_defs but skipped at this level, and its value stays out of the
    // log here too.
    EXPECT_NE(text.find("Skipped configuration line: 'DBPASS=...'."), std::string::npos) << text;
    // Bash sets PWD by itself, so it turns up among the variables although the file doesn't name
    // it.
    EXPECT_NE(text.find("Skipped configuration line: 'PWD="), std::string::npos) << text;
    EXPECT_NE(text.find("Error processing configuration line: 'SERVICE_TTL=abc'."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    int max = 0;
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_TTL, &max, 0), 0);
    // SERVICE_TTL_MAX follows the refused SERVICE_TTL=abc and still takes effect.
    EXPECT_EQ(max, 48);
}

TEST_F(ConfigFiles, ReadErrors) {
    TempDir d;
    EXPECT_EQ(read_cfg_file(nullptr, QOF_LVL_DEFS, 0), QRV_EINVAL);
    EXPECT_EQ(read_cfg_file((d.path + "/none").c_str(), QOF_LVL_DEFS, 0), QRV_ENOTEXIST);
    // A directory in place of a file answers like a missing one.
    EXPECT_EQ(read_cfg_file(d.path.c_str(), QOF_LVL_DEFS, 0), QRV_ENOTEXIST);
    // The same path as above now gives QRV_EINVAL, so a bad level outranks a bad path.
    EXPECT_EQ(read_cfg_file(d.path.c_str(), QOF_LVL_MAX, 0), QRV_EINVAL);
    EXPECT_EQ(read_cfg_file_wrapper(QOF_LVL_CONFIG, (d.path + "/none").c_str(), nullptr, 0),
              QRV_ENOTEXIST);
    /* No QDLCFG in this process: the debug configuration is not named. */
    EXPECT_EQ(read_cfg_file_wrapper(CFG_LEVEL_DEBUG, nullptr, nullptr, 0), QRV_EEMPTY);
    /* The debug configuration is read as it is, not run. */
    std::string dbg = d.path + "/dbg.cfg";
    write_file(dbg, "DBG_AREA_TUNN=QDL_DEBUG\n");
    EXPECT_EQ(read_cfg_file(dbg.c_str(), CFG_LEVEL_DEBUG, 0), 0);
    EXPECT_EQ(debuglevels[QDAL_TUNN], QDL_DEBUG);
}

TEST_F(ConfigFiles, UserIniRoundTrip) {
    TempDir d;
    std::string path = d.path + "/user.ini";
    write_file(path, "OLD=1\n");
    // Old content and wider permissions are there to be replaced: the write must leave only the
    // new lines and mode 0600.
    chmod(path.c_str(), 0644);
    ASSERT_EQ(line(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=300"), 0);
    ASSERT_EQ(line(QOF_LVL_USER, "DCL_FILEEXPORT=1"), 0);
    ASSERT_EQ(write_cfg_file(path.c_str(), QOF_LVL_USER), 0);
    // The interval was set first but is written second, so the order of the file doesn't follow
    // the order of assignment. The switch is written as the word nonempty, not as the 1 it was
    // given.
    EXPECT_EQ(read_file(path), "DCL_FILEEXPORT=nonempty\nDEVICE_INTERVAL_DEFAULT=300\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path),
                            std::filesystem::directory_iterator()),
              1); /* no temporary file left */

    // A null value drops the user setting; without this the checks below would pass on the values
    // still in memory.
    process_cfg_keyval(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT", nullptr, nullptr);
    process_cfg_keyval(QOF_LVL_USER, "DCL_FILEEXPORT", nullptr, nullptr);
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_USER, 0), 0);
    EXPECT_EQ(user(QOPT_DEVDATA_DEFINTERVAL).type, TVT_NUM);
    EXPECT_EQ(user(QOPT_DEVDATA_DEFINTERVAL).num, 300);
    EXPECT_EQ(actual(QOPT_DCL_EXP_FILE), 1);

    /* Off is an empty value, which reads back as off. */
    ASSERT_EQ(line(QOF_LVL_USER, "DCL_FILEEXPORT="), 0);
    ASSERT_EQ(write_cfg_file(path.c_str(), QOF_LVL_USER), 0);
    EXPECT_EQ(read_file(path), "DCL_FILEEXPORT=\nDEVICE_INTERVAL_DEFAULT=300\n");
    // Switched on again first, so that the 0 at the end can come only from the empty value in the
    // file.
    ASSERT_EQ(line(QOF_LVL_USER, "DCL_FILEEXPORT=1"), 0);
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_USER, 0), 0);
    EXPECT_EQ(user(QOPT_DCL_EXP_FILE).type, TVT_SBOOL);
    EXPECT_EQ(actual(QOPT_DCL_EXP_FILE), 0);
}

TEST_F(ConfigFiles, HostileUserValuesOnlyAssign) {
    TempDir d;
    std::string marker = d.path + "/ran";
    std::string path = d.path + "/user.ini";
    // The first text is accepted for its leading number, 300. The second has none and is refused,
    // which leaves that 300 in place. For the switches any text that isn't empty means on,
    // whatever it contains.
    const struct {
        const char* key;
        std::string text;
        int rc;
    } cases[] = {
        {"DEVICE_INTERVAL_DEFAULT", "300$(touch " + marker + ")", 0},
        {"DEVICE_INTERVAL_DEFAULT", "$(touch " + marker + ")", QRV_EDATATYPE},
        {"DCL_FILEEXPORT", "\"; touch " + marker + "; echo \"", 0},
        {"DCL_STREAMEXPORT", "x\nDCL_DBEXPORT=`touch " + marker + "`", 0},
    };
    for (const auto& c : cases) {
        T_var_value v = {TVT_STR, {0}, VFLAG_STATIC};
        v.str = const_cast<char*>(c.text.c_str());
        EXPECT_EQ(process_cfg_keyval(QOF_LVL_USER, c.key, &v, nullptr), c.rc) << c.text;
    }
    ASSERT_EQ(write_cfg_file(path.c_str(), QOF_LVL_USER), 0);
    // Only the number and the fixed word reach the file, never the given texts, so bash finds
    // nothing to run when it reads the file back.
    EXPECT_EQ(read_file(path),
              "DCL_FILEEXPORT=nonempty\nDCL_STREAMEXPORT=nonempty\nDEVICE_INTERVAL_DEFAULT=300\n");
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_USER, 0), 0);
    // Any touch carried out while writing or reading would have created this file.
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The line break in the last text made no assignment of its own: DCL_DBEXPORT is absent from
    // the file and still reads 1.
    EXPECT_EQ(actual(QOPT_DCL_EXP_DB), 1);
}

TEST_F(ConfigFiles, WriteErrors) {
    TempDir d;
    std::string file = d.path + "/plain";
    write_file(file, "x");
    EXPECT_EQ(write_cfg_file(nullptr, QOF_LVL_USER), QRV_ENOTREADY);
    EXPECT_EQ(write_cfg_file((d.path + "/tavikw.ini").c_str(), QOF_LVL_CONFIG), QRV_EINAPPR);
    // The parent here is a regular file, so nothing can be created below it.
    EXPECT_EQ(write_cfg_file((file + "/user.ini").c_str(), QOF_LVL_USER), QRV_EFAIL);

    // g_quvpath is global and decides where write_user_config puts user.ini; it is saved here and
    // restored at the end so that other tests find it unchanged.
    char saved[QUV_PATH_LEN];
    memcpy(saved, g_quvpath, sizeof(saved));
    g_quvpath[0] = '\0';
    EXPECT_EQ(write_user_config(), QRV_EFAIL); /* no home directory yet */
    snprintf(g_quvpath, sizeof(g_quvpath), "%s", d.path.c_str());
    ASSERT_EQ(line(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=120"), 0);
    EXPECT_EQ(write_user_config(), 0);
    EXPECT_EQ(read_file(d.path + "/user.ini"), "DEVICE_INTERVAL_DEFAULT=120\n");
    memcpy(g_quvpath, saved, sizeof(saved));
}

} // namespace
