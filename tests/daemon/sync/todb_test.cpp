/* todb_test.cpp -- the memory-to-database cycle and the simple-table write
 * against the private server: entry checks, name ids, refused and held-back
 * groups and keys, SIM cards that move, registration in batches over rows
 * already there, a killed connection, a failed push, and profiles. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../../lib/logfile.h"
#include "simcards.h"
#include "simpletable_sync.h"
#include "tavikw.h"
#include "testdb.h"
#include "todb_lists.h"
#include "todb_syncer.h"

namespace {

// Runs the memory-to-database cycle and single simpletable_sync() calls against the server and
// compares tables, counters and flags afterwards. Tests build devices, names, cards and profiles
// in the global memory tables, then call cycle() or sync() and look at the result through a second
// connection. A probe called by the cycle lets them count batches or kill its connection at a
// chosen step. The name tables in memory outlive a test, so tests work with their own id ranges or
// with differences from the counts they find.
std::function<void(MYSQL*, const char*)> probe_fn;
// A plain function, as the hook takes no capturing lambda. An empty probe_fn makes it a no-op.
void probe_trampoline(MYSQL* db, const char* where) {
    if (probe_fn)
        probe_fn(db, where);
}

int stack_marker;

class Todb : public LogFileTest {
  public:
    MYSQL* db = nullptr;    /* the cycle's, reconnecting as the daemon's do */
    MYSQL* admin = nullptr; /* a second connection */

    // Empties the tables the tests count in and clears the flags of each device slot, because the
    // tests use scattered ids such as 101, 300 and 3000. Config groups and keys are not emptied
    // here. Tests that need them delete their own id range.
    void SetUp() override {
        LogFileTest::SetUp();
        // Evaluated once per process, as the initializer of a static. The locks and prepared lists
        // are then shared by the tests that follow.
        static bool once = (init_device_locks(), todb_prepare(), true);
        (void)once;
        db = testdb_connect();
        admin = testdb_connect();
        ASSERT_TRUE(db && admin);
        my_bool on = 1;
        // Without this option the handle would stay dead after a KILL, and the recovering cycle
        // could not write anything.
        mysql_optionsv(db, MYSQL_OPT_RECONNECT, &on);
        for (const char* t : {"devices", "device_stats", "monitoring_group_device_map",
                              "device_notes", "device_custom_fields", "log_events", "sim_cards",
                              "config_profiles", "config_values"})
            testdb_exec(admin, std::string("DELETE FROM ") + t);
        for (int i = 1; i < DEVID_SLOTS; i++)
            device_flags((T_devid)i).store(0);
        todb_cycle_probe = probe_trampoline;
        probe_fn = nullptr;
    }
    void TearDown() override {
        todb_cycle_probe = nullptr;
        probe_fn = nullptr;
        // A test that stops at a failed assertion does not reach its own DROP, and the trigger
        // left behind would refuse groups in later tests.
        testdb_exec(admin, "DROP TRIGGER IF EXISTS grp_refuse");
        if (db)
            close_db("todb_test", "", &db);
        if (admin)
            mysql_close(admin);
        LogFileTest::TearDown();
    }

    void cycle() {
        todb_cycle(&stack_marker, db);
    }
    // The defaults write new entries of a whole table to the database. An extra of -1 names no
    // single element.
    int sync(T_sqltable t, int flags = DBSF_TO, int extra = -1) {
        return simpletable_sync(&stack_marker, "todb_test", "t", db, t, flags, extra, nullptr);
    }
    /* Devices first..first+n-1, new (not yet in the database). */
    static void new_devices(int first, int n) {
        pthread_mutex_lock(&newdevice_lock);
        for (int i = first; i < first + n; i++) {
            T_devid d = (T_devid)i;
            device_flags(d).store(0);
            /* The slot is taken again: what the earlier test left goes. */
            quvlib_free(d_devices[d].machine_id, nullptr);
            d_devices[d].machine_id = nullptr;
            machid_devid_map.erase("mid-" + std::to_string(i));
            ASSERT_EQ(mark_newdevice(d, DEVT_LINUX, US_DEVICE, 1700000000,
                                     ("mid-" + std::to_string(i)).c_str()),
                      0);
        }
        pthread_mutex_unlock(&newdevice_lock);
    }
    // The default condition 1 is true for each row, so without a condition the whole table is
    // counted.
    std::string count(const std::string& table, const std::string& where = "1") {
        return testdb_value(admin, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    // The highest number of rows that one device has in the table, or 0 for an empty table. A
    // maximum of 1 along with a count of 2500 means one row for each of 2500 devices.
    std::string per_device_max(const std::string& table) {
        return testdb_value(admin, "SELECT IFNULL(MAX(c),0) FROM (SELECT COUNT(*) c FROM " + table +
                                       " GROUP BY id_device) x");
    }
    // Sent over the second connection, as the first is the one to die. The thread id is asked for
    // on each call because it changes with a reconnect.
    void kill_cycle_connection() {
        testdb_exec(admin, "KILL " + std::to_string(mysql_thread_id(db)));
    }
};

TEST_F(Todb, EntryChecksInOrder) {
    struct {
        const char* what;
        MYSQL* conn;
        T_sqltable table;
        int flags, extra, expect;
    } cases[] = {
        {"no connection", nullptr, DT_FWFNAMES, DBSF_TO, -1, QRV_EDBQ},
        {"both directions", db, DT_FWFNAMES, DBSF_TO | DBSF_FROM, -1, QRV_EINVAL},
        {"no direction", db, DT_FWFNAMES, 0, -1, QRV_EINVAL},
        {"table not registered", db, DT_DEVICES, DBSF_TO, -1, QRV_EINVAL},
        {"specific without element", db, DT_CONF_PROFILES, DBSF_TO | DBSF_SPECIFIC, -1, QRV_EINVAL},
        {"update not admitted", db, DT_FWFNAMES, DBSF_TO | DBSF_UPDATE, -1, QRV_EINAPPR},
        {"write not admitted", db, DT_CUSTOM_SCRIPTS, DBSF_TO, -1, QRV_EINAPPR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(simpletable_sync(&stack_marker, "t", "t", c.conn, c.table, c.flags, c.extra,
                                   nullptr),
                  c.expect);
    }
    /* A table without a writer, once it has something new. */
    simpletable_elems(DT_APROF, simpletable_elems_dbsynced(DT_APROF) + 1, 0);
    EXPECT_EQ(sync(DT_APROF), QRV_EINVDATA);
    EXPECT_EQ(with("simpletable_sync: Table 22 is not supported.").size(), 1u);
    // The count is global. Left raised, it would make later cycles try to write this table and
    // fail.
    simpletable_elems(DT_APROF, simpletable_elems_dbsynced(DT_APROF), 0);
}

TEST_F(Todb, NewNamesGetIdsAfterTheirIndex) {
    testdb_exec(admin, "DELETE FROM fw_firmware_names");
    // The expected ids follow from the index, so an entry added earlier would shift them. The
    // assertion stops the test with a clear reason in that case.
    ASSERT_EQ(simpletable_elems(DT_FWFNAMES), 0) << "first user of the table in this binary";
    // The first five names carry the ids 1 to 5 as if loaded from the database, and the last three
    // carry 0. With the synced count at 5, exactly indexes 5, 6 and 7 are due.
    for (int i = 0; i < 8; i++)
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map,
                                       ("fw" + std::to_string(i)).c_str(), 1, 0, i < 5 ? i + 1 : 0);
    simpletable_elems_dbsynced(DT_FWFNAMES, 5, 0);
    int processed = 0;
    EXPECT_EQ(simpletable_sync(&stack_marker, "t", "t", db, DT_FWFNAMES, DBSF_TO, -1, &processed), 0);
    EXPECT_EQ(processed, 3);
    // The id is the index plus one, so fw5 at index 5 becomes row 6. Names 0 to 4 are absent
    // because they count as stored and are not written again.
    EXPECT_EQ(testdb_value(admin, "SELECT GROUP_CONCAT(id, '=', fwfname ORDER BY id) FROM "
                                  "fw_firmware_names"),
              "6=fw5,7=fw6,8=fw7");
    EXPECT_EQ(fwfnames[5].synced, 6u);
    EXPECT_EQ(fwfnames[7].synced, 8u);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_FWFNAMES), 8);
}

TEST_F(Todb, RefusedGroupKeepsItsCountAndHoldsBackItsKeys) {
    testdb_exec(admin, "DELETE FROM config_key_groups WHERE id >= 7000");
    testdb_exec(admin, "DELETE FROM config_keys WHERE id >= 7000");
    // Other tests may have added groups and keys before, so the key checks below are relative to
    // the count found here.
    int g0 = simpletable_elems_dbsynced(DT_CONF_GROUPS), k0 = simpletable_elems_dbsynced(DT_CONF_KEYS);
    int stored_id = 7000, new_id = 7001;
    int gs = confgroup_getcreate("tg.stored", 0, &stored_id, 0, 1);
    // Must come between the two groups: it declares what exists so far as stored, including
    // tg.stored, and leaves tg.new as the one group still to be written.
    simpletable_elems_dbsynced(DT_CONF_GROUPS, simpletable_elems(DT_CONF_GROUPS), 0);
    int gn = confgroup_getcreate("tg.new", 0, &new_id, 0, 0);
    int ka = 7000, kb = 7001, kc = 7002;
    // The key of the unstored group stands between two keys of the stored one. This order shows
    // whether writing stops at the held-back key or skips over it.
    confkey_getcreate("tk.a", gs, 0, &ka, 0, 0);
    confkey_getcreate("tk.b", gn, 0, &kb, 0, 0);
    confkey_getcreate("tk.c", gs, 0, &kc, 0, 0);
    (void)g0;
    testdb_exec(admin, "CREATE TRIGGER grp_refuse BEFORE INSERT ON config_key_groups FOR EACH ROW "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");

    int gsynced = simpletable_elems_dbsynced(DT_CONF_GROUPS);
    EXPECT_EQ(sync(DT_CONF_GROUPS), QRV_EDBQ);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_CONF_GROUPS), gsynced) << "count kept";
    // Holding a key back is not an error, so the call returns 0 although two keys remain.
    EXPECT_EQ(sync(DT_CONF_KEYS), 0);
    EXPECT_EQ(count("config_keys", "id >= 7000"), "1") << "only the key before the unstored group";
    // The synced count marks a prefix of the list. tk.c has a stored group but lies behind tk.b,
    // and writing it now would leave a gap the count cannot express.
    EXPECT_EQ(simpletable_elems_dbsynced(DT_CONF_KEYS), k0 + 1);

    testdb_exec(admin, "DROP TRIGGER grp_refuse");
    EXPECT_EQ(sync(DT_CONF_GROUPS), 0);
    EXPECT_EQ(sync(DT_CONF_KEYS), 0);
    // The group column holds the group's row id. The keys appear in their original order, each
    // once, so the earlier partial write was not repeated.
    EXPECT_EQ(testdb_value(admin, "SELECT GROUP_CONCAT(key_name, ':', group_name ORDER BY id) "
                                  "FROM config_keys WHERE id >= 7000"),
              "tk.a:7000,tk.b:7001,tk.c:7000");
    EXPECT_EQ(simpletable_elems_dbsynced(DT_CONF_KEYS), k0 + 3);
}

/* What the SIM-card intake does for one report. */
void report_card(const char* iccid, T_devid dev, time_t when) {
    // Held from the lookup to the last change, since growing the array may move it and the index
    // must stay valid in between.
    simpletable_lock(DT_SIM_CARDS);
    auto f = simcard_map.find(iccid);
    int idx;
    bool created = f == simcard_map.end();
    if (created) {
        idx = simpletable_elems(DT_SIM_CARDS);
        if (idx == simcards_allocated) {
            // Grows from 0 to 256, then 768, then 1792 entries, so the first card also gets its
            // memory here.
            int grown = 2 * simcards_allocated + 256;
            simcards = (T_sim_card*)quvlib_realloc(simcards, simcards_allocated * sizeof(T_sim_card),
                                                   grown * sizeof(T_sim_card), nullptr, 0);
            simcards_allocated = grown;
        }
        strncpy(simcards[idx].iccid, iccid, 20);
        simcard_map[iccid] = idx;
        simpletable_elems_inc(DT_SIM_CARDS, 1, 1);
    } else {
        idx = f->second;
    }
    simcards[idx].last_seen = dev;
    simcards[idx].timestamp = when;
    // Comes after device and time are set, so the card is marked with its new content in place.
    // For a known card this mark is what makes it due again, as its index is already below the
    // synced count.
    simcard_touch(idx, created);
    simpletable_unlock(DT_SIM_CARDS);
}

TEST_F(Todb, SimCardsEndWithTheirLatestDeviceAndTime) {
    for (T_devid d : {101, 102})
        device_flags(d).store(POS_USED | REG_IN_DB);
    // In use but not yet registered, so a card row pointing to it would name a device the database
    // does not have.
    device_flags(103).store(POS_USED);
    report_card("8942000000000000001", 101, 1700000000);
    report_card("8942000000000000002", 101, 1700000001);
    report_card("8942000000000000003", 103, 1700000002);
    EXPECT_EQ(sync(DT_SIM_CARDS), 0);
    EXPECT_EQ(count("sim_cards"), "2") << "the card of an unregistered device waits";
    /* Both written cards are in step now; the first moves (below the synced count). */
    report_card("8942000000000000001", 102, 1700000100);
    EXPECT_EQ(sync(DT_SIM_CARDS), 0);
    // The card goes from 101 to 102 and back to 101. The device alone could be a leftover of the
    // first write, so the time 1700000200 is what proves that the last report arrived.
    report_card("8942000000000000001", 101, 1700000200);
    device_flags(103).store(POS_USED | REG_IN_DB);
    EXPECT_EQ(sync(DT_SIM_CARDS), 0);
    EXPECT_EQ(testdb_value(admin, "SELECT GROUP_CONCAT(iccid, ':', device_last_seen, ':', "
                                  "UNIX_TIMESTAMP(last_seen_date) ORDER BY iccid) FROM sim_cards"),
              "8942000000000000001:101:1700000200,8942000000000000002:101:1700000001,"
              "8942000000000000003:103:1700000002");
    // Both ways of being due must end empty: no changed card below the synced count, and no new
    // card above it.
    EXPECT_EQ(simcards_changed_elems, 0);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_SIM_CARDS), simpletable_elems(DT_SIM_CARDS));
}

TEST_F(Todb, RegistersInBatchesOverRowsAlreadyThere) {
    new_devices(1, 2500);
    /* A batch cut short before left these. */
    testdb_exec(admin, "INSERT INTO device_stats (id_device) VALUES (5), (1500), (2500)");
    testdb_exec(admin, "INSERT INTO device_notes (id_device) VALUES (5), (2400)");
    int batches = 0;
    probe_fn = [&](MYSQL*, const char* where) { batches += strcmp(where, "devices") == 0; };
    cycle();
    EXPECT_EQ(batches, 3);
    for (const char* t : {"devices", "device_stats", "monitoring_group_device_map", "device_notes",
                          "device_custom_fields"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(count(t), "2500");
        EXPECT_EQ(per_device_max(t), "1");
    }
    EXPECT_EQ(with("Registered 2500 device(s).").size(), 1u);
    EXPECT_EQ(count("log_events", "evtype = 4"), "2500");
    // Compares the event's text with the device's own row, here for the last device of the last,
    // shorter batch.
    EXPECT_EQ(testdb_value(admin, "SELECT msg FROM log_events WHERE evtype = 4 AND value = 2500"),
              testdb_value(admin, "SELECT devid FROM devices WHERE id_device = 2500"));
    for (int i = 1; i <= 2500; i++)
        ASSERT_TRUE(device_flags((T_devid)i).load() & REG_IN_DB) << i;
}

TEST_F(Todb, KilledConnectionLosesNothing) {
    new_devices(1, 2500);
    // Device 3000 is registered already, so its card can be written in the first cycle, beside the
    // registrations.
    device_flags(3000).store(POS_USED | REG_IN_DB);
    report_card("8942000000000000099", 3000, 1700000300);
    // The kill comes at three different steps of the cycle, so the connection is lost with
    // different parts of the work already done.
    struct {
        const char* where;
    } points[] = {{"thru"}, {"devstats"}, {"notes"}};
    for (const auto& p : points) {
        SCOPED_TRACE(p.where);
        bool done = false;
        probe_fn = [&](MYSQL*, const char* where) {
            // Only the first hit kills. The label may come up again for the next batch, and the
            // cycle must be allowed to recover.
            if (!done && strcmp(where, p.where) == 0) {
                done = true;
                kill_cycle_connection();
            }
        };
        cycle();
        probe_fn = nullptr;
        // Nothing is marked again between the two cycles. What the first one lost must still be
        // recognisable as missing from the flags alone.
        cycle();
        for (const char* t : {"devices", "device_stats", "monitoring_group_device_map",
                              "device_notes", "device_custom_fields"}) {
            SCOPED_TRACE(t);
            EXPECT_EQ(count(t), "2500");
            EXPECT_EQ(per_device_max(t), "1");
        }
        // Exactly one event per device: fewer would mean a lost entry, more that a registration
        // was logged again by the second cycle.
        EXPECT_EQ(count("log_events", "evtype = 4"), "2500");
        EXPECT_EQ(count("sim_cards", "device_last_seen = 3000"), "1");
        // Makes the devices new again for the next round. The rows in the dependent tables stay,
        // so the later rounds also register over rows that are already there.
        testdb_exec(admin, "DELETE FROM devices");
        testdb_exec(admin, "DELETE FROM log_events");
        for (int i = 1; i <= 2500; i++)
            device_flags((T_devid)i).fetch_and((uint16_t)~REG_IN_DB);
    }
}

TEST_F(Todb, FailedPushLeavesScannedDevicesDirty) {
    int id = 7100;
    confgroup_getcreate("tg.fail", 0, &id, 0, 0);
    // A row kept in the database from an earlier run is removed, so that the group is stored by
    // this test alone.
    testdb_exec(admin, "DELETE FROM config_key_groups WHERE id = 7100");
    testdb_exec(admin, "CREATE TRIGGER grp_refuse BEFORE INSERT ON config_key_groups FOR EACH ROW "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    // Two devices stand for two kinds of work behind the push: 200 is registered and has a changed
    // key, 201 still has to be registered. Neither may be marked as done when the push fails.
    device_flags(200).store(POS_USED | REG_IN_DB | MEM_DIRTY);
    a_upflags[200].ff_device = 1;
    new_devices(201, 1);
    debuglevels[QDAL_DBQ] = QDL_INFO;
    cycle();
    debuglevels[QDAL_DBQ] = QDL_CRIT;
    EXPECT_TRUE(device_flags(200).load() & MEM_DIRTY) << "written by a later cycle";
    EXPECT_FALSE(device_flags(201).load() & REG_IN_DB) << "no registration after a failed push";
    EXPECT_EQ(with("Failed to sync Conf. groups to DB, error").size(), 1u);
    /* The timing line shows which steps ran. */
    auto tdb = with("TDBvector: 1,1,0,0,0,0 ");
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(tdb.size(), 1u);
    // The closing $ makes the pattern prove an absence as well: the line ends after psyn, so no
    // later step was timed.
    EXPECT_TRUE(re_search(tdb[0], ": +[0-9]+,[0-9]+-thru,[0-9]+-ssyn,[0-9]+-flck,[0-9]+-psyn,$"))
        << tdb[0];
    testdb_exec(admin, "DROP TRIGGER grp_refuse");
    cycle();
    EXPECT_TRUE(device_flags(201).load() & REG_IN_DB);
    // SetUp clears the flag words but not these key bits, so the bit is removed here to keep it
    // out of later tests.
    a_upflags[200].ff_device = 0;
}

TEST_F(Todb, ProfileWaitsForItsDeviceThenGetsRowLinkAndValues) {
    int gid = 7200, kid = 7200;
    testdb_exec(admin, "DELETE FROM config_key_groups WHERE id = 7200");
    testdb_exec(admin, "DELETE FROM config_keys WHERE id = 7200");
    int g = confgroup_getcreate("tg.prof", 0, &gid, 0, 0);
    int k = confkey_getcreate("tk.prof", g, 0, &kid, 0, 0);
    new_devices(300, 1);
    int created = 0;
    T_profile* p = conf_profile_getcreate(&created, 0, 300, nullptr, 0, 0, 0, 0);
    ASSERT_EQ(created, 1);
    conf_profile_values_update(US_DEVICE, p, k, "on");
    // Marks the profile as unwritten again after its value was set, so that the calls below find
    // it due.
    p->synced_to_db = CPS_UNSYNCED;

    // Returns 0 although nothing is written: waiting for the device is a normal state, and the
    // profile stays due.
    EXPECT_EQ(sync(DT_CONF_PROFILES, DBSF_TO | DBSF_UPDATE), 0);
    EXPECT_EQ(p->db_id, 0) << "its device is not in the database yet";
    // One cycle is not enough. The push of the tables comes before the registration of devices, so
    // the profile sees its device as registered only in the second.
    cycle(); /* registers the device and writes group and key */
    cycle(); /* the profile's row, link and values */
    // Fatal, as the queries below are built from this id and would prove nothing with 0.
    ASSERT_NE(p->db_id, 0);
    std::string id = std::to_string(p->db_id);
    // The link is stored on both sides: the profile row names device 300, and the device row names
    // the profile.
    EXPECT_EQ(testdb_value(admin, "SELECT automatic FROM config_profiles WHERE id = " + id), "300");
    EXPECT_EQ(testdb_value(admin, "SELECT automatic_profile FROM devices WHERE id_device = 300"), id);
    EXPECT_EQ(testdb_value(admin, "SELECT key_value FROM config_values WHERE profile_id = " + id),
              "on");
    EXPECT_EQ(p->synced_to_db, CPS_SYNCED);
}

TEST_F(Todb, ProfilesGetTheirOwnRowsWhileOthersInsert) {
    const int N = 300;
    T_profile* ps[N];
    for (int i = 0; i < N; i++) {
        int created = 0;
        ps[i] = conf_profile_getcreate(&created, 0, 0, nullptr, 0, 0, 1, 0);
        ASSERT_EQ(created, 1);
        // The master number serves as a fingerprint: profile i carries 910000 + i, so each row can
        // be matched to its profile later.
        conf_profile_update(ps[i], nullptr, 0, 0, 910000 + i, 1, 1);
    }
    std::atomic<bool> run{true};
    // Inserts rows with master 1 for as long as the sync runs, so new row ids are not consecutive
    // for the profiles. It has its own connection, since one handle must not be used by two
    // threads at once.
    std::thread other([&] {
        MYSQL* ui = testdb_connect();
        while (run.load())
            mysql_query(ui, "INSERT INTO config_profiles (directive, master) VALUES (1, 1)");
        mysql_close(ui);
    });
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, and
    // that ends the program.
    EXPECT_EQ(sync(DT_CONF_PROFILES, DBSF_TO | DBSF_UPDATE), 0);
    run = false;
    other.join();
    int wrong = 0;
    // A db_id guessed from a neighbouring row would point at a row of the other thread or of
    // another profile, and the master number read there would differ.
    for (int i = 0; i < N; i++)
        wrong += testdb_value(admin, "SELECT master FROM config_profiles WHERE id = " +
                                         std::to_string(ps[i]->db_id)) !=
                 std::to_string(910000 + i);
    EXPECT_EQ(wrong, 0);
}

} // namespace
