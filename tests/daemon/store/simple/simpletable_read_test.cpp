/* simpletable_read_test.cpp -- the simple-table read against the private
 * server: a refused SELECT fails the read, a hole where ids follow the
 * memory index stops it without shifting, a hole where they do not is only
 * logged, one profile read by id with its values, agent profiles read once,
 * and a SIM card already in memory is declined. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "confprof.h"
#include "dbfixture.h"
#include "simcards.h"
#include "simpletable_sync.h"

namespace {

// Combines the database fixture with a short form of simpletable_sync(). Rows are removed through
// clean(), but the tables in memory are not, so the cases depend on running in the order written.
class SimpleRead : public DbLogFileTest {
  protected:
    void SetUp() override {
        DbLogFileTest::SetUp();
        debuglevels[QDAL_DBQ] = QDL_WARN;
        debuglevels[QDAL_PROF] = QDL_DEBUG;
    }
    /* Elements read stay in memory for the whole test program, so each case
     * uses ids above those of the cases before it. */
    void clean() override {
        for (const char* t : {"fw_firmware_names", "device_models", "config_key_groups",
                              "config_keys", "config_profiles", "config_values", "sim_cards"})
            testdb_exec(db, std::string("DELETE FROM ") + t);
        // The row with id 1 is kept, which is why AgentProfilesAreReadOnce finds two profiles
        // after inserting one.
        testdb_exec(db, "DELETE FROM agent_profiles WHERE id > 1");
    }
    // Defaults to a read of the whole table over the fixture's connection. With DBSF_SPECIFIC,
    // extra carries the id wanted. Passing conn runs the same read with another account's rights.
    int read(T_sqltable t, int flags = DBSF_FROM, int extra = -1, MYSQL* conn = nullptr) {
        return simpletable_sync(nullptr, "test", "read", conn ? conn : db, t, flags, extra,
                                nullptr);
    }
};

// Provokes a real refusal by the server: the second account may read fw_firmware_names but not
// device_models.
TEST_F(SimpleRead, RefusedSelectFailsTheRead) {
    MYSQL* root = testdb_connect_as("root", nullptr);
    ASSERT_NE(root, nullptr);
    // An account belongs to the server and outlives the program, so one left by an interrupted run
    // would make CREATE USER fail.
    testdb_exec(root, "DROP USER IF EXISTS 'tavikw_ro'@'localhost'");
    testdb_exec(root, "CREATE USER 'tavikw_ro'@'localhost' IDENTIFIED BY 'ro'");
    testdb_exec(root, "GRANT SELECT ON tavikw.fw_firmware_names TO 'tavikw_ro'@'localhost'");
    MYSQL* ro = testdb_connect_as("tavikw_ro", "ro");
    ASSERT_NE(ro, nullptr);
    // With a row present, a count of 0 below means that the read failed and not that the table was
    // empty.
    testdb_exec(db, "INSERT INTO device_models VALUES (1, 'm1')");
    EXPECT_EQ(read(DT_MODELS, DBSF_FROM, -1, ro), QRV_EDBQ);
    EXPECT_EQ(simpletable_elems(DT_MODELS), 0);
    EXPECT_EQ(with("Unable to get data for device_models table from DB.").size(), 1u);
    // The same connection still reads the table it was granted, so the error belongs to the one
    // SELECT.
    EXPECT_EQ(read(DT_FWFNAMES, DBSF_FROM, -1, ro), 0);
    mysql_close(ro);
    testdb_exec(root, "DROP USER 'tavikw_ro'@'localhost'");
    mysql_close(root);
}

TEST_F(SimpleRead, HoleStopsWhereIdIsIndexAndIsOnlyLoggedElsewhere) {
    // Inserted out of order to show that the read sorts by id. Ids 1, 2 and 3 take indexes 0, 1
    // and 2. Id 5 would need index 4 while the next free one is 3, so the read stops there.
    testdb_exec(db, "INSERT INTO fw_firmware_names VALUES (5, 'e'), (3, 'c'), (1, 'a'), (2, 'b')");
    EXPECT_EQ(read(DT_FWFNAMES), QRV_EINVDATA);
    ASSERT_EQ(simpletable_elems(DT_FWFNAMES), 3);
    EXPECT_STREQ(fwfnames[2].string, "c"); /* ordered by id; nothing shifted onto id 4 */
    // Three names are in memory, yet the failed read has not advanced the count of stored ones.
    EXPECT_EQ(simpletable_elems_dbsynced(DT_FWFNAMES), 0);
    EXPECT_EQ(with("hole detected but table does not allow holes! Last ID was: 3, actual id is: 5")
                  .size(),
              1u);

    // The group goes in and is read first, because each key row refers to a group by id.
    testdb_exec(db, "INSERT INTO config_key_groups VALUES (1, 'g')");
    testdb_exec(db, "INSERT INTO config_keys VALUES (5, 'k5', 1), (3, 'k3', 1)");
    ASSERT_EQ(read(DT_CONF_GROUPS), 0);
    EXPECT_EQ(read(DT_CONF_KEYS), 0);
    // The count covers the whole program run, so this holds as long as no earlier case has read
    // keys.
    EXPECT_EQ(simpletable_elems(DT_CONF_KEYS), 2);
    // Here the index says nothing about the id, so the map from id to index must know both. Each
    // count() is 0 or 1, hence the sum of 2.
    EXPECT_EQ(conf_key_dbiidx.count(3) + conf_key_dbiidx.count(5), 2u);
    // The log accumulates over the case: one such line is from the firmware names, the other from
    // the keys.
    EXPECT_EQ(with("Last ID was: 3, actual id is: 5").size(), 2u);
    EXPECT_EQ(with("received 3 as first ID when syncing new items from DB while 1 was expected")
                  .size(),
              1u);
}

TEST_F(SimpleRead, SpecificProfileIsCreatedMappedWithValues) {
    testdb_exec(db, "INSERT INTO config_key_groups VALUES (7, 'net')");
    testdb_exec(db, "INSERT INTO config_keys VALUES (11, 'ip', 7), (12, 'mask', 7)");
    // Two profiles are stored but one is requested, so that reading too much would show in the
    // count.
    testdb_exec(db, "INSERT INTO config_profiles (id, directive) VALUES (6, 1), (7, 1)");
    testdb_exec(db, "INSERT INTO config_values VALUES (7, 11, '10.0.0.1'), (7, 12, '24')");
    ASSERT_EQ(read(DT_CONF_GROUPS), 0);
    ASSERT_EQ(read(DT_CONF_KEYS), 0);
    EXPECT_EQ(read(DT_CONF_PROFILES, DBSF_FROM | DBSF_SPECIFIC, 7), 0);
    EXPECT_EQ(simpletable_elems(DT_CONF_PROFILES), 1);
    // Asserted before the map is indexed, because operator[] would insert a missing id with index
    // 0 and the checks would then look at the wrong profile.
    ASSERT_EQ(conf_profile_dbiidx.count(7), 1u);
    T_profile* p = get_cp_ptr(conf_profile_dbiidx[7], 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->db_id, 7);
    EXPECT_EQ(p->is_directive, 1);
    // Values are keyed by the key's index in memory, not by its database id, so 11 and 12 are
    // translated first. at() throws on an unknown id instead of inserting it.
    T_map_intstr want = {{conf_key_dbiidx.at(11), "10.0.0.1"}, {conf_key_dbiidx.at(12), "24"}};
    EXPECT_EQ(*p->values, want);
    // Profile 6 is in the database but was not asked for, so memory must not know it.
    EXPECT_EQ(conf_profile_getcreate(nullptr, 6, 0, nullptr, 0, 0, 0, 0), nullptr);
}

TEST_F(SimpleRead, AgentProfilesAreReadOnce) {
    testdb_exec(db, "INSERT INTO agent_profiles (id, profile_name, int_regular) VALUES (4, 'x', 600)");
    EXPECT_EQ(read(DT_APROF), 0);
    EXPECT_EQ(simpletable_elems(DT_APROF), 2);
    EXPECT_EQ(agent_profiles[get_agent_profile_index(4)].numeric_elems[APR_INT_REG], 600);
    // A second read is refused as full and must not append the same two profiles again.
    EXPECT_EQ(read(DT_APROF), QRV_EFULL);
    EXPECT_EQ(simpletable_elems(DT_APROF), 2);
}

TEST_F(SimpleRead, SimCardInMemoryIsDeclined) {
    // Places a card in memory by hand, holding the table's lock throughout. Array, allocated size,
    // map and counter must agree, since the read looks cards up in the map and appends after the
    // counted ones.
    simpletable_lock(DT_SIM_CARDS);
    simcards_allocated = 1;
    simcards = (T_sim_card*)quvlib_alloc(sizeof(T_sim_card), nullptr);
    strcpy(simcards[0].iccid, "8942000000000000001");
    simcards[0].last_seen = 9;
    simcard_map["8942000000000000001"] = 0;
    simpletable_elems(DT_SIM_CARDS, 1, 1);
    simpletable_unlock(DT_SIM_CARDS);
    // The first row has the ICCID already in memory but an older last_seen, 3 against 9. The
    // second is new and has a NULL last_seen, which must arrive as 0.
    testdb_exec(db, "INSERT INTO sim_cards (id, iccid, device_last_seen, last_seen_date) VALUES "
                    "(10, '8942000000000000001', 3, NULL), (11, '8942000000000000002', NULL, "
                    "FROM_UNIXTIME(1700000000))");
    // Declining a card is no failure: the read returns 0 and the shortfall, two rows expected and
    // one taken, is just logged.
    EXPECT_EQ(read(DT_SIM_CARDS), 0);
    ASSERT_EQ(simpletable_elems(DT_SIM_CARDS), 2);
    EXPECT_EQ(simcards[0].last_seen, 9); /* memory wins */
    EXPECT_STREQ(simcards[1].iccid, "8942000000000000002");
    EXPECT_EQ(simcards[1].timestamp, 1700000000);
    EXPECT_EQ(simcards[1].last_seen, 0);
    EXPECT_EQ(with("Declining to update in-mem existing SIM card").size(), 1u);
    EXPECT_EQ(with("Expected to read 2 entries for sim_cards from DB, but pulled only 1.").size(),
              1u);
}

} // namespace
