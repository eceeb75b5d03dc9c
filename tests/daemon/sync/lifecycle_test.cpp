/* lifecycle_test.cpp -- start-up repair, the main loop's duties and the
 * shutdown's drain against the private server: per-device rows inserted in
 * batches counting devices, every duty on the first cycle and retention on
 * the second, the devices an approval change marks, and changes of a locked
 * and of a just-registered device, and a SIM card changed after the last
 * cycle, written before the stop. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../store/dbfixture.h"
#include "alerteval.h"
#include "ingest/statvals.h"
#include "alerts.h"
#include "lifecycle.h"
#include "mongrps.h"
#include "sanity.h"
#include "todb_syncer.h"

namespace {

// Its address is what sanity_repair, main_loop_duties and drain_writeback get as first argument;
// its value is neither set nor read here.
int stack_marker;

} // namespace

/* The entry point defines it in the daemon. */
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

// Gives each test emptied tables and zeroed device flags. The device arrays themselves keep what
// an earlier test left in the same process, so the tests use device numbers of their own (3, 31 to
// 34, 51 to 53) and set the fields they depend on.
class Lifecycle : public DbLogFileTest {
  protected:
    void clean() override {
        for (const char* t : {"devices", "device_stats", "device_notes", "device_custom_fields",
                              "monitoring_group_device_map", "system_labels_map", "alerts",
                              "data_change_log", "device_os_versions", "log_events", "sim_cards"})
            testdb_exec(db, std::string("DELETE FROM ") + t);
    }
    void SetUp() override {
        DbLogFileTest::SetUp();
        // The comma expression runs when the static is initialised, so the locks and the writer's
        // preparation are set up by the first SetUp of the process and not again for later tests.
        static bool once = (init_device_locks(), todb_prepare(), true);
        (void)once;
        // The group list outlives a test; appending without the check would add group 1 again for
        // every test.
        if (mongrps == nullptr)
            mongrp_append(1);
        for (int i = 1; i < DEVID_SLOTS; i++)
            device_flags((T_devid)i).store(0);
    }
    std::string value(const std::string& sql) { return testdb_value(db, sql); }
    // The counter covers the whole server, not one connection, so only the difference of two
    // readings means something, and only while no other client executes prepared statements.
    long executes() {
        return std::stol(testdb_value(db, "SELECT VARIABLE_VALUE FROM "
                                          "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
                                          "'COM_STMT_EXECUTE'"));
    }
};

TEST_F(Lifecycle, SanityRepairInsertsInBatchesAndCountsDevices) {
    // Two row lists for devices 1 to 700: one with the devid column, one with the id alone for the
    // dependent tables. device_notes is left out on purpose, so it is the one table the repair has
    // to fill.
    std::string dev = "INSERT INTO devices (id_device, devid) VALUES ", other = " VALUES ";
    for (int i = 1; i <= 700; i++) {
        dev += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'x')";
        other += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ")";
    }
    testdb_exec(db, dev);
    testdb_exec(db, "INSERT INTO device_stats (id_device)" + other);
    testdb_exec(db, "INSERT INTO device_custom_fields (id_device)" + other);
    testdb_exec(db, "INSERT INTO monitoring_group_device_map (id_device, mongrp_id) SELECT "
                    "id_device, 1 FROM devices");
    debuglevels[QDAL_LOWLEV] = QDL_WARN;
    long before = executes();
    sanity_repair(&stack_marker, db);
    EXPECT_EQ(executes() - before, 3); /* 300, 300, 100 */
    EXPECT_EQ(value("SELECT COUNT(*) FROM device_notes"), "700");
    EXPECT_EQ(value("SELECT CONCAT(value, '/', extra_id) FROM log_events WHERE evtype = 7"),
              "700/700");
    EXPECT_EQ(with("Found 700 devices table 2 missing during SETUP.").size(), 1u);
    EXPECT_EQ(with("Fixed 700 entries in table device_notes.").size(), 1u);

    /* Nothing missing: no insert, no event. */
    testdb_exec(db, "DELETE FROM log_events");
    // Read afresh because the server's counter runs on; against the old reading the three inserts
    // above would be counted again.
    before = executes();
    sanity_repair(&stack_marker, db);
    EXPECT_EQ(executes() - before, 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM log_events"), "0");

    /* A table naming a device twice still counts it once, so a missing one shows. */
    T_map_intint map;
    // Mark 0 enters devices 1 to 3 into the map without marking them. The later calls with mark 4
    // can only count ids that this call entered.
    ASSERT_EQ(sanity_mark(&map, db, "SELECT id_device FROM devices WHERE id_device <= 3", 0), 3);
    struct {
        const char* sql;
        int counted;
    } cases[] = {
        {"SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT 2", 2},
        {"SELECT 1 UNION ALL SELECT 9", 0}, /* 1 already marked; 9 is no device */
        {"SELECT 'x'", 0},
        {"SELECT NULL", 0},
    };
    // The cases share the map, so their order matters: the first marks 1 and 2 and counts 2
    // although 1 comes twice, and the second counts 0 because 1 is marked by then and 9 was not
    // entered.
    for (const auto& c : cases)
        EXPECT_EQ(sanity_mark(&map, db, c.sql, 4), c.counted) << c.sql;
    // No case named device 3, so its entry is still 0; this is how a device without a row in a
    // table is told apart.
    EXPECT_EQ(map[3], 0);
    EXPECT_EQ(sanity_mark(nullptr, db, "SELECT 1", 1), QRV_EINVAL);
    EXPECT_EQ(sanity_mark(&map, db, "SELECT id_device FROM no_such_table", 1), QRV_EDBQ);
    EXPECT_EQ(with("Non-existent device (9) found when executing sql").size(), 1u);
}

TEST_F(Lifecycle, FirstCycleRunsEveryDutyAndRetentionTheSecond) {
    debuglevels[QDAL_USERACT] = QDL_INFO;
    // Memory starts with label 0 while the table says 2, which gives the first cycle a difference
    // to pick up.
    device_flags(3).store(POS_USED);
    d_devices[3].system_labels = 0;
    testdb_exec(db, "INSERT INTO system_labels_map VALUES (3, 2)");
    // The alert targets group 99 while the fixture creates group 1 alone, so evaluating it must
    // fail and disable it.
    testdb_exec(db, "INSERT INTO alerts (id, target_type, target_mongrp_id, enabled, active) "
                    "VALUES (1, 4, 99, 1, 1)");
    testdb_exec(db, "INSERT INTO device_os_versions (os_type, description) VALUES (3, '6.3.9')");
    testdb_exec(db, "INSERT INTO log_events (source, evtype) VALUES (2, 113)");
    // Ten days old, so that retention has a row to remove; the row must outlive cycle 0 and be
    // gone after cycle 1.
    testdb_exec(db, "INSERT INTO data_change_log (source, atom, change_timestamp) VALUES (1, 1, NOW() - "
                    "INTERVAL 10 DAY)");
    update_alerts_config(db, 0, 1, 0); /* as the start-up does */
    // Taken right after the load, when the alert just read is the last element of the array.
    const int alert = alert_elems.load() - 1;
    // Cleared so that the 1 expected after the cycle can only have been set by the duties.
    throttle_flush = 0;
    stop = 0;

    ASSERT_EQ(main_loop_duties(&stack_marker, db, 0, time(nullptr)), 0);
    EXPECT_EQ(throttle_flush, 1);
    EXPECT_EQ(alerts[alert].active, 0); /* its group does not exist */
    EXPECT_EQ(with("Disabling invalid alert " + std::to_string(alert) + " [code: -12].").size(), 1u);
    // The version was entered by SQL alone; finding it in memory shows that the cycle read the
    // table.
    EXPECT_NE(find_osver(OST_CONELOS, "6.3.9", nullptr, nullptr), nullptr);
    EXPECT_EQ(d_devices[3].system_labels, 2);
    EXPECT_EQ(d_devices[3].ignore_alldev_alerts, 1);
    EXPECT_EQ(with("Syslabels change").size(), 0u); /* not reported on the first cycle */
    EXPECT_EQ(with("Unknown event from GUI: 113.").size(), 1u);
    EXPECT_EQ(value("SELECT COUNT(*) FROM data_change_log"), "1");

    // The cycle number is the third argument. Going from 0 to 1 is what brings retention in; the
    // database row is the same as before.
    main_loop_duties(&stack_marker, db, 1, time(nullptr));
    EXPECT_EQ(value("SELECT COUNT(*) FROM data_change_log"), "0");
}

// Runs the same cycle number twice, before and after the approval, so the UPDATE between the two
// is the only cause of the marks.
TEST_F(Lifecycle, ApprovalChangeMarksTheDevicesWhoseFirmwareBecameApproved) {
    const int id_cur = 901, id_want = 902, id_other = 903;
    testdb_exec(db, "INSERT INTO device_os_versions (id, os_type, description) VALUES (901, 3, "
                    "'7.1.0'), (902, 3, '7.2.0'), (903, 3, '7.3.0')");
    // add_osver changes the shared version list, so the lock is held across all three additions.
    pthread_mutex_lock(&device_osver_lock);
    const uint16_t v1[4] = {7, 1, 0, 0}, v2[4] = {7, 2, 0, 0}, v3[4] = {7, 3, 0, 0};
    T_ost_entry* cur = add_osver(OST_CONELOS, "7.1.0", v1, id_cur);
    T_ost_entry* want = add_osver(OST_CONELOS, "7.2.0", v2, id_want);
    T_ost_entry* other = add_osver(OST_CONELOS, "7.3.0", v3, id_other);
    pthread_mutex_unlock(&device_osver_lock);
    ASSERT_TRUE(cur && want && other);
    // Both wanted versions are available, which leaves the approval as the only difference between
    // devices 31 and 32.
    want->available.store(1);
    other->available.store(1);
    struct {
        int dev;
        T_ost_entry* current;
        int desired;
        bool marked;
    } devices[] = {
        {31, cur, id_want, true},   /* wants the version just approved */
        {32, cur, id_other, false}, /* wants one still not approved */
        {33, nullptr, id_want, false}, /* no current version reported */
        {34, want, id_want, false},    /* has it already */
    };
    for (const auto& d : devices) {
        device_flags((T_devid)d.dev).store(POS_USED);
        a_devices[d.dev].devtype = DEVT_CONEL;
        d_devices[d.dev].fw_version = d.current;
        d_devices[d.dev].des_fw_version = d.desired;
        // Starts from no pending bits, so the exact comparisons below see what the cycles add and
        // nothing else.
        a_upflags[d.dev].ff_exporter = 0;
    }
    /* No approval changed: nothing is touched. */
    main_loop_duties(&stack_marker, db, 30, time(nullptr));
    for (const auto& d : devices)
        EXPECT_EQ(a_upflags[d.dev].ff_exporter, 0u) << d.dev;

    testdb_exec(db, "UPDATE device_os_versions SET approved = 1 WHERE id = " + std::to_string(id_want));
    main_loop_duties(&stack_marker, db, 30, time(nullptr));
    for (const auto& d : devices) {
        // Key number n has bit n - 1 in the pending mask. Comparing the whole mask also shows that
        // no other key was marked.
        EXPECT_EQ(a_upflags[d.dev].ff_exporter, d.marked ? 1u << (KEY_FWVER - 1) : 0u) << d.dev;
        EXPECT_EQ((device_flags((T_devid)d.dev).load() & DATA_PRESENT) != 0, d.marked) << d.dev;
    }
}

TEST_F(Lifecycle, DrainWritesALockedAndAJustRegisteredDevice) {
    /* 51 is in the database; 52 registered a moment ago. Both got a serial. */
    testdb_exec(db, "INSERT INTO devices (id_device, devid, machine_id) VALUES (51, 'x', 'mdr51')");
    for (const char* t : {"device_stats", "device_notes", "device_custom_fields"})
        testdb_exec(db, std::string("INSERT INTO ") + t + " (id_device) VALUES (51)");
    // Held over the change of the machine-id index and the registration, so no other thread can
    // see device 52 half replaced.
    pthread_mutex_lock(&newdevice_lock);
    quvlib_free(d_devices[52].machine_id, nullptr);
    d_devices[52].machine_id = nullptr;
    machid_devid_map.erase("mdr52");
    ASSERT_EQ(mark_newdevice(52, DEVT_LINUX, US_DEVICE, time(nullptr), "mdr52"), 0);
    pthread_mutex_unlock(&newdevice_lock);
    // Device 51 has its row and gets REG_IN_DB; 52 is not given the flag here, so the drain has to
    // create its row before the serial can be there.
    device_flags(51).store(POS_USED | REG_IN_DB);
    for (T_devid d : {(T_devid)51, (T_devid)52}) {
        // The new string, its pending bit and MEM_DIRTY are set under one hold of the device's
        // lock, so a writer taking that lock sees all three or none.
        lock_deviceupd(d, LCK_NOLOCKER, 0);
        quvlib_free(d_devices[d].serno, nullptr);
        d_devices[d].serno = quvlib_strdup(("SN-" + std::to_string(d)).c_str(), nullptr);
        a_upflags[d].ff_device |= 1u << (KEY_SERNO - 1);
        deviceflag_add(d, MEM_DIRTY);
        unlock_deviceupd(d);
    }
    /* A handler still holds 51 when the drain begins. */
    std::atomic<bool> held{false};
    // Keeps 51 locked for 1.5 s. The flag is raised after the lock is taken, so the wait below
    // ends only when the drain is certain to meet a locked device.
    std::thread holder([&held] {
        lock_deviceupd(51, LCK_NOLOCKER, 0);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        unlock_deviceupd(51);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain_writeback(&stack_marker, db);
    holder.join();
    // The row can hold the new serial only if the drain came back to 51 after the lock was
    // released, instead of passing over it.
    EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 51"), "SN-51");
    EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 52"), "SN-52");
    EXPECT_EQ(todb_scan_wait, 0);
}

/* A SIM card reported after the writer's last cycle, its device in step:
 * the drain still writes it. */
TEST_F(Lifecycle, DrainWritesASimCardChangedAfterTheLastCycle) {
    testdb_exec(db, "INSERT INTO devices (id_device, devid, machine_id) VALUES (53, 'x', 'mdr53')");
    // MEM_DIRTY is not set here, unlike in the test above: the drain has to find the card's change
    // without the test marking the device.
    device_flags(53).store(POS_USED | REG_IN_DB);
    ASSERT_EQ(phel_iccid(53, "ICCID: 89420000000000000053", nullptr, nullptr), 0);
    drain_writeback(&stack_marker, db);
    EXPECT_EQ(value("SELECT device_last_seen FROM sim_cards WHERE iccid = '89420000000000000053'"),
              "53");
}

} // namespace
