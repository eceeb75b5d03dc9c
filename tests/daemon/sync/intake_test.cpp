/* intake_test.cpp -- what the daemon takes in of the user interface against
 * the private server: user events (each handled once, also when a lower id
 * commits after a higher one), system labels, and device commits stamped
 * out of order, each stamp read once more and then never again. */
#include <gtest/gtest.h>

#include "../store/dbfixture.h"
#include "fromdb.h"
#include "intake.h"
#include "mongrps.h"
#include "queue.h"
#include "tunmgr.h"
#include "tunnels.h"

namespace {

int stack_marker;
const char sq_maxcommit[] = "SELECT version from product_flags WHERE id='user_devchg_version';";

class Intake : public DbLogFileTest {
  protected:
    T_thread_info ti{};
    void clean() override {
        for (const char* t : {"devices", "device_stats", "system_labels_map", "device_history"})
            testdb_exec(db, std::string("DELETE FROM ") + t);
        testdb_exec(db, "DELETE FROM log_events WHERE source = 2");
        testdb_exec(db, "UPDATE product_flags SET version = 0");
    }
    void SetUp() override {
        DbLogFileTest::SetUp();
        debuglevels[QDAL_USERACT] = QDL_WARN;
        static bool once = (init_device_locks(), true);
        (void)once;
        if (mongrps == nullptr)
            mongrp_append(1);
        for (int i = 1; i < DEVID_SLOTS; i++)
            device_flags((T_devid)i).store(0);
    }
    int events(int init) { return read_user_events(&stack_marker, db, init); }
    void event(MYSQL* conn, int value) {
        testdb_exec(conn, "INSERT INTO log_events (source, evtype, value) VALUES (2, 113, " +
                              std::to_string(value) + ")");
    }
    /* "Unknown event" lines, one per handled event of code 113. */
    size_t handled() { return with("Unknown event from GUI: 113. Skipping.").size(); }
};

TEST_F(Intake, EventsHandledOnceInWhateverOrderTheyCommit) {
    event(db, 0); /* there before the start: never handled */
    ASSERT_EQ(events(1), 0);
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(handled(), 0u);

    for (int i = 0; i < 3; i++)
        event(db, i);
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(handled(), 3u);
    EXPECT_EQ(maxguievent, std::stoi(testdb_value(db, "SELECT MAX(id) FROM log_events")));

    /* A takes the lower id but commits after B's higher one was read. */
    MYSQL* a = testdb_connect();
    ASSERT_NE(a, nullptr);
    testdb_exec(a, "START TRANSACTION");
    event(a, 10);
    event(db, 11);
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(handled(), 4u);
    testdb_exec(a, "COMMIT");
    mysql_close(a);
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(handled(), 5u);

    /* Codes inside the range but without action, and out-of-range ones. */
    testdb_exec(db, "INSERT INTO log_events (source, evtype, value) VALUES (2, 104, 0), "
                    "(2, 150, 0), (2, 112, 0)");
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(with("Unknown event from GUI: 150. Skipping.").size(), 1u);
    EXPECT_EQ(with("Unknown event from GUI: 104").size(), 0u);
    EXPECT_EQ(with("Ignoring tunnel -1 event as tunnel ID is invalid.").size(), 1u);
}

/* A tunnel request that finds the manager's queue full is handled again at
 * the next read; its row still holds the request. */
TEST_F(Intake, TunnelRequestRetriedAfterAFullQueue) {
    debuglevels[QDAL_TUNN] = QDL_WARN;
    testdb_exec(db, "DELETE FROM tunnels");
    testdb_exec(db,
                "INSERT INTO tunnels (id, id_device, status, requested_op) VALUES (1, 5, 0, 1)");
    device_flags(5).store(POS_USED);
    T_thread_info tun{};
    tun.q_ptr = new queue(nullptr, 7, THREAD_QUEUE_SECRET, 24);
    ASSERT_EQ(tun.q_ptr->enable(7, THREAD_QUEUE_SECRET), 0);
    tun_thread = &tun;
    for (int i = 0; i < 23; i++)
        ASSERT_EQ(tunnel_post(3, TUNCMD_WEB_DEVCON, 9, 0), 0);
    ASSERT_EQ(events(1), 0);
    testdb_exec(db, "INSERT INTO log_events (source, evtype, value) VALUES (2, 112, 1)");
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(with("Error -19 when calling tunnel_dbread().").size(), 1u);
    tun.q_ptr->flush(nullptr);
    EXPECT_EQ(events(0), 0);
    T_message* m = nullptr;
    ASSERT_EQ(tun.q_ptr->msg_fetch(nullptr, 7, &m, QOP_ASYNC, nullptr), 0);
    EXPECT_EQ(m->content, 0 * 256 + TUNCMD_WEB_UREQ_SETUP);
    EXPECT_EQ(m->content2, 5);
    quvlib_free(m, nullptr);
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(tun.q_ptr->check_anymsg(), 0) << "handled once it was queued";
    tun_thread = nullptr;
    delete tun.q_ptr;
    tunnels[0].status = TUN_WAITSTOP;
    tunn_cleanup(0, 1);
    testdb_exec(db, "DELETE FROM tunnels");
}

TEST_F(Intake, SystemLabels) {
    debuglevels[QDAL_USERACT] = QDL_INFO;
    for (int d : {1, 2, 3, 4})
        device_flags((T_devid)d).store(POS_USED);
    struct {
        std::vector<std::pair<int, int>> rows; /* device, label */
        uint16_t mask[5];                      /* devices 1..4 after the read */
        int changed;
    } steps[] = {
        {{{1, 2}, {1, 3}, {2, 3}, {3, 5}, {3, 1}, {9, 1}}, {0, 6, 4, 1, 0}, 3},
        {{{1, 2}, {1, 3}, {3, 1}}, {0, 6, 0, 1, 0}, 1}, /* device 2 lost its last row */
    };
    for (const auto& s : steps) {
        testdb_exec(db, "DELETE FROM system_labels_map");
        for (auto [dev, label] : s.rows)
            testdb_exec(db, "INSERT INTO system_labels_map VALUES (" + std::to_string(dev) + ", " +
                                std::to_string(label) + ")");
        EXPECT_EQ(read_syslabels(0, db, 1), s.changed);
        for (int d = 1; d <= 4; d++) {
            EXPECT_EQ(d_devices[d].system_labels, s.mask[d]) << d;
            EXPECT_EQ(d_devices[d].ignore_alldev_alerts, (s.mask[d] >> 1) & 1) << d;
        }
    }
    EXPECT_EQ(with("Invalid system label (5). [3:").size(), 1u);
    EXPECT_EQ(with("Syslabels change from 0 to 110. [1:").size(), 1u);
    EXPECT_EQ(read_syslabels(0, nullptr, 0), QRV_EINVAL);
}

/* The server forgets when a table changed across a restart; the labels are
 * read all the same. */
TEST_F(Intake, LabelsReadAfterTheServerRestarted) {
    device_flags(7).store(POS_USED);
    d_devices[7].system_labels = 0;
    testdb_exec(db, "INSERT INTO system_labels_map VALUES (7, 4)");
    mysql_close(db);
    db = nullptr;
    const char* dirvar = getenv("TAVIK_DB_DIR");
    ASSERT_NE(dirvar, nullptr) << "the server's directory, as scripts/mariadb.sh exports it";
    std::string dir = dirvar;
    ASSERT_EQ(system(("bash " TAVIK_SOURCE_DIR "/scripts/mariadb.sh stop " + dir).c_str()), 0);
    ASSERT_EQ(system(("bash " TAVIK_SOURCE_DIR "/scripts/mariadb.sh start " + dir +
                      " --keep >/dev/null")
                         .c_str()),
              0);
    db = testdb_connect();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(testdb_value(db, "SELECT UPDATE_TIME FROM information_schema.tables WHERE "
                               "table_schema = DATABASE() AND table_name = 'system_labels_map'"),
              "NULL");
    EXPECT_EQ(read_syslabels(0, db, 0), 1);
    EXPECT_EQ(d_devices[7].system_labels, 8);
}

TEST_F(Intake, DeviceCommitsStampedOutOfOrderAreBothTaken) {
    g_config_legacy_read = 1;
    for (int id : {21, 22})
        testdb_exec(db, "INSERT INTO devices (id_device, devid, device_token, cert_token, "
                        "machine_id, dev_type, hostname) VALUES (" +
                            std::to_string(id) + ", 'x', REPEAT('a', 32), REPEAT('b', 32), 'mc" +
                            std::to_string(id) + "', 1, 'h')");
    pthread_mutex_lock(&newdevice_lock);
    ASSERT_GE(fromdb_sync(&stack_marker, &ti, db, 1, 0, 0), 0);
    pthread_mutex_unlock(&newdevice_lock);
    maxdbcommit = trailing_reread = 0;

    /* A stamps 5 and holds its transaction; B stamps 6, raises the counter
     * and commits first. */
    MYSQL* a = testdb_connect();
    ASSERT_NE(a, nullptr);
    testdb_exec(a, "START TRANSACTION");
    testdb_exec(a, "UPDATE devices SET hostname_desired = 'by-a', gui_version = 5 WHERE "
                   "id_device = 21");
    testdb_exec(db, "UPDATE devices SET hostname_desired = 'by-b', gui_version = 6 WHERE "
                    "id_device = 22");
    testdb_exec(db, "UPDATE product_flags SET version = 6");
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
    EXPECT_STREQ(d_devices[22].des_hostname, "by-b");
    EXPECT_EQ(maxdbcommit, 6);
    testdb_exec(a, "COMMIT");
    mysql_close(a);
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
    EXPECT_STREQ(d_devices[21].des_hostname, "by-a");
    EXPECT_STREQ(d_devices[22].des_hostname, "by-b");

    /* Each trailing stamp is read once more, then never again: a reload of a
     * row would set its stored sync status back to pending. */
    auto mark_synced = [](T_devid dev) {
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        d_devices[dev].sync_status_indb = SS_SYNC;
        unlock_deviceupd(dev);
    };
    mark_synced(21);
    mark_synced(22);
    for (int c = 0; c < 2; c++)
        EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
    EXPECT_EQ(d_devices[21].sync_status_indb, SS_SYNC);
    EXPECT_EQ(d_devices[22].sync_status_indb, SS_SYNC);
    /* A newer stamp is read, and once more, and its neighbours are not. */
    testdb_exec(db, "UPDATE devices SET hostname_desired = 'by-c', gui_version = 7 WHERE "
                    "id_device = 21");
    testdb_exec(db, "UPDATE product_flags SET version = 7");
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
    EXPECT_STREQ(d_devices[21].des_hostname, "by-c");
    EXPECT_EQ(d_devices[21].sync_status_indb, SS_PEND);
    EXPECT_EQ(d_devices[22].sync_status_indb, SS_SYNC);
    mark_synced(21);
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
    EXPECT_EQ(d_devices[21].sync_status_indb, SS_PEND);
    mark_synced(21);
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
    EXPECT_EQ(d_devices[21].sync_status_indb, SS_SYNC);

    /* No counter row: the cycle fails and is tried again, maxdbcommit kept. */
    testdb_exec(db, "DELETE FROM product_flags");
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), QRV_EINVDATA);
    EXPECT_EQ(with("Expected 1 row when getting gui commit version from DB, got: 0.").size(), 1u);
    EXPECT_EQ(maxdbcommit, 7);
    testdb_exec(db, "INSERT INTO product_flags (id, version) VALUES ('user_devchg_version', 7)");
    EXPECT_EQ(fromdb_cycle(&stack_marker, &ti, db, sq_maxcommit), 0);
}

} // namespace
