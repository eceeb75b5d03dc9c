/* config_refuse_test.cpp -- configuration files the daemon must not trust or
 * did not read whole: user.ini written by the daemon's own account and read
 * as root, shell files others could write, files bash stopped in, and
 * user.ini in a home directory the daemon cannot write. Tests run as root in
 * CI; as another user the rows that need a foreign owner are skipped. */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config_test_util.h"
#include "testutil.h"

namespace {

const uid_t nobody = 65534;

bool is_root() {
    return geteuid() == 0;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class ConfigRefuse : public ConfigStore {
  protected:
    TempDir d;
    std::string log = d.path + "/tavikw.log";

    void SetUp() override {
        ConfigStore::SetUp();
        quvlib_debug_close(); /* a log another test left open */
        ASSERT_EQ(quvlib_debug_init(log.c_str(), QDL_NOTE, 0, 0, 0), 0);
        quvlib_debug_area_set_level(QDA_SRVCONFIG, QDL_INFO);
        bigbuff_allowed = 1; /* as the daemon runs: whole paths in the lines */
    }
    void TearDown() override {
        quvlib_debug_close();
        ConfigStore::TearDown();
    }
    std::string logged() {
        quvlib_debug_flush();
        fflush(nullptr);
        return read_file(log);
    }
    /* The log line holding what, "" when there is none. */
    std::string logged_line(const std::string& what) {
        std::string text = logged();
        size_t at = text.find(what);
        if (at == std::string::npos)
            return "";
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return text.substr(start, text.find('\n', at) - start);
    }
};

TEST_F(ConfigRefuse, HostileUserIniIsNeverRun) {
    std::string marker = d.path + "/ran", path = d.path + "/user.ini";
    write_file(path, "id -u > " + marker +
                         "\n"
                         "DEVICE_INTERVAL_DEFAULT=$(touch " +
                         marker +
                         ")\n"
                         "DEVICE_INTERVAL_DEFAULT=120\n");
    if (is_root()) { /* the daemon's account wrote it; start-up reads it as root */
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(read_cfg_file(path.c_str(), QOF_LVL_USER, 1), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(actual(QOPT_DEVDATA_DEFINTERVAL), 120);
    std::string text = logged();
    EXPECT_NE(text.find("Error processing configuration line: 'id -u > "), std::string::npos)
        << text;

    /* A link in its place is not followed: its target's lines stay out of the log. */
    std::string secret = d.path + "/shadow";
    write_file(secret, "root:$y$hidden-hash:19000::::::\n");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(secret, path);
    EXPECT_EQ(read_cfg_file(path.c_str(), QOF_LVL_USER, 1), QRV_EFAIL);
    text = logged();
    EXPECT_NE(text.find("Configuration file '" + path + "' NOT read: it is a symbolic link."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hidden-hash"), std::string::npos) << text;
}

TEST_F(ConfigRefuse, ShellFilesOthersCouldWriteAreRefused) {
    const struct {
        int level;
        mode_t mode;
        bool foreign;       /* owned by nobody: needs root */
        const char* reason; /* "" = read */
    } cases[] = {
        {QOF_LVL_CONFIG, 0664, false, "writable by group or others (mode 0664)"},
        {QOF_LVL_CONFIG, 0602, false, "writable by group or others (mode 0602)"},
        {QOF_LVL_CONFIG, 0644, true, "owned by uid 65534, neither root nor uid 0"},
        {QOF_LVL_DEFS, 0620, false, "writable by group or others (mode 0620)"},
        {QOF_LVL_CONFIG, 0640, false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.foreign && !is_root())
            continue;
        std::string marker = d.path + "/ran" + std::to_string(n);
        std::string path = d.path + "/conf" + std::to_string(n++);
        write_file(path, "/usr/bin/touch " + marker + "\nSERVICE_TTL=48\n");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        }
        quvex_options[QOPT_TTL] = saved[QOPT_TTL];
        evaluate_actual_cfg_val(QOPT_TTL);
        ::testing::internal::CaptureStderr();
        int rc = read_cfg_file(path.c_str(), c.level, 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (!*c.reason) {
            EXPECT_EQ(rc, 0) << path;
            EXPECT_TRUE(std::filesystem::exists(marker));
            EXPECT_EQ(actual(QOPT_TTL), 48);
            continue;
        }
        std::string line = "Configuration file '" + path + "' NOT read: " + c.reason + ".";
        EXPECT_EQ(rc, QRV_EFAIL) << c.reason;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.reason;
        EXPECT_EQ(actual(QOPT_TTL), 24) << c.reason;
        std::string logline = logged_line(line);
        EXPECT_NE(logline.find("/ERR "), std::string::npos) << line << "\n" << logged();
        if (c.level == QOF_LVL_DEFS) { /* before the log is open */
            EXPECT_NE(err.find(line), std::string::npos) << err;
        }
    }
}

TEST_F(ConfigRefuse, FileNotReadWholeIsAFailure) {
    const struct {
        std::string text;
        const char* cause; /* "" = read */
    } cases[] = {
        {"SERVICE_TTL=48\nexit 0\n", "the shell ended before the file's end (status 0)"},
        {"set -e\nSERVICE_TTL=48\nfalse\n", "the shell ended before the file's end (status 1)"},
        {"SERVICE_TTL=48\nif then\n", "line 2: syntax error near unexpected token `then'"},
        {"SERVICE_TTL=48\nBIG=" + std::string(140000, 'x') + "\n", "Argument list too long"},
        /* A last command that fails is no failure of the file. */
        {"SERVICE_TTL=48\n[ -f /nonexistent ] && OTHER=1\n", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = d.path + "/tavikw" + std::to_string(n++) + ".ini";
        write_file(path, c.text);
        quvex_options[QOPT_TTL] = saved[QOPT_TTL];
        evaluate_actual_cfg_val(QOPT_TTL);
        int rc = read_cfg_file(path.c_str(), QOF_LVL_CONFIG, 1);
        if (!*c.cause) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(actual(QOPT_TTL), 48);
            continue;
        }
        EXPECT_EQ(rc, QRV_EFAIL) << c.cause;
        EXPECT_EQ(actual(QOPT_TTL), 24) << c.cause; /* nothing of it applied */
        std::string line = logged_line("Configuration file '" + path + "' NOT read: ");
        EXPECT_NE(line.find("/ERR "), std::string::npos) << c.cause << "\n" << logged();
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    }
}

/* The daemon's account owns user.ini but not the home it lies in: root's
 * home as installed. Root passes every permission check, so the writer runs
 * in a child that drops to nobody; as another user the home is made
 * read-only instead. */
TEST_F(ConfigRefuse, UserIniRewrittenInPlaceWhenHomeIsNotWritable) {
    TempDir reach("/tmp"); /* the child as nobody must reach it */
    std::string home = reach.path + "/home", path = home + "/user.ini";
    ASSERT_EQ(chmod(reach.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    write_file(path, "DCL_FILEEXPORT=nonempty\nDEVICE_INTERVAL_DEFAULT=999\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (is_root()) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    } else {
        ASSERT_EQ(chmod(home.c_str(), 0555), 0);
    }
    ASSERT_EQ(line(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=300"), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (is_root() && (setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(2);
        int ok = write_cfg_file(path.c_str(), QOF_LVL_USER) == 0 &&
                 write_cfg_file(path.c_str(), QOF_LVL_USER) == 0;
        quvlib_debug_flush();
        fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod(home.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "DEVICE_INTERVAL_DEFAULT=300\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home),
                            std::filesystem::directory_iterator()),
              1); /* no temporary file left */
    std::string text = logged();
    EXPECT_EQ(
        count(text, "Directory of " + path + " not writable: the file is rewritten in place."), 1u)
        << text;
}

} // namespace
