/* leftover_test.cpp -- the file a stop keeps when its drain gives up,
 * against the private server: pending devices (one not yet registered), a
 * profile and a SIM card read from memory into an owner-only file, written
 * back by the next start and the file removed; files that cannot be used
 * put aside before any statement; a row the server refuses not holding
 * back the others; a lost connection leaving the file in place; the text
 * form read back as written. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../store/dbfixture.h"
#include "ids.h"
#include "ingest/statvals.h"
#include "leftover.h"
#include "lifecycle.h"
#include "netdev.h"
#include "todb_syncer.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

int stack_marker;

// Keys count from 1 and bits from 0: key 1 is bit 0, key 5 is bit 4. The mask is an unsigned int,
// so this holds only for keys 1 to 32.
#define KEYBIT(k) (1u << ((k)-1))

// Fixture that gives each test its own directory for the kept file and points the daemon's path
// there. The device table and its flags are process-wide and outlive a test, so SetUp() clears the
// flags and a test that hangs its own memory on a device has to take it off again.
class Leftover : public DbLogFileTest {
  protected:
    // Declared before file, which is built from its path: members are initialised in the order of
    // declaration.
    TempDir home;
    std::string file = home.path + "/unwritten_writeback";

    // Several checks read a whole table without a WHERE, such as the count of sim_cards or the
    // list of device_netdevs, so a row left by another test would make them fail. A table that a
    // new test fills belongs in this list.
    void clean() override {
        for (const char* t : {"devices", "device_stats", "device_notes", "device_custom_fields",
                              "monitoring_group_device_map", "sim_cards", "config_values",
                              "device_netdevs", "netdevs_daily_traffic", "device_user_modules"})
            testdb_exec(db, std::string("DELETE FROM ") + t);
    }
    void SetUp() override {
        DbLogFileTest::SetUp();
        /* No todb_prepare(): the replay runs before the write-back thread. */
        static bool once = (init_device_locks(), true);
        (void)once;
        // A device left dirty by an earlier test would otherwise be counted among the pending
        // ones. The loop starts at slot 1; slot 0 is left alone.
        for (int i = 1; i < DEVID_SLOTS; i++)
            device_flags((T_devid)i).store(0);
        // leftover_keep() and leftover_replay() take no file name; they find the file through this
        // path, and it has to be the same place as the member file above.
        snprintf(g_quvpath, sizeof g_quvpath, "%s", home.path.c_str());
    }
    void TearDown() override {
        // The directory belongs to this fixture object, so the global path must not go on naming
        // it once the test is over.
        g_quvpath[0] = '\0';
        DbLogFileTest::TearDown();
    }
    std::string value(const std::string& sql) {
        return testdb_value(db, sql);
    }
    /* A device with its four rows, its serial "orig". */
    void stored_device(int id) {
        std::string n = std::to_string(id);
        testdb_exec(db, "INSERT INTO devices (id_device, devid, serno) VALUES (" + n +
                            ", 'x', 'orig')");
        for (const char* t : {"device_stats", "device_notes", "device_custom_fields"})
            testdb_exec(db, std::string("INSERT INTO ") + t + " (id_device) VALUES (" + n + ")");
    }
    // Makes a serial number pending the way the write-back expects it: the new text, the bit that
    // names the changed column and the dirty flag of the device are all set under one hold of the
    // device lock, so no other thread sees one without the others. The old string is freed first,
    // as the record owns it.
    static void set_serial(T_devid d, const std::string& s) {
        lock_deviceupd(d, LCK_NOLOCKER, 0);
        quvlib_free(d_devices[d].serno, nullptr);
        d_devices[d].serno = quvlib_strdup(s.c_str(), nullptr);
        a_upflags[d].ff_device |= KEYBIT(KEY_SERNO);
        deviceflag_add(d, MEM_DIRTY);
        unlock_deviceupd(d);
    }
    // Lists the files put aside. rfind() from position 0 matches only at the start of the name, so
    // "unwritten_writeback.refused." plus any ending counts, while the file itself and its ".copy"
    // do not.
    std::vector<std::string> aside() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(home.path))
            if (e.path().filename().string().rfind("unwritten_writeback.refused.", 0) == 0)
                out.push_back(e.path().string());
        return out;
    }
};

// Runs in four steps: pending changes are built in memory for a stored device, 81, and a new one,
// 82; leftover_keep() writes them out; the file is replayed twice; the rows are compared with what
// was in memory. The order matters, because the copy for the second replay has to be taken before
// the first one removes the file.
TEST_F(Leftover, KeptByTheStopWrittenByTheStart) {
    stored_device(81);
    device_flags(81).store(POS_USED | REG_IN_DB);
    // The space, the percent sign and the newline all mean something in the line-based text form,
    // so this serial only comes back whole if it is escaped on writing and unescaped on reading.
    set_serial(81, "SN 81%x\n");
    T_cust_vector* cv = (T_cust_vector*)quvlib_alloc(sizeof(T_cust_vector), nullptr);
    memset(cv, 0, sizeof *cv);
    cv->txts[0] = quvlib_strdup("c\xc3\xbcst", nullptr);
    cv->nums[2] = -5;
    // One mask per type, one bit per slot, slots counted from 0 and columns from 1: bit 0 of the
    // texts is txt1 and bit 2 of the numbers is num3. These are the two columns read back below as
    // "c\xc3\xbcst/-5".
    cv->mask_upd[CS_TYPE_TXT] = 1u << 0;
    cv->mask_upd[CS_TYPE_NUM] = 1u << 2;
    lock_deviceupd(81, LCK_NOLOCKER, 0);
    d_devices[81].custom_data = cv;
    a_upflags[81].ff_device |= KEYBIT(KEY_CUSTOM);
    unlock_deviceupd(81);

    /* New statistics, and new data of its stored interface. */
    testdb_exec(
        db,
        "INSERT INTO device_netdevs (id, id_device, label, rx_bytes) VALUES (501, 81, 'eth0', 1)");
    // One block for both devices: nd[0] goes to 81 and nd[1] to 82. It can therefore be freed only
    // once, after both have let go of it.
    T_netdev* nd = (T_netdev*)quvlib_alloc(2 * sizeof(T_netdev), nullptr);
    memset(nd, 0, 2 * sizeof(T_netdev));
    nd[0].label = quvlib_strdup("eth0", nullptr);
    // Ties the interface to the row inserted above, so the replay has to update row 501, taking
    // rx_bytes from 1 to 777, and not add a second eth0.
    nd[0].db_id = 501;
    nd[0].active = nd[0].dbactive = 1;
    nd[0].dataver = 1;
    nd[0].ndstat[NDS_RX_BYTES] = 777;
    lock_deviceupd(81, LCK_NOLOCKER, 0);
    d_devices[81].mem_total = 262144;
    d_devices[81].varistat_ver = 1;
    d_devices[81].netdevs = &nd[0];
    // Both counts are 1 because this interface already has its row. For 82 only netdev_count is
    // set further down, as wwan0 has none yet.
    d_devices[81].netdev_count = d_devices[81].netdev_count_db = 1;
    d_devices[81].netdev_dataver_updates = 1;
    unlock_deviceupd(81);

    /* 82 registered a moment ago, with a value, a SIM card and an interface. */
    pthread_mutex_lock(&newdevice_lock);
    // mark_newdevice() is to see an unused slot and an unknown machine id, so whatever an earlier
    // use left in slot 82 and in the map is cleared first, under the same lock as the
    // registration.
    quvlib_free(d_devices[82].machine_id, nullptr);
    d_devices[82].machine_id = nullptr;
    machid_devid_map.erase("lo82");
    ASSERT_EQ(mark_newdevice(82, DEVT_LINUX, US_DEVICE, time(nullptr), "lo82"), 0);
    pthread_mutex_unlock(&newdevice_lock);
    set_serial(82, "SN-82");
    /* Its profiles, assigned before its row existed. */
    agent_profiles[3].db_id = 9;
    lock_deviceupd(82, LCK_NOLOCKER, 0);
    // The record holds an index into agent_profiles, the row holds the database id found there:
    // index 3 has to arrive as 9, which gives "9/7001" in the check below.
    d_devices[82].aprof_idx = 3;
    d_devices[82].profile_dbid = 7001;
    unlock_deviceupd(82);
    ASSERT_EQ(phel_iccid(82, "ICCID: 89420000000000000082", nullptr, nullptr), 0);
    // The db_id stays 0 from the memset, so the replay has to insert this interface. It gets the
    // id after 501, hence the 502 expected below.
    nd[1].label = quvlib_strdup("wwan0", nullptr);
    nd[1].active = 0;
    nd[1].ndstat[NDS_RX_BYTES] = 42;
    lock_deviceupd(82, LCK_NOLOCKER, 0);
    d_devices[82].netdevs = &nd[1];
    d_devices[82].netdev_count = 1;
    unlock_deviceupd(82);

    /* A stored profile whose values changed; its old row goes. */
    int created = 0;
    T_profile* p = conf_profile_getcreate(&created, 7001, 0, nullptr, 0, 0, 1, 0);
    ASSERT_NE(p, nullptr);
    int key = confkey_getcreate("LEFTOVER_KEY", 0, 0, nullptr, 0, 1);
    ASSERT_GE(key, 0);
    ASSERT_GE(conf_profile_values_update(US_USER, p, key, "v 1%"), 0);
    pthread_mutex_lock(&p->lock);
    // Marks the profile as a whole as pending. Its values are then replaced as a set: the 'old'
    // row inserted next must be gone after the replay, not stand beside the new one.
    p->synced_to_db = CPS_UNSYNCED;
    pthread_mutex_unlock(&p->lock);
    testdb_exec(
        db, "INSERT INTO config_values (profile_id, key_name, key_value) VALUES (7001, 1, 'old')");

    leftover_keep();
    EXPECT_EQ(leftover_unwritten(), 1);
    EXPECT_EQ(with("Shutdown: 2 devices, 1 profiles and 1 SIM cards not written to DB kept in " +
                   file + " for the next start.")
                  .size(),
              1u);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Owner only, because the file carries device tokens in clear text, as the search for the
    // token below shows.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* The tokens are in it, never in the log. */
    const std::string token = d_devices[82].dev_token;
    ASSERT_EQ(token.size(), 32u);
    EXPECT_NE(read_file(file).find(token), std::string::npos);
    EXPECT_EQ(read_file(path).find(token), std::string::npos);
    std::filesystem::copy_file(file, file + ".copy");

    ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(aside().empty());
    /* A start that lost its connection half-way writes the file again: the
     * same rows, no second interface. */
    const std::string kept = read_file(file + ".copy");
    // The record of wwan0 was made before its row existed, so the second replay must recognise the
    // row 502 written by the first one and not add a 503.
    write_file(file, kept);
    ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
    EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 81"), "SN 81%x\n");
    EXPECT_EQ(
        value("SELECT CONCAT(txt1, '/', num3) FROM device_custom_fields WHERE id_device = 81"),
        "c\xc3\xbcst/-5");
    char idstr[5];
    didstr_fast(idstr, 82);
    EXPECT_EQ(value("SELECT CONCAT(devid, '/', device_token, '/', machine_id, '/', serno) FROM "
                    "devices WHERE id_device = 82"),
              std::string(idstr) + "/" + token + "/lo82/SN-82");
    EXPECT_EQ(value("SELECT CONCAT(agent_profile, '/', config_profile) FROM devices WHERE "
                    "id_device = 82"),
              "9/7001");
    for (const char* t :
         {"device_stats", "device_notes", "device_custom_fields", "monitoring_group_device_map"})
        EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM ") + t + " WHERE id_device = 82"), "1")
            << t;
    EXPECT_EQ(value("SELECT device_last_seen FROM sim_cards WHERE iccid = '89420000000000000082'"),
              "82");
    EXPECT_EQ(value("SELECT mem_total FROM device_stats WHERE id_device = 81"), "262144");
    EXPECT_EQ(value("SELECT GROUP_CONCAT(CONCAT_WS(',', id, id_device, label, active, rx_bytes) "
                    "ORDER BY id SEPARATOR ' ') FROM device_netdevs"),
              "501,81,eth0,1,777 502,82,wwan0,0,42");
    // Still 42 after two replays, not 84: the traffic of a kept interface must not be added up
    // again when the same file is written twice.
    EXPECT_EQ(value("SELECT CONCAT(netdev, ',', rx_bytes_totals) FROM netdevs_daily_traffic"),
              "502,42");
    EXPECT_EQ(value("SELECT GROUP_CONCAT(CONCAT(key_name, '=', key_value)) FROM config_values "
                    "WHERE profile_id = 7001"),
              std::to_string(conf_keys[key].dbidx) + "=v 1%");
    // Two lines, one for each replay, with the same counts. The second still says 1 new device
    // although 82 has its row by then, so the numbers tell what the file held and not what changed
    // in the database.
    EXPECT_EQ(with("Start-up: 1 new devices, 14 values, 2 interfaces, 0 module changes, 1 SIM "
                   "cards and 1 profiles kept by the last "
                   "stop written to DB.")
                  .size(),
              2u);

    pthread_mutex_lock(&p->lock);
    p->synced_to_db = CPS_SYNCED;
    pthread_mutex_unlock(&p->lock);
    // The global table would otherwise keep pointers into nd after it is freed. The labels are
    // separate allocations and go first, then both devices are detached, then the shared block is
    // released.
    for (T_devid dv : {(T_devid)81, (T_devid)82}) {
        quvlib_free(d_devices[dv].netdevs[0].label, nullptr);
        d_devices[dv].netdevs = nullptr;
        d_devices[dv].netdev_count = d_devices[dv].netdev_count_db = 0;
    }
    quvlib_free(nd, nullptr);
}

// For each faulty text the replay has to return 0, so that the start goes on, move the file aside
// unchanged, log the reason and leave the database as it was.
TEST_F(Leftover, UnusableFilesAreSetAsideUnwritten) {
    stored_device(81);
    const std::string head = "tavikwd-unwritten 2 2.0.2.0\n";
    const std::string serno = "K 81 " + std::to_string(KEY_SERNO) + " =new\n";
    // Most texts put a good serial record before the fault: a replay that wrote while still
    // reading would turn "orig" into "new". The number after "end" counts the records between
    // header and end line, so one record with "end 2" is a fault by itself; the cases with a bad
    // record give the right count, to leave that record as the only thing wrong.
    const struct {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"not this form", "hello\n", "corrupt"},
        {"empty", "", "corrupt"},
        {"cut short", head + serno, "corrupt"},
        {"another version", "tavikwd-unwritten 2 9.9.9.9\n" + serno + "end 1\n", "of another form"},
        {"an older form", "tavikwd-unwritten 1 2.0.2.0\nend 0\n", "of another form"},
        {"count wrong", head + serno + "end 2\n", "corrupt"},
        {"bytes after the end", head + serno + "end 1\nK", "corrupt"},
        {"unknown record", head + serno + "X 1\nend 2\n", "corrupt"},
        {"key never written", head + serno + "K 81 999 =x\nend 2\n", "corrupt"},
        {"device out of range", head + "K 65535 " + std::to_string(KEY_SERNO) + " =x\nend 1\n",
         "corrupt"},
        {"text for a number", head + serno + "C 81 2 =abc\nend 2\n", "corrupt"},
        {"NUL in a text", head + serno + "K 81 " + std::to_string(KEY_SERNO) + " =a%00b\nend 2\n",
         "corrupt"},
        {"bad escape", head + serno + "K 81 " + std::to_string(KEY_SERNO) + " =a%G1\nend 2\n",
         "corrupt"},
        {"value without its profile", head + serno + "V 5 1 =x\nend 2\n", "corrupt"},
        {"module neither added nor removed", head + serno + "M 81 3 2\nend 2\n", "corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.text);
        ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
        EXPECT_FALSE(std::filesystem::exists(file));
        std::vector<std::string> moved = aside();
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(read_file(moved[0]), c.text);
        // Removed so that the next case again finds exactly one file put aside.
        std::filesystem::remove(moved[0]);
        EXPECT_EQ(
            with(std::string("Start-up: kept write-back file ") + file + ": " + c.reason).size(),
            1u);
        /* Nothing of it was written, not even the lines before the fault. */
        EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 81"), "orig");
        // Starts an empty log for the next case. Many cases share the reason "corrupt", and the
        // check for exactly one line would otherwise count those of the earlier ones too.
        quvlib_debug_close();
        std::filesystem::remove(path);
        ASSERT_EQ(quvlib_debug_init(path.c_str(), QDL_NOTE, 0, 0, 300), 0);
    }
}

TEST_F(Leftover, ARefusedRowDoesNotHoldBackTheRest) {
    stored_device(81);
    stored_device(83);
    // The record to be refused, a hostname of 100 characters, comes first, so the two for device
    // 83 show that the replay went on after the refusal.
    write_file(file, "tavikwd-unwritten 2 2.0.2.0\n"
                     "K 81 " +
                         std::to_string(KEY_HOSTNAME) + " =" + std::string(100, 'h') +
                         "\n"
                         "K 83 " +
                         std::to_string(KEY_HOSTNAME) +
                         " =fine\n"
                         "K 83 " +
                         std::to_string(KEY_SERNO) +
                         " =SN-83\n"
                         "end 3\n");
    ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
    EXPECT_EQ(value("SELECT CONCAT(hostname, '/', serno) FROM devices WHERE id_device = 83"),
              "fine/SN-83");
    // stored_device() sets no hostname, and testdb_value() gives an SQL NULL as the text "NULL":
    // the refused value was not stored in a shortened form either.
    EXPECT_EQ(value("SELECT hostname FROM devices WHERE id_device = 81"), "NULL");
    /* Refused for its content: logged once and dropped, as the write-back
     * drops it; nothing is left to write again. */
    EXPECT_EQ(with("Row refused by the server for its content, not written and not retried: "
                   "table devices, column hostname")
                  .size(),
              1u);
    // The log line names table and column only; the refused value itself must not appear there.
    EXPECT_EQ(read_file(path).find(std::string(100, 'h')), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(aside().empty());
}

/* The user interface deleted a device while the daemon was stopped: its
 * kept records make no row of it again, the others' are written. */
TEST_F(Leftover, ADeviceDeletedSinceTheStopGetsNoRowBack) {
    // The three devices differ in their rows: 83 has a live one, 85 one marked deleted, and 84
    // none at all.
    stored_device(83);
    stored_device(85);
    testdb_exec(db, "UPDATE devices SET deleted = 1 WHERE id_device = 85");
    const std::string serno = std::to_string(KEY_SERNO);
    // Device 84 has a record of nearly every kind but no registration. That is what sets it apart
    // from a new device such as 82 in the first test: without a registration in the file, a
    // missing row means the device was deleted, and none of its records may create one.
    write_file(file, "tavikwd-unwritten 2 2.0.2.0\n"
                     "K 83 " +
                         serno +
                         " =SN-83\n"
                         "K 84 " +
                         serno +
                         " =SN-84\n"
                         "T 84 0 =1024\n"
                         "C 84 0 =7\n"
                         "I 84 0 =eth0 - - - 0 0 0 1 0 0 0 0 0 0 0\n"
                         "M 84 3 1\n"
                         "S =8942000000000000084 84 1700000000\n"
                         "K 85 " +
                         serno +
                         " =SN-85\n"
                         "end 8\n");
    ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
    EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 83"), "SN-83");
    EXPECT_EQ(value("SELECT CONCAT(serno, '/', deleted) FROM devices WHERE id_device = 85"),
              "orig/1");
    for (const char* t : {"devices", "device_stats", "device_custom_fields", "device_netdevs",
                          "device_user_modules"})
        EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM ") + t + " WHERE id_device = 84"), "0")
            << t;
    // The SIM record names device 84 as the one that last saw the card, so it is passed over with
    // the rest.
    EXPECT_EQ(value("SELECT COUNT(*) FROM sim_cards"), "0");
    // Counted by device, not by record: the seven records of 84 and 85 make 2.
    EXPECT_EQ(
        with("Start-up: kept records of 2 devices deleted since the stop passed over.").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(aside().empty());
}

/* 0 when the directory's immutable flag is now on (or off). */
int set_immutable(const std::string& dir, bool on) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0, rv = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        // The flags are read first and only this one bit is changed, so others set on the
        // directory stay. If opening or reading fails, rv is still -1 and no flag was touched.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        rv = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0)
        close(fd);
    return rv;
}

/* A written file that could stay would be written again by the next start,
 * over newer values: the start stops instead. */
TEST_F(Leftover, AWrittenFileThatCannotGoStopsTheStart) {
    stored_device(81);
    write_file(file,
               "tavikwd-unwritten 2 2.0.2.0\nK 81 " + std::to_string(KEY_SERNO) + " =new\nend 1\n");
    // In an immutable directory the file can still be read but not removed or renamed, which is
    // just the failure wanted here. Setting the flag needs a privileged user and a file system
    // that supports it, so the test is skipped elsewhere.
    if (set_immutable(home.path, true) != 0)
        GTEST_SKIP() << "no immutable directories here";
    int rv = leftover_replay(&stack_marker, db);
    // Taken off before the first check, so that no failing check can leave behind a directory that
    // cannot be deleted.
    set_immutable(home.path, false);
    // An error although the value did reach the database, as the next check shows: the return
    // value has to stop the start, not report the writing.
    EXPECT_EQ(rv, QRV_EFAIL);
    EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 81"), "new");
    EXPECT_EQ(with("Start-up: kept write-back file " + file +
                   " written to DB but not removed (Operation not permitted); the start stops")
                  .size(),
              1u);
}

TEST_F(Leftover, ModuleChangesWrittenBack) {
    stored_device(81);
    testdb_exec(db, "INSERT INTO device_user_modules (id_device, module) VALUES (81, 4), (81, 5)");
    // The last number of an M record is 1 for a module added and 0 for one removed: from 4 and 5,
    // adding 3 and removing 4 leaves "3,5".
    write_file(file, "tavikwd-unwritten 2 2.0.2.0\nM 81 3 1\nM 81 4 0\nend 2\n");
    ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
    EXPECT_EQ(value("SELECT GROUP_CONCAT(module ORDER BY module) FROM device_user_modules WHERE "
                    "id_device = 81"),
              "3,5");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(aside().empty());
}

TEST_F(Leftover, ALostConnectionLeavesTheFileForTheNextStart) {
    stored_device(81);
    const std::string text =
        "tavikwd-unwritten 2 2.0.2.0\nK 81 " + std::to_string(KEY_SERNO) + " =new\nend 1\n";
    write_file(file, text);
    MYSQL* gone = testdb_connect();
    ASSERT_NE(gone, nullptr);
    // The session is ended from the other connection before the replay begins, and without
    // automatic reconnect the replay cannot get a new one. It must report QRV_EDBQ and neither
    // remove the file nor put it aside, since its content is not at fault.
    testdb_exec(db, "KILL " + std::to_string(mysql_thread_id(gone)));
    EXPECT_EQ(leftover_replay(&stack_marker, gone), QRV_EDBQ);
    mysql_close(gone);
    EXPECT_EQ(read_file(file), text);
    EXPECT_TRUE(aside().empty());
    EXPECT_EQ(with("Start-up: DB connection lost while writing the kept write-back file " + file +
                   "; it stays for the next start.")
                  .size(),
              1u);
    // The same file on a working connection: the failed attempt must not have used up or altered
    // anything the next start needs.
    ASSERT_EQ(leftover_replay(&stack_marker, db), 0);
    EXPECT_EQ(value("SELECT serno FROM devices WHERE id_device = 81"), "new");
}

/* The daemon's connection comes back by itself; a session lost inside a
 * profile's transaction is no refusal of its values. */
TEST_F(Leftover, AProfileWhoseSessionWasLostIsWrittenOnTheNextOne) {
    write_file(file, "tavikwd-unwritten 2 2.0.2.0\nP 7002\nV 7002 4 =kept\nend 2\n");
    MYSQL* conn = testdb_connect();
    ASSERT_NE(conn, nullptr);
    my_bool on = 1;
    // With this option the client library opens a new session by itself once it finds the old one
    // gone. A transaction does not carry over to the new session, so the profile has to be written
    // again from its beginning.
    mysql_optionsv(conn, MYSQL_OPT_RECONNECT, &on);
    testdb_exec(db, "KILL " + std::to_string(mysql_thread_id(conn)));
    // 0 here, where the test above gets QRV_EDBQ: the loss was made good within the same replay,
    // and the file may go.
    EXPECT_EQ(leftover_replay(&stack_marker, conn), 0);
    mysql_close(conn);
    EXPECT_EQ(value("SELECT GROUP_CONCAT(CONCAT(key_name, '=', key_value)) FROM config_values "
                    "WHERE profile_id = 7002"),
              "4=kept");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(aside().empty());
}

TEST(LeftoverForm, ReadBackAsWritten) {
    T_leftover lo;
    lo.regs.push_back({7, 5, 0, 0, "ABCD", std::string(32, 'a'), "", {0, ""}});
    lo.regs.push_back({8, 1, 3, 2147483647, "ABCE", "t", "c", {1, "m i\td%"}});
    lo.vals.push_back({7, 0, 3, {1, "a b\nc%d\x01\x7f\xff"}});
    // A pair of a flag and a text: {0, ""} is no value, {1, ""} is an empty text. The form has to
    // keep them apart, which the two checks of has below confirm.
    lo.vals.push_back({7, 1, 9, {0, ""}});
    lo.vals.push_back({8, 0, 4, {1, ""}});
    // 2^64 - 1, the largest unsigned 64-bit number, which a signed conversion on the way would
    // spoil. The interface counters further down carry the same number.
    lo.vals.push_back({8, LO_STAT, 3, {1, "18446744073709551615"}});
    lo.ifaces.push_back({7,
                         0,
                         {1, "wwan 0"},
                         {0, ""},
                         {1, ""},
                         {1, "::1"},
                         24,
                         64,
                         1,
                         0,
                         {0, 18446744073709551615ull, 2, 3, 4, 5, 6}});
    lo.umods.push_back({7, 3, 1});
    lo.umods.push_back({8, 4, 0});
    lo.sims.push_back({"8942", 7, 1700000000});
    lo.profs.push_back({12, {{3, "x y"}, {4, ""}}});
    // A profile without values has to come back as well, although no value record follows it.
    lo.profs.push_back({13, {}});
    std::string text = leftover_render(lo, "2.0.2.0");
    // The machine id of the second device holds a tab, so its absence here shows that control
    // characters are escaped and not written raw.
    EXPECT_EQ(text.find('\t'), std::string::npos);
    T_leftover back;
    ASSERT_EQ(leftover_parse(text.data(), text.size(), "2.0.2.0", &back), 0);
    // Rendering the parsed records again compares all rendered fields at once. A field that the
    // renderer left out would go unnoticed this way, so the checks below look at single fields
    // directly.
    EXPECT_EQ(leftover_render(back, "2.0.2.0"), text);
    ASSERT_EQ(back.vals.size(), 4u);
    ASSERT_EQ(back.ifaces.size(), 1u);
    ASSERT_EQ(back.umods.size(), 2u);
    EXPECT_EQ(back.umods[1].add, 0);
    EXPECT_EQ(back.ifaces[0].stats[1], 18446744073709551615ull);
    EXPECT_EQ(back.ifaces[0].label.s, "wwan 0");
    EXPECT_EQ(back.vals[0].value.s, "a b\nc%d\x01\x7f\xff");
    EXPECT_EQ(back.vals[1].value.has, 0);
    EXPECT_EQ(back.vals[2].value.has, 1);
    EXPECT_EQ(back.regs[1].machine_id.s, "m i\td%");
    EXPECT_EQ(back.regs[1].config_profile, 2147483647);
    // One byte short, only the last newline is missing, and that already has to be refused. The
    // structure still held four values from the parse before, so the empty list shows that a
    // failed parse leaves no records a caller could write by mistake.
    EXPECT_EQ(leftover_parse(text.data(), text.size() - 1, "2.0.2.0", &back), -2);
    EXPECT_TRUE(back.vals.empty());
}

} // namespace
