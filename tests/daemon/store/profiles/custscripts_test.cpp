/* custscripts_test.cpp -- custom-script code and line ends, the last change
 * of a table, and the script assignment re-read from the mapping tables of
 * the private server, step by step. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "custscripts.h"
#include "dbfixture.h"
#include "tabletime.h"

namespace {

// The code texts are separate allocations owned by the map entries, so they must be freed before
// the entries go. No lock is taken; call it while no other thread uses the map.
void reset_scripts() {
    for (auto& [id, r] : map_custscripts)
        quvlib_free(r.content, nullptr);
    map_custscripts.clear();
}

// Tells a missing script from one stored without code. It searches with find, since the index
// operator would add an entry and spoil the size check.
std::string content(int id) {
    auto f = map_custscripts.find(id);
    if (f == map_custscripts.end())
        return "<none>";
    return f->second.content ? f->second.content : "<NULL>";
}

// The script map outlives a test, so it is emptied at both ends, while the tables are emptied in
// clean().
class CustomScripts : public DbLogFileTest {
  protected:
    void SetUp() override {
        reset_scripts();
        DbLogFileTest::SetUp();
        debuglevels[QDAL_USERACT] = QDL_INFO;
        debuglevels[QDAL_DBQ] = QDL_ERR;
    }
    void TearDown() override {
        DbLogFileTest::TearDown();
        reset_scripts();
    }
    void clean() override {
        // The last step of MappingReread leaves the table renamed, so it is put back before the
        // deletes. The result is ignored, because usually there is nothing to rename.
        mysql_query(db, "RENAME TABLE IF EXISTS cs_map_away TO custom_scripts_aprof_map");
        testdb_exec(db, "DELETE FROM custom_scripts_aprof_map");
        testdb_exec(db, "DELETE FROM custom_scripts_devtype_map");
    }
};

/* Profiles in use as "dbid:scripts|...", families as "script:bits|...". */
std::string profile_scripts() {
    // The highest slot index is included, and slots without flag bit 0 are skipped. A profile with
    // no scripts still shows, as in 8: with nothing after the colon.
    std::string out;
    for (int s = 0; s <= agent_profiles_maxindex; s++) {
        const T_agent_profile& p = agent_profiles[s];
        if (!(p.flags & 1))
            continue;
        out += (out.empty() ? "" : "|") + std::to_string(p.db_id) + ":";
        for (int i = 0; i < p.custom_scripts_assigned; i++)
            out += (i ? "," : "") + std::to_string(p.custom_scripts[i]);
    }
    return out;
}
// Family n sets bit n - 1, so families 1 and 4 give 1 + 8 = 9. Scripts without a family are left
// out.
std::string family_bits() {
    std::string out;
    for (const auto& [id, r] : map_custscripts)
        if (r.devt_supported)
            out += (out.empty() ? "" : "|") + std::to_string(id) + ":" +
                   std::to_string(r.devt_supported);
    return out;
}

} // namespace

// A CR goes only if an LF follows directly. In the third case the first CR is followed by another
// CR and stays, the second is dropped, and the result is not scanned again. The log line comes
// once per text, however many pairs it had.
TEST_F(CustomScripts, UnixLineEnds) {
    struct {
        const char* in;
        const char* out;
        bool logged;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n", true},
        {"a\rb\r", "a\rb\r", false}, /* a lone CR stays */
        {"\r\r\n\n", "\r\n\n", true},
        {"unix\nonly\n", "unix\nonly\n", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        // Earlier cases have logged the same line, so the difference is what counts.
        size_t before = with("Replacing DOS line-endings in custom script.").size();
        char* got = copy_unix_lineend(c.in);
        EXPECT_STREQ(got, c.out);
        quvlib_free(got, nullptr);
        EXPECT_EQ(with("Replacing DOS line-endings in custom script.").size() - before,
                  c.logged ? 1u : 0u)
            << c.in;
    }
    EXPECT_EQ(copy_unix_lineend(nullptr), nullptr);
}

// The steps run on the same entries and depend on their order. The version must be strictly
// higher, or code, version and deleted flag all stay: step two passes deleted 1 and the stored
// flag remains 0. The result is 1 only when the entry is new.
TEST_F(CustomScripts, CodeIsReplacedOnlyByAHigherVersion) {
    struct {
        int id;
        const char* code;
        int version, deleted;
        int created;
        const char* stored;
        int stored_version, stored_deleted;
    } steps[] = {
        {5, "echo 1\r\n", 2, 0, 1, "echo 1\n", 2, 0},
        {5, "echo same", 2, 1, 0, "echo 1\n", 2, 0}, /* same version: the old code stays */
        {5, "echo older", 1, 0, 0, "echo 1\n", 2, 0},
        {5, "echo 3\r\nx\ry\r\n", 3, 1, 0, "echo 3\nx\ry\n", 3, 1},
        {5, nullptr, 4, 0, 0, "<NULL>", 4, 0},
        {6, nullptr, 1, 0, 1, "<NULL>", 1, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(cs_updcreate(s.id, s.code, s.version, s.deleted), s.created)
            << s.id << " v" << s.version;
        EXPECT_EQ(content(s.id), s.stored);
        EXPECT_EQ(map_custscripts[s.id].version, s.stored_version);
        EXPECT_EQ(map_custscripts[s.id].deleted, s.stored_deleted);
        EXPECT_EQ(map_custscripts[s.id].script_id, s.id);
    }
    // Five calls for id 5 and one for id 6 leave two entries.
    EXPECT_EQ(map_custscripts.size(), 2u);
}

TEST_F(CustomScripts, TableLastUpdateTime) {
    EXPECT_EQ(get_table_last_update_time(db, DT_CS_APROF_MAP), 0) << "empty";
    // Preset so that the 0 below proves the count was written.
    long rows = 5;
    EXPECT_EQ(get_table_update_mark(db, DT_CS_APROF_MAP, &rows), 0);
    EXPECT_EQ(rows, 0);

    // The newest time is in the middle row, so neither the first nor the last row read would give
    // the right answer.
    testdb_exec(db, "INSERT INTO custom_scripts_aprof_map (agent_profile, script, last_update) "
                    "VALUES (1, 1, FROM_UNIXTIME(1700000000)), (1, 2, FROM_UNIXTIME(1700000500)), "
                    "(2, 1, FROM_UNIXTIME(1600000000))");
    EXPECT_EQ(get_table_last_update_time(db, DT_CS_APROF_MAP), 1700000500);
    // Deleting an older row leaves the newest time alone, but the row count changes.
    EXPECT_EQ(get_table_update_mark(db, DT_CS_APROF_MAP, &rows), 1700000500);
    EXPECT_EQ(rows, 3);

    EXPECT_EQ(get_table_last_update_time(nullptr, DT_CS_APROF_MAP), 0);
    EXPECT_EQ(get_table_update_mark(nullptr, DT_CS_APROF_MAP, &rows), 0);
    // -1 sets a failed query apart from an empty table, which gives 0; the returned time is 0 in
    // both cases.
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(get_table_last_update_time(db, DT_MODELS), 0) << "a table without the column";
    EXPECT_EQ(with("Unable to get last_update on table device_models from DB.").size(), 1u);
    EXPECT_EQ(with("SELECT UNIX_TIMESTAMP(MAX(last_update)) FROM device_models").size(), 1u)
        << "the database error report follows";
}

// Each step changes tables or memory, re-reads both mappings and compares the whole result. A step
// starts from what the previous one left.
TEST_F(CustomScripts, MappingReread) {
    /* Profiles 1, 7, 1500 (an id beyond the slot count) and 8; scripts 1..10 and 12. */
    for (int dbid : {1, 7, 1500, 8})
        ASSERT_GE(aprof_create(dbid, "p", 10, 260, 10, 60, 30, 5, 5, 0, 0), 0);
    for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12})
        cs_updcreate(id, "true", 1, 0);
    agent_profiles[3].custom_scripts[0] = 5; /* stale: every list is rebuilt */
    agent_profiles[3].custom_scripts_assigned = 1;

    const char* old = "NOW() - INTERVAL 1 MINUTE";
    std::string first_rows = "INSERT INTO custom_scripts_aprof_map (agent_profile, script, "
                             "last_update) VALUES ";
    // One row more than a profile can hold: scripts 1 to 9 are taken and 10 is skipped with a log
    // line.
    for (int s = 1; s <= 10; s++)
        first_rows += "(7, " + std::to_string(s) + ", " + old + "), ";
    first_rows += std::string("(1500, 12, ") + old + "), (1500, 77, " + old + "), (99, 3, " + old +
                  "), (0, 4, " + old + ")";
    // Script 12 gets families 1 and 4, so 9, and script 3 gets family 2, so 2. The other three
    // rows name a family or a script that does not count.
    std::string first_families =
        std::string("INSERT INTO custom_scripts_devtype_map (dev_type, script, last_update) "
                    "VALUES (1, 12, ") +
        old + "), (4, 12, " + old + "), (2, 3, " + old + "), (7, 3, " + old + "), (3, 77, " + old +
        "), (0, 5, " + old + ")";
    const std::string mapped = "1:|7:1,2,3,4,5,6,7,8,9|1500:12|8:";

    // Profile 7 keeps its ten rows, so a real read of that table logs the skipped script once. A
    // too_many of 0 therefore shows that no rows were read.
    struct Step {
        const char* what;
        std::vector<std::string> sql;
        bool poison; /* change memory behind the re-read's back */
        int force, locked;
        std::string profiles, families;
        size_t too_many, failed; /* new log lines */
    } steps[] = {
        {"first read: ten rows give nine scripts; id 12 and profile 1500 count; unknown "
         "profile 99, script 77, profile 0, family 7 and 0 are passed over",
         {first_rows, first_families},
         false,
         0,
         0,
         mapped,
         "3:2|12:9",
         1,
         0},
        {"unchanged tables run no mapping query",
         {},
         true,
         0,
         0,
         "1:|7:1,2,3,4,5,6,7,8,9|1500:55|8:",
         "3:2|12:63",
         0,
         0},
        {"forced", {}, false, 1, 0, mapped, "3:2|12:9", 1, 0},
        {"deleted rows take effect on the next call",
         {"DELETE FROM custom_scripts_aprof_map WHERE agent_profile=1500 AND script=12",
          "DELETE FROM custom_scripts_devtype_map WHERE dev_type=4"},
         false,
         0,
         0,
         "1:|7:1,2,3,4,5,6,7,8,9|1500:|8:",
         "3:2|12:1",
         1,
         0},
        {"a new row, with the table lock held by the caller",
         {"INSERT INTO custom_scripts_aprof_map (agent_profile, script) VALUES (8, 2)"},
         false,
         0,
         1,
         "1:|7:1,2,3,4,5,6,7,8,9|1500:|8:2",
         "3:2|12:1",
         1,
         0},
        {"a failed query keeps the mapping",
         {"RENAME TABLE custom_scripts_aprof_map TO cs_map_away",
          "DELETE FROM custom_scripts_devtype_map"},
         true,
         1,
         0,
         "1:|7:1,2,3,4,5,6,7,8,9|1500:55|8:2",
         "",
         0,
         1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (const std::string& q : s.sql)
            ASSERT_TRUE(testdb_exec(db, q));
        // Values no table contains: script 55 in the slot of profile 1500, and 63, the bits of
        // families 1 to 6, for script 12. They survive if nothing is read and vanish with a
        // successful read.
        if (s.poison) {
            agent_profiles[2].custom_scripts[0] = 55;
            agent_profiles[2].custom_scripts_assigned = 1;
            map_custscripts[12].devt_supported = 63;
        }
        size_t too_many = with("Profile 7 has too many custom scripts assigned, skipping "
                               "script.")
                              .size();
        size_t failed = with("Unable to get custom script X agent profile mapping.").size();
        if (s.locked)
            simpletable_lock(DT_APROF);
        // The 1 selects the agent profile mapping, the 0 further down the families. The locked
        // argument says that the caller holds the DT_APROF lock, so it must match what was done
        // just above. A failed query also returns 0 and shows only in the log and the unchanged
        // lists.
        EXPECT_EQ(reread_custscript_mapping(db, 1, s.force, (int16_t)s.locked), 0);
        if (s.locked)
            simpletable_unlock(DT_APROF);
        EXPECT_EQ(reread_custscript_mapping(db, 0, s.force, 0), 0);
        EXPECT_EQ(profile_scripts(), s.profiles);
        EXPECT_EQ(family_bits(), s.families);
        EXPECT_EQ(with("Profile 7 has too many custom scripts assigned, skipping script.").size() -
                      too_many,
                  s.too_many);
        EXPECT_EQ(with("Unable to get custom script X agent profile mapping.").size() - failed,
                  s.failed);
    }
    EXPECT_EQ(reread_custscript_mapping(nullptr, 1, 1, 0), QRV_EINVAL);
}

/* Re-reads from two threads (the user-event intake and a webservice) while a
 * third stores code and reads the lists the way an export does. */
TEST_F(CustomScripts, ConcurrentRereads) {
    // With one profile, its list sits in slot 0, which the loop below reads directly.
    ASSERT_GE(aprof_create(7, "p", 10, 260, 10, 60, 30, 5, 5, 0, 0), 0);
    for (int id = 1; id <= 3; id++)
        cs_updcreate(id, "true", 1, 0);
    testdb_exec(db, "INSERT INTO custom_scripts_aprof_map (agent_profile, script) VALUES (7, 1), "
                    "(7, 2), (7, 3)");
    testdb_exec(db, "INSERT INTO custom_scripts_devtype_map (dev_type, script) VALUES (1, 1), "
                    "(4, 2)");
    std::atomic<int> wrong{0};
    // Each thread opens its own connection, as a MYSQL handle must not be used by two threads at
    // once.
    auto rereader = [&wrong](int force) {
        MYSQL* conn = testdb_connect();
        for (int i = 0; i < 40 && conn; i++)
            if (reread_custscript_mapping(conn, 1, force, 0) != 0 ||
                reread_custscript_mapping(conn, 0, force, 0) != 0)
                wrong++;
        if (conn)
            mysql_close(conn);
    };
    // The forced thread rewrites the lists in each round, while the other one reads them when the
    // tables have changed.
    std::thread a(rereader, 1), b(rereader, 0);
    for (int i = 0; i < 400; i++) {
        // Versions run from 2 to 401, above the initial 1, so every call really replaces the code.
        cs_updcreate(1, "true", 2 + i, 0);
        pthread_mutex_lock(&map_custscripts_lock);
        // Under the lock the list is either still empty or complete. A count of 1 or 2 would mean
        // that a half-built list was visible.
        int n = agent_profiles[0].custom_scripts_assigned;
        if (n != 0 && n != 3)
            wrong++;
        pthread_mutex_unlock(&map_custscripts_lock);
    }
    // Both threads must be done before the final lists are compared without the lock.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(profile_scripts(), "7:1,2,3");
    EXPECT_EQ(family_bits(), "1:1|2:8");
}
