/* aprof_test.cpp -- agent-profile slots in memory (creation, look-up, value
 * reads, a full table) and their rows on the private server: insert then
 * update, the system column left alone, hostile names, refused and failed
 * statements. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbfixture.h"
#include "devices.h"

namespace {

/* A profile with the given id and name; intervals base..base+6, system flag. */
int make(int dbid, const char* name, unsigned base, unsigned system = 0) {
    // The seven values are consecutive, so each field has its own number. With base 20 a saved row
    // must read 20 to 26, and two exchanged columns would show at once.
    return aprof_create(dbid, name, base, base + 1, base + 2, base + 3, base + 4, base + 5,
                        base + 6, system, 0);
}

// The tests work on the slots in memory and on two tables, agent_profiles and devices. Rows with a
// profile id above 1 or a device id from 60000 belong to the tests.
class AgentProfiles : public DbLogFileTest {
  protected:
    void SetUp() override {
        DbLogFileTest::SetUp();
        debuglevels[QDAL_PROF] = QDL_INFO;
        debuglevels[QDAL_DBQ] = QDL_ERR;
    }
    // A trigger left by a test that stopped half-way would refuse later statements and block the
    // next CREATE TRIGGER of the same name. Row 1 is reset instead of deleted, since devices of a
    // deleted profile are moved to it.
    void clean() override {
        testdb_exec(db, "DROP TRIGGER IF EXISTS aprof_test_refuse");
        testdb_exec(db, "DELETE FROM agent_profiles WHERE id > 1");
        testdb_exec(db, "UPDATE agent_profiles SET profile_name='Default', int_ping=10, "
                        "int_regular=260, int_debug=10, int_fallback=60, int_fallback_debug=30, "
                        "smallcycles=5, connfail_tolerance=5, system=1 WHERE id=1");
        testdb_exec(db, "DELETE FROM devices WHERE id_device >= 60000");
    }
    // The row as one comma-separated string, so a single comparison covers all columns. It is
    // empty when the id does not exist.
    std::string row(int id) {
        return testdb_value(db, "SELECT CONCAT_WS(',', profile_name, int_ping, int_regular, "
                                "int_debug, int_fallback, int_fallback_debug, smallcycles, "
                                "connfail_tolerance, system) FROM agent_profiles WHERE id=" +
                                    std::to_string(id));
    }
    /* Every row of both tables the deletion touches. */
    std::string snapshot() {
        return testdb_value(db, "SELECT GROUP_CONCAT(CONCAT_WS(',', id, profile_name, int_ping, "
                                "system) ORDER BY id SEPARATOR '|') FROM agent_profiles") +
               " / " +
               testdb_value(
                   db, "SELECT GROUP_CONCAT(CONCAT_WS(',', id_device, agent_profile) "
                       "ORDER BY id_device SEPARATOR '|') FROM devices WHERE id_device >= 60000");
    }
    void add_devices(int profile, std::initializer_list<int> ids) {
        for (int id : ids)
            testdb_exec(db, "INSERT INTO devices (id_device, agent_profile) VALUES (" +
                                std::to_string(id) + ", " + std::to_string(profile) + ")");
    }
};

} // namespace

TEST_F(AgentProfiles, SlotsAndLookups) {
    EXPECT_EQ(make(1, "Default", 10, 1), 0);
    EXPECT_EQ(make(1500, "Far id", 20), 1) << "ids pass 1023 long before the slots run out";
    EXPECT_EQ(make(0, nullptr, 30), 2);
    const T_agent_profile& p = agent_profiles[2];
    EXPECT_STREQ(p.name, "New profile");
    EXPECT_EQ(p.flags, 1);
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.version_synced_to_db, 1);
    // The elements follow the order of make's arguments, so element e holds 30 + e. APR_SYSTEM is
    // the exception, with the 0 that make passes by default.
    for (int e = 0; e < APR_MAX; e++)
        EXPECT_EQ(p.numeric_elems[e], e == APR_SYSTEM ? 0 : 30 + e) << e;
    EXPECT_EQ(agent_profiles_maxindex, 2);
    EXPECT_EQ(simpletable_elems(DT_APROF), 3);

    // The two look-ups differ when nothing fits: for 999 aprof_get gives -1, while
    // get_agent_profile_index falls back to slot 0. An id of 0 is no match for the first, but the
    // second finds slot 2, whose profile has no database id yet.
    struct {
        int dbid, get, index;
    } ids[] = {
        {1, 0, 0}, {1500, 1, 1}, {999, -1, 0}, {0, -1, 2}, {-4, -1, 0},
    };
    for (const auto& c : ids) {
        EXPECT_EQ(aprof_get(c.dbid), c.get) << c.dbid;
        EXPECT_EQ(get_agent_profile_index(c.dbid), c.index) << c.dbid;
    }

    /* Values by the device's slot: the highest used slot counts, a slot without
     * a database id or beyond the highest gives the default's. */
    struct {
        // The ping intervals are 10 in the default profile and 20 in slot 1. Slot 2 holds 30, but
        // the lowered highest index puts it out of reach, so it reads 10 like the unused slot 3.
        uint16_t slot;
        int ping;
    } reads[] = {{1, 20}, {2, 10}, {3, 10}, {0, 10}};
    agent_profiles_maxindex = 1; /* slot 2 exists but is beyond the highest */
    for (const auto& r : reads) {
        d_devices[77].aprof_idx = r.slot;
        EXPECT_EQ(get_apval(77, APR_INT_PING), r.ping) << r.slot;
    }
    agent_profiles_maxindex = 2;
    // Slot 2 is within range again, yet its database id is 0, so the default's seventh value, 16,
    // is read. Once the id is 40 the slot's own value, 36, counts.
    d_devices[77].aprof_idx = 2;
    EXPECT_EQ(get_apval(77, APR_CONNFAILT), 10 + 6) << "no database id yet: the default's";
    agent_profiles[2].db_id = 40;
    EXPECT_EQ(get_apval(77, APR_CONNFAILT), 30 + 6);
    d_devices[77].aprof_idx = 0;

    // A name keeps at most 63 bytes and ends on a whole character. Forty two-byte characters are
    // cut to 31, which is 62 bytes. One letter and twenty three-byte characters make 61, and
    // another would need 64.
    struct {
        std::string in, kept;
    } names[] = {
        {repeat("a", 70), repeat("a", 63)},
        {repeat("a", 63), repeat("a", 63)},
        {repeat("\xc3\xa9", 40), repeat("\xc3\xa9", 31)}, /* byte 63 would split a character */
        {"a" + repeat("\xe2\x82\xac", 30), "a" + repeat("\xe2\x82\xac", 20)},
    };
    for (const auto& n : names) {
        int slot = make(0, n.in.c_str(), 1);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(agent_profiles[slot].name, n.kept);
    }
}

TEST_F(AgentProfiles, FullTableRefusesNewProfiles) {
    for (int i = 0; i < AGENT_PROFILE_SLOTS; i++)
        ASSERT_EQ(make(i + 1, "p", 1), i);
    EXPECT_EQ(make(5000, "one too many", 1), QRV_EFULL);
    EXPECT_EQ(simpletable_elems(DT_APROF), AGENT_PROFILE_SLOTS);
    EXPECT_EQ(agent_profiles_maxindex, AGENT_PROFILE_SLOTS - 1);
    EXPECT_EQ(aprof_get(5000), -1);

    // A slot counts as free once its flags are cleared. The table is otherwise full, so the new
    // profile can only land in 700, and the look-up by id must find it there.
    agent_profiles[700].flags = 0; /* a freed slot is taken again */
    agent_profiles[700].db_id = 0;
    EXPECT_EQ(make(5000, "again", 1), 700);
    EXPECT_EQ(aprof_get(5000), 700);
}

TEST_F(AgentProfiles, SaveInsertsThenUpdatesAndNeverWritesSystem) {
    // The system flag is 1 in memory, while the row read back below must show 0. A save that wrote
    // the flag would therefore be noticed.
    int slot = make(0, "Field units", 20, 1);
    ASSERT_EQ(agent_profile_dbsave(slot, &agent_profiles[slot], db), 0);
    int id = agent_profiles[slot].db_id;
    EXPECT_GT(id, 1);
    EXPECT_EQ(row(id), "Field units,20,21,22,23,24,25,26,0") << "system is the column's default";
    // The logged number is the slot, not the database id.
    EXPECT_EQ(with("Updated agent profile with id " + std::to_string(slot)).size(), 1u);

    // The profile now has a database id, so the second save must change the same row. The id
    // stays, and the table holds two rows: the built-in one and this one.
    agent_profiles[slot].numeric_elems[APR_INT_REG] = 900;
    strcpy(agent_profiles[slot].name, "Field units (slow)");
    ASSERT_EQ(agent_profile_dbsave(slot, &agent_profiles[slot], db), 0);
    EXPECT_EQ(agent_profiles[slot].db_id, id);
    EXPECT_EQ(row(id), "Field units (slow),20,900,22,23,24,25,26,0");
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM agent_profiles"), "2");

    /* The built-in row keeps its flag when memory says otherwise. */
    int builtin = make(1, "Default", 11, 0);
    ASSERT_EQ(agent_profile_dbsave(builtin, &agent_profiles[builtin], db), 0);
    EXPECT_EQ(row(1), "Default,11,12,13,14,15,16,17,1");

    // Four ways to be refused: no connection, a profile not in use, a slot below 0, and a slot one
    // past the last. All return QRV_EFAIL.
    T_agent_profile unused = agent_profiles[77]; /* not in use */
    struct {
        int slot;
        T_agent_profile* p;
        MYSQL* conn;
        const char* line;
    } refused[] = {
        {slot, &agent_profiles[slot], nullptr, "agent_profile_dbsave: Invalid DB connection!"},
        {77, &unused, db, nullptr},
        {-1, &agent_profiles[slot], db, nullptr},
        {AGENT_PROFILE_SLOTS, &agent_profiles[slot], db, nullptr},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(agent_profile_dbsave(r.slot, r.p, r.conn), QRV_EFAIL) << r.slot;
        if (r.line) {
            EXPECT_EQ(with(r.line).size(), 1u);
        }
    }

    // The trigger makes the server itself reject the insert, so the failure path runs over a real
    // connection. The message text is then looked for in the log.
    testdb_exec(db, "CREATE TRIGGER aprof_test_refuse BEFORE INSERT ON agent_profiles FOR EACH "
                    "ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no new profiles'");
    int failing = make(0, "Refused", 1);
    EXPECT_EQ(agent_profile_dbsave(failing, &agent_profiles[failing], db), QRV_EDBQ);
    EXPECT_EQ(agent_profiles[failing].db_id, 0) << "no id is taken from a failed insert";
    EXPECT_EQ(with("no new profiles").size(), 1u);
}

TEST_F(AgentProfiles, HostileNamesRoundTrip) {
    // Quotes, backslashes, comment signs and LIKE wildcards must be stored as plain text. The last
    // name is 15 four-byte characters, 60 bytes, and so stays below the 63-byte limit and comes
    // back uncut.
    const std::string names[] = {
        "it's",
        "\\",
        "\\'",
        "' OR 1=1 --",
        "x'); DELETE FROM agent_profiles; --",
        "\"quoted\" %_",
        "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80", /* two-, three- and four-byte characters */
        repeat("\xf0\x9f\x98\x80", 15),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int slot = make(0, name.c_str(), 5);
        ASSERT_EQ(agent_profile_dbsave(slot, &agent_profiles[slot], db), 0);
        int id = agent_profiles[slot].db_id;
        EXPECT_EQ(testdb_value(db, "SELECT profile_name FROM agent_profiles WHERE id=" +
                                       std::to_string(id)),
                  name);
        // The first save inserted the row and this one updates it, so the name passes through both
        // statements.
        ASSERT_EQ(agent_profile_dbsave(slot, &agent_profiles[slot], db), 0)
            << "and through the update";
        EXPECT_EQ(testdb_value(db, "SELECT profile_name FROM agent_profiles WHERE id=" +
                                       std::to_string(id)),
                  name);
    }
    // One built-in row plus one for each name. The count would differ if the DELETE inside a name
    // had run or if a second save had inserted again.
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM agent_profiles"),
              std::to_string(1 + std::size(names)));
}

// First come the refusals, each of which must leave both tables as they were, then the deletion
// that succeeds. The second profile and its device show that other rows are not touched.
TEST_F(AgentProfiles, DeleteMovesDevicesThenDeletesTheRow) {
    int builtin = make(1, "Default", 10, 1);
    int slot = make(0, "Doomed", 40);
    int other = make(0, "Other", 50);
    ASSERT_EQ(agent_profile_dbsave(slot, &agent_profiles[slot], db), 0);
    ASSERT_EQ(agent_profile_dbsave(other, &agent_profiles[other], db), 0);
    int id = agent_profiles[slot].db_id, other_id = agent_profiles[other].db_id;
    add_devices(id, {60001, 60002});
    add_devices(other_id, {60003});

    std::string before = snapshot();
    EXPECT_EQ(agent_profile_dbdel(builtin, db), QRV_EDISCARD);
    EXPECT_EQ(agent_profile_dbdel(builtin, nullptr), QRV_EDISCARD)
        << "decided before any statement";
    // Slots 0 to 2 are in use. Slot 7 is first refused for lying above the highest index. Raising
    // that index leads the next call to the check for an unused slot, with the same result.
    EXPECT_EQ(agent_profile_dbdel(7, db), QRV_ENOMATCH) << "beyond the highest slot";
    agent_profiles_maxindex = 7;
    EXPECT_EQ(agent_profile_dbdel(7, db), QRV_ENOMATCH) << "not in use";
    EXPECT_EQ(agent_profile_dbdel(slot, nullptr), QRV_EFAIL);
    EXPECT_EQ(with("agent_profile_dbdel: Invalid DB connection!").size(), 1u);
    EXPECT_EQ(snapshot(), before);

    /* A refused move leaves the row: the devices would point to nothing. */
    testdb_exec(db, "CREATE TRIGGER aprof_test_refuse BEFORE UPDATE ON devices FOR EACH ROW "
                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'devices are read-only'");
    EXPECT_EQ(agent_profile_dbdel(slot, db), QRV_EDBQ);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(with("devices are read-only").size(), 1u);
    // The trigger would also refuse the move in the deletion that is meant to succeed.
    testdb_exec(db, "DROP TRIGGER aprof_test_refuse");

    EXPECT_EQ(agent_profile_dbdel(slot, db), 0);
    // Devices 60001 and 60002 now point to the built-in profile 1, and 60003 keeps its own.
    EXPECT_EQ(
        testdb_value(db, "SELECT GROUP_CONCAT(CONCAT_WS(',', id_device, agent_profile) "
                         "ORDER BY id_device SEPARATOR '|') FROM devices WHERE id_device >= 60000"),
        "60001,1|60002,1|60003," + std::to_string(other_id));
    EXPECT_EQ(row(id), "");
    EXPECT_EQ(row(other_id), "Other,50,51,52,53,54,55,56,0");
    EXPECT_EQ(agent_profiles[slot].flags, 1) << "the slot is the caller's to clear";
    EXPECT_EQ(agent_profiles[slot].db_id, id);
}
