/* fromdb_test.cpp -- the registry load and device deletion against the
 * private server: invalid numbers and families, deleted rows at the full
 * load and at a reload, contact times from the liveness classes, the
 * interface limit, a large root_avail, statistics restored without start
 * marks with absent samples absent, and a deletion that detaches clones,
 * derived profile, groups, alert and tunnel, refused by a trigger, and not
 * repeated; a derived profile of a deleted device that a fresh process loads
 * detached; a reload that leaves values not yet written back alone (also
 * those whose write-back statement had not returned when it read the row),
 * and reload rows whose work failed read again until it succeeds. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "alerts.h"
#include "devdel.h"
#include "helperrun.h"
#include "loadfixture.h"
#include "netdev.h"
#include "queue.h"
#include "simpletable_sync.h"
#include "stats.h"
#include "todb_syncer.h"
#include "tunslots.h"
#include "valstore.h"

namespace {

T_linked_data pushed_text(T_key_uids key, const char* s) {
    T_linked_data ld{};
    ld.key = key;
    ld.value.type = TVT_STR;
    ld.value.flags = VFLAG_STATIC;
    ld.value.str = const_cast<char*>(s);
    return ld;
}

TEST_F(Load, FullLoadCases) {
    device(0);
    device(70000);
    device(10, 7); /* index 7 is no single family */
    device(11);
    device(12);
    testdb_exec(db, "UPDATE devices SET deleted = 1 WHERE id_device = 12");
    testdb_exec(db, "INSERT INTO device_stats (id_device, sync, livetime_class, livemiss_class, "
                    "root_avail) VALUES (11, 3, 2, 3, 5000000000), (12, 3, 1, 1, 1)");
    std::string nd = "INSERT INTO device_netdevs (id, id_device, label, rx_bytes, rx_packets) "
                     "VALUES ";
    for (int i = 1; i <= 256; i++)
        nd += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 11, 'eth', 1000, 10)";
    testdb_exec(db, nd);
    /* A running-profile statistic of processes: slot 0 present, slot 1 absent. */
    testdb_exec(db, "INSERT INTO device_history (id_device, value_id, history_type, data_1, "
                    "data_2, data_12, data_17) VALUES (11, 4, 2, 12.5, NULL, 3, 99)");
    testdb_exec(db, "INSERT INTO device_history (id_device, value_id, history_type, data_1) "
                    "VALUES (12, 4, 2, 1)");
    time_t before = time(nullptr);
    /* Three of five rows refused (0, 70000, family), one taken, one deleted. */
    EXPECT_EQ(full(), 3);
    EXPECT_EQ(with("Invalid device ID in database: 0.").size(), 1u);
    EXPECT_EQ(with("Invalid device ID in database: 70000.").size(), 1u);
    EXPECT_EQ(with("Invalid device type in database (value converted to internal)").size(), 1u);
    EXPECT_EQ(device_flags(12).load(), DELETED);
    EXPECT_TRUE(device_flags(11).load() & POS_USED);
    T_device_data* d = &d_devices[11];
    EXPECT_STREQ(d->hostname, "h11");
    EXPECT_EQ(d->rootavail, 5000000000ull);
    EXPECT_GE(d->last_contact, before - 1200);
    EXPECT_LE(d->last_contact, time(nullptr) - 1200);
    EXPECT_EQ(d->netdev_count, 255);
    EXPECT_EQ(d->netdevs[0].ndstat[NDS_RX_BYTES], 1000u);
    EXPECT_EQ(d->netdevs[0].ndstat[NDS_RX], 10u);
    Tstat* st = stat_find_or_create(11, STAR_RUNPROC, SREP_NONE_ANY, 1);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ((unsigned)st->data.hist_int[0][0], STAT_PRESENT | 1250u); /* no start mark */
    EXPECT_EQ(st->data.hist_int[0][1], 0);                                /* absent stays absent */
    EXPECT_EQ((unsigned)st->data.ecra_int[0].val, STAT_PRESENT | 300u);
    EXPECT_EQ(st->data.ecra_int[2].val, 0); /* data_17 is not used */
    EXPECT_EQ(stat_find_or_create(12, STAR_RUNPROC, SREP_NONE_ANY, 1), nullptr);
    pthread_mutex_lock(&mongrps->lock);
    EXPECT_EQ(mongrps->devices->count(11), 1u);
    pthread_mutex_unlock(&mongrps->lock);

    /* A reload row marked deleted: deleted after the pass. */
    testdb_exec(db, "UPDATE devices SET deleted = 1, gui_version = 5 WHERE id_device = 11");
    EXPECT_EQ(reload(0, 5), 0);
    EXPECT_EQ(device_flags(11).load(), DELETED);
    EXPECT_EQ(with("Improper device deletion!").size(), 1u);
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM log_events WHERE value = 11"), "1");
    EXPECT_EQ(reload(0, 0), QRV_EINVAL);
    EXPECT_EQ(reload(5, 4), QRV_EINVAL);
}

TEST_F(Load, DeletionDetachesEverything) {
    for (int id = 21; id <= 25; id++)
        device(id);
    ASSERT_EQ(full(), 0);
    /* Device 21's automatic profile governs 22..24; a derived profile copies it. */
    int created = 0;
    T_profile* ap = conf_profile_getcreate(&created, 0, 21, nullptr, 0, 0, 0, 0);
    conf_profile_set_dbid(ap, 901);
    T_profile* derived = conf_profile_getcreate(&created, 902, 0, nullptr, 0, 901, 1, 1);
    conf_profile_map_add(902, derived->index);
    testdb_exec(db, "INSERT INTO config_profiles (id, automatic) VALUES (901, 21)");
    testdb_exec(db, "INSERT INTO config_profiles (id, master, directive) VALUES (902, 901, 1)");
    for (int c = 22; c <= 24; c++) {
        lock_deviceupd(c, LCK_NOLOCKER, 0);
        d_devices[c].profile_dbid = 901;
        conf_profile_add_consumer(901, c);
        unlock_deviceupd(c);
    }
    testdb_exec(db, "UPDATE devices SET config_profile = 901 WHERE id_device IN (22, 23, 24)");
    T_mongrp* g2 = mongrps->next;
    (*g2->devices)[21] = 21;
    testdb_exec(db, "INSERT INTO monitoring_group_device_map VALUES (1, 21), (2, 21)");
    int a = alert_elems.load();
    alerts[a].triggered_devices = new T_device_presence{{21, 21}};
    alerts[a].past_devices = new T_device_presence{{21, 21}};
    pthread_mutex_init(&alerts[a].lock, nullptr);
    alert_elems.store(a + 1);
    tunnels[3].device_id = 21;
    tunnels[3].tuntype = TUNNEL_WEB;
    deviceflag_add(21, WEBTUNNEL);
    T_thread_info tun{};
    tun.q_ptr = new queue(nullptr, 0, THREAD_QUEUE_SECRET, 24);
    tun_thread = &tun;
    ASSERT_EQ(tun.q_ptr->register_reader(THREAD_QUEUE_SECRET, 7), 0);
    tun.q_ptr->enable(7, THREAD_QUEUE_SECRET);

    EXPECT_EQ(device_deletion(21, 0), 0);
    EXPECT_EQ(device_flags(21).load(), DELETED);
    for (int c = 22; c <= 24; c++)
        EXPECT_EQ(d_devices[c].profile_dbid, 0);
    EXPECT_EQ(derived->master_id, 0);
    EXPECT_EQ(ap->deleted, 1);
    EXPECT_EQ(ap->autoprofile_id, 0);
    EXPECT_EQ(mongrps->devices->count(21) + g2->devices->count(21), 0u);
    EXPECT_EQ(alerts[a].triggered_devices->count(21) + alerts[a].past_devices->count(21), 0u);
    EXPECT_EQ(machid_devid_map.count("m21"), 0u);
    EXPECT_EQ(testdb_value(db, "SELECT deleted FROM devices WHERE id_device = 21"), "1");
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM devices WHERE config_profile = 901"), "0");
    EXPECT_EQ(testdb_value(db, "SELECT automatic FROM config_profiles WHERE id = 901"), "NULL");
    EXPECT_EQ(testdb_value(db, "SELECT master FROM config_profiles WHERE id = 902"), "NULL");
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM monitoring_group_device_map"), "0");
    EXPECT_EQ(testdb_value(db, "SELECT CONCAT_WS(',', value, extra_id, msg) FROM log_events "
                               "WHERE value = 21"),
              "21,3,Device was deleted by user, cloning was invalidated.");
    T_message* m = nullptr;
    ASSERT_EQ(tun.q_ptr->msg_fetch(nullptr, 7, &m, QOP_ASYNC, nullptr), 0);
    EXPECT_EQ(m->content, 3 * 256 + 13);
    EXPECT_EQ(m->content2, 21);
    quvlib_free(m, nullptr);
    EXPECT_EQ(with("DelDBvector").size(), 1u);
    EXPECT_EQ(device_deletion(21, 0), QRV_EEMPTY);
    EXPECT_EQ(mark_newdevice(21, DEVT_LINUX, US_USER, 0, "m21"), QRV_ENOTUNIQUE);

    /* A refused mark is reported, and a later call marks the row. */
    testdb_exec(db, "CREATE TRIGGER fromdb_test_refuse BEFORE UPDATE ON devices FOR EACH ROW "
                    "IF NEW.deleted = 1 AND NEW.id_device = 25 THEN SIGNAL SQLSTATE '45000'; END IF");
    EXPECT_EQ(device_deletion(25, 0), QRV_EDBQ);
    EXPECT_EQ(testdb_value(db, "SELECT deleted FROM devices WHERE id_device = 25"), "0");
    testdb_exec(db, "DROP TRIGGER fromdb_test_refuse");
    EXPECT_EQ(device_deletion(25, 0), 0);
    EXPECT_EQ(testdb_value(db, "SELECT deleted FROM devices WHERE id_device = 25"), "1");
    EXPECT_EQ(device_deletion(0, 0), QRV_EINVAL);
    tun_thread = nullptr;
    delete tun.q_ptr;
}

/* The deleted device's automatic profile is no derived profile's master any
 * more, in memory and for a fresh process that loads the profiles. */
TEST_F(Load, DerivedProfileOfADeletedDeviceLoadsDetached) {
    testdb_exec(db, "INSERT INTO config_key_groups VALUES (1, 'lan')");
    testdb_exec(db, "INSERT INTO config_keys VALUES (1, 'lanip', 1), (2, 'lanmask', 1)");
    device(31);
    testdb_exec(db, "INSERT INTO config_profiles (id, automatic) VALUES (931, 31)");
    testdb_exec(db, "INSERT INTO config_profiles (id, master, directive) VALUES (932, 931, 1)");
    testdb_exec(db, "INSERT INTO config_values VALUES (931, 1, '10.1.1.1'), (932, 1, '10.2.2.2'), "
                    "(932, 2, '24')");
    for (T_sqltable t : {DT_CONF_GROUPS, DT_CONF_KEYS, DT_CONF_PROFILES})
        ASSERT_EQ(simpletable_sync(nullptr, "test", "read", db, t, DBSF_FROM, -1, nullptr), 0);
    ASSERT_EQ(full(), 0);
    ASSERT_EQ(conf_profile_dbiidx.count(932), 1u);
    T_profile* derived = get_cp_ptr(conf_profile_dbiidx[932], 0);
    ASSERT_EQ(derived->master_id, 931);

    ASSERT_EQ(device_deletion(31, 0), 0);
    T_map_intstr values;
    ASSERT_EQ(cp_copy_values(derived, 1, &values), 0);
    char* text = dump_profile(&values);
    std::string want = "master 0\n" + std::string(text) + "\n";
    quvlib_free(text, nullptr);
    EXPECT_EQ(want, "master 0\nlanip=10.2.2.2\nlanmask=24\n");
    int status = 0;
    std::string got = run_helper(PROFLOAD, {dir.path + "/helper.log", "932"}, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, want);
}

/* A device pushes a new host name; before the write-back writes it, the user
 * interface stamps the row: the reload keeps what memory holds newer, with
 * its mark for the write-back, and takes the desired value the row sets. */
TEST_F(Load, ReloadLeavesValuesNotYetWrittenBack) {
    device(51);
    ASSERT_EQ(full(), 0);
    const uint32_t hostbit = 1u << (KEY_HOSTNAME - 1);
    T_linked_data in = pushed_text(KEY_HOSTNAME, "pushed-51");
    lock_deviceupd(51, LCK_NOLOCKER, 0);
    ASSERT_EQ(internal_store(51, &in, 1, US_DEVICE, nullptr, 0), 1);
    unlock_deviceupd(51);
    ASSERT_TRUE(a_upflags[51].ff_device & hostbit);
    MYSQL* ui = testdb_connect();
    testdb_exec(ui, "UPDATE devices SET hostname = 'ui-51', hostname_desired = 'want-51', "
                    "gui_version = 3 WHERE id_device = 51");
    mysql_close(ui);
    EXPECT_EQ(reload(0, 3), 0);
    EXPECT_STREQ(d_devices[51].hostname, "pushed-51");
    EXPECT_TRUE(a_upflags[51].ff_device & hostbit);
    EXPECT_STREQ(d_devices[51].des_hostname, "want-51");
}

/* A pushed host name's write-back statement waits on a row lock the test
 * holds, while a commit reload reads the row (the old name) and applies it
 * either while the statement still waits or after it returned (the reload is
 * held at an earlier row by that device's lock): memory keeps the pushed
 * name, and the next cycle does not write the old one back. */
TEST_F(Load, ReloadNeverPutsAnOlderValueBack) {
    static bool once = (todb_prepare(), true);
    (void)once;
    const struct {
        const char* name;
        int first;       /* devices first (reload holds it), first+1 (test holds it), first+2 */
        bool write_first; /* the statement returns before the reload reaches the device */
    } cases[] = {
        {"applied while the write waits", 61, false},
        {"applied after the write returned", 71, true},
    };
    for (const auto& c : cases)
        for (int id = c.first; id < c.first + 3; id++)
            device(id);
    ASSERT_EQ(full(), 0);
    auto wait_for = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); i++)
            usleep(10000);
        return done();
    };
    int stamp = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const T_devid held = (T_devid)(c.first + 1), dev = (T_devid)(c.first + 2);
        const std::string pushed = "pushed-" + std::to_string(dev), ids = std::to_string(c.first) +
                                   "," + std::to_string(held) + "," + std::to_string(dev);
        T_linked_data in = pushed_text(KEY_HOSTNAME, pushed.c_str());
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        ASSERT_EQ(internal_store(dev, &in, 1, US_DEVICE, nullptr, 0), 1);
        unlock_deviceupd(dev);
        stamp++;
        testdb_exec(db, "UPDATE devices SET gui_version = " + std::to_string(stamp) +
                            " WHERE id_device IN (" + ids + ")");
        MYSQL* blocker = testdb_connect();
        testdb_exec(blocker, "START TRANSACTION");
        testdb_exec(blocker, "SELECT 1 FROM devices WHERE id_device = " + std::to_string(dev) +
                                 " FOR UPDATE");
        MYSQL* wdb = testdb_connect();
        std::thread writer([&] { todb_cycle(nullptr, wdb); });
        const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                    "ID = " + std::to_string(mysql_thread_id(wdb)) +
                                    " AND INFO LIKE 'INSERT INTO devices %'";
        EXPECT_TRUE(wait_for([&] { return testdb_value(db, waiting) == "1"; }));
        lock_deviceupd(held, LCK_NOLOCKER, 0);
        MYSQL* rdb = testdb_connect();
        int rrv = -100;
        std::thread reader([&] { rrv = reload(stamp - 1, stamp, rdb); });
        /* The reader has read its rows once it holds the first device. */
        EXPECT_TRUE(wait_for([&] {
            if (lock_deviceupd((T_devid)c.first, LCK_NOLOCKER, 1) != 0)
                return true;
            unlock_deviceupd((T_devid)c.first);
            return false;
        }));
        if (c.write_first) {
            testdb_exec(blocker, "COMMIT");
            writer.join();
            unlock_deviceupd(held);
            reader.join();
        } else {
            unlock_deviceupd(held);
            reader.join();
            testdb_exec(blocker, "COMMIT");
            writer.join();
        }
        EXPECT_EQ(rrv, 0);
        EXPECT_STREQ(d_devices[dev].hostname, pushed.c_str());
        todb_cycle(nullptr, db);
        EXPECT_EQ(testdb_value(db, "SELECT hostname FROM devices WHERE id_device = " +
                                       std::to_string(dev)),
                  pushed);
        for (MYSQL* m : {blocker, wdb, rdb})
            mysql_close(m);
    }
}

/* A reload row whose work fails stays on the retry list and is read again by
 * the next reload, stamped or not, until it succeeds: a profile the
 * connection may not read, a deletion without a connection. */
TEST_F(Load, FailedReloadRowsAreReadAgainUntilTheySucceed) {
    device(41);
    device(42);
    ASSERT_EQ(full(), 0);
    testdb_exec(db, "INSERT INTO config_profiles (id, directive) VALUES (941, 1)");
    testdb_exec(db, "UPDATE devices SET config_profile = 941, gui_version = 10 WHERE id_device = 41");
    testdb_exec(db, "UPDATE devices SET deleted = 1, gui_version = 10 WHERE id_device = 42");
    MYSQL* root = testdb_connect_as("root", nullptr);
    ASSERT_NE(root, nullptr);
    testdb_exec(root, "DROP USER IF EXISTS 'tavikw_dev'@'localhost'");
    testdb_exec(root, "CREATE USER 'tavikw_dev'@'localhost' IDENTIFIED BY 'dev'");
    testdb_exec(root, "GRANT SELECT ON tavikw.devices TO 'tavikw_dev'@'localhost'");
    MYSQL* dev = testdb_connect_as("tavikw_dev", "dev");
    ASSERT_NE(dev, nullptr);
    ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=no_such_db"), 0);

    EXPECT_EQ(reload(0, 10, dev), 0);
    EXPECT_EQ(fromdb_retry, (std::vector<T_devid>{41, 42}));
    EXPECT_EQ(d_devices[41].profile_dbid, 0);
    EXPECT_TRUE(device_flags(42).load() & POS_USED);
    EXPECT_EQ(with("Unable to read profile with DB id 941 from DB although device is using it.")
                  .size(),
              1u);
    EXPECT_EQ(with("Error deleting device").size(), 1u);

    /* Still failing: still listed. */
    EXPECT_EQ(reload(10, 11, dev), 0);
    EXPECT_EQ(fromdb_retry, (std::vector<T_devid>{41, 42}));

    testdb_exec(root, "GRANT SELECT ON tavikw.config_profiles TO 'tavikw_dev'@'localhost'");
    testdb_exec(root, "GRANT SELECT ON tavikw.config_values TO 'tavikw_dev'@'localhost'");
    ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
    EXPECT_EQ(reload(11, 12, dev), 0);
    EXPECT_TRUE(fromdb_retry.empty());
    EXPECT_EQ(d_devices[41].profile_dbid, 941);
    EXPECT_EQ(device_flags(42).load(), DELETED);
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM log_events WHERE value = 42"), "1");
    mysql_close(dev);
    testdb_exec(root, "DROP USER 'tavikw_dev'@'localhost'");
    mysql_close(root);
}

} // namespace
