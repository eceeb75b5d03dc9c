/* datafiles_test.cpp -- names of a device's data files under a temporary data
 * directory, refusal of anything but a device's id string, and removal. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "datafiles.h"
#include "ids.h"
#include "taviklib.h"
#include "testutil.h"

/* Points the data directories and file names into a fresh temporary tree. */
class DataFiles : public ::testing::Test {
  protected:
    TempDir dir;
    std::string srv = dir.path + "/srv", cli = dir.path + "/cli", cfg = dir.path + "/cfg";

    static void set(const std::string& line) {
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, line.c_str()), 0) << line;
    }
    void SetUp() override {
        g_config_legacy_read = 1;
        set("SRVDIR_SRV=" + srv);
        set("SRVDIR_CLIDATA=" + cli);
        set("SRVDIR_CONFIG=" + cfg);
        set("SFN_DATA=data.txt");
        set("FN_DEFAULTS=defaults.tgz");
        set("FN_BACKARCH=cfgbackup.tgz");
        set("FN_CFGMERGE=cfgmerge.txt");
    }
    static std::string name(const char* id, int persistent, T_datafiletype kind) {
        char* p = datafilename(id, persistent, kind);
        std::string s = p ? p : "(null)";
        quvlib_free(p, nullptr);
        return s;
    }
    /* Creates base/A/B/C/D/file for id and returns its path. */
    static std::string make_file(const char* id, int persistent, T_datafiletype kind) {
        std::string path = name(id, persistent, kind);
        std::string d = path.substr(0, path.rfind('/'));
        std::filesystem::create_directories(d);
        write_file(path, "x");
        return path;
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

TEST_F(DataFiles, NamesByDeviceAndKind) {
    const struct {
        T_devid device;
        const char* id; /* its id string */
        int persistent;
        T_datafiletype kind;
        std::string expected; /* below the temporary directory */
    } cases[] = {
        {291, "ABCD", 1, DATAF_DATA, "/srv/A/B/C/D/data.txt"},
        {291, "ABCD", 0, DATAF_DATA, "/cli/A/B/C/D/data.txt"},
        {1, "AAAB", 1, DATAF_DEFAULTS, "/srv/A/A/A/B/defaults.tgz"},
        {4660, "BCDF", 1, DATAF_BACKUP, "/srv/B/C/D/F/cfgbackup.tgz"},
        {43981, "TUVX", 0, DATAF_CFGEXPORT, "/cli/T/U/V/X/cfgmerge.txt"},
        {65534, "ZZZY", 1, DATAF_CFG, "/cfg/ZZZY.cfg"},
        {65534, "ZZZY", 0, DATAF_CFG, "/cfg/ZZZY.cfg"},
        {291, "ABCD", 1, (T_datafiletype)9, "/srv/A/B/C/D/data.txt"}, /* unknown kind */
        {291, "ABCD", 1, (T_datafiletype)-1, "/srv/A/B/C/D/data.txt"},
    };
    for (const auto& c : cases) {
        T_devid_str ids;
        ASSERT_EQ(didstr_fast(ids, c.device), 0);
        ASSERT_STREQ(ids, c.id);
        EXPECT_EQ(name(ids, c.persistent, c.kind), dir.path + c.expected)
            << c.id << " kind " << c.kind;
    }
}

TEST_F(DataFiles, OnlyADevicesIdStringNamesAPath) {
    const char* forged[] = {
        nullptr,
        "",
        "ABC",
        "ABCDE",
        "ABCD/",
        "../A",
        "AB/D",
        "abcd",
        "AAAA" /* device 0 */,
        "ZZZZ" /* 65535 */,
        "ABCE" /* E is no id letter */,
        "ABCD.cfg",
        "/etc",
        "----",
    };
    for (const char* id : forged)
        for (T_datafiletype kind : {DATAF_DATA, DATAF_CFG}) {
            EXPECT_EQ(datafilename(id, 1, kind), nullptr) << (id ? id : "NULL");
            EXPECT_EQ(remove_dataf(id, kind, 1), QRV_EFAIL) << (id ? id : "NULL");
        }
}

TEST_F(DataFiles, UnsetDirectoryOrNameGivesNoPath) {
    set("SRVDIR_CONFIG=");
    EXPECT_EQ(name("ABCD", 1, DATAF_CFG), "(null)");
    set("SFN_DATA=");
    EXPECT_EQ(name("ABCD", 1, DATAF_DATA), "(null)");
    EXPECT_EQ(name("ABCD", 1, DATAF_BACKUP), dir.path + "/srv/A/B/C/D/cfgbackup.tgz");
}

TEST_F(DataFiles, RemoveTakesOnlyTheNamedFile) {
    std::string data = make_file("ABCD", 1, DATAF_DATA);
    std::string backup = make_file("ABCD", 1, DATAF_BACKUP);
    std::string other = make_file("ABCF", 1, DATAF_DATA);
    std::string transient = make_file("ABCD", 0, DATAF_DATA);

    EXPECT_EQ(remove_dataf("ABCD", DATAF_DATA, 1), 0);
    EXPECT_FALSE(exists(data));
    EXPECT_TRUE(exists(backup));
    EXPECT_TRUE(exists(other));
    EXPECT_TRUE(exists(transient));
    /* Gone already, and never there. */
    EXPECT_EQ(remove_dataf("ABCD", DATAF_DATA, 1), QRV_EFAIL);
    EXPECT_EQ(remove_dataf("ABCD", DATAF_CFGEXPORT, 1), QRV_EFAIL);
}

TEST_F(DataFiles, FailedUnlinkIsReported) {
    /* A non-empty directory in the file's place cannot be unlinked. */
    std::string path = name("ABCD", 1, DATAF_DATA);
    std::filesystem::create_directories(path + "/inner");
    EXPECT_EQ(remove_dataf("ABCD", DATAF_DATA, 1), -1);
    EXPECT_TRUE(exists(path));
}

/* A writer's path points into existing directories: the four levels are made
 * on first use, private to the daemon; only a missing base or a level taken
 * by a file refuses the name. */
TEST_F(DataFiles, WritePathMakesTheFourLevels) {
    std::filesystem::create_directories(srv);
    write_file(srv + "/B", "a file where a level belongs");
    const struct {
        const char* id;
        int persistent;
        T_datafiletype kind;
        const char* made; /* below the temporary directory; nullptr: refused */
    } cases[] = {
        {"ABCD", 1, DATAF_DATA, "/srv/A/B/C/D"},
        {"ABCF", 1, DATAF_BACKUP, "/srv/A/B/C/F"},   /* A/B/C already there */
        {"ABCD", 1, DATAF_DEFAULTS, "/srv/A/B/C/D"}, /* all there */
        {"ABCD", 0, DATAF_DATA, nullptr},            /* no base directory */
        {"BCDF", 1, DATAF_DATA, nullptr},            /* srv/B is a file */
        {"ABCD", 1, DATAF_CFG, "/cfg"},              /* beside all others, made by nobody */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " kind " + std::to_string(c.kind));
        char* p = datafile_for_write(c.id, c.persistent, c.kind);
        if (!c.made) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), name(c.id, c.persistent, c.kind));
        if (c.kind != DATAF_CFG) {
            std::string level = dir.path + c.made;
            for (int i = 0; i < 4; i++, level.resize(level.rfind('/'))) {
                struct stat st;
                ASSERT_EQ(stat(level.c_str(), &st), 0) << level;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
                EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
            }
            write_file(p, "data");
            EXPECT_TRUE(exists(p));
        } else {
            EXPECT_FALSE(exists(cfg));
        }
        quvlib_free(p, nullptr);
    }
    EXPECT_FALSE(exists(cli));
}
