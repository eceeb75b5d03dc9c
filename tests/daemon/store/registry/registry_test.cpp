/* registry_test.cpp -- occupying slots, the flag word, the export fail
 * counters and the self-clearing export bits, on one thread. */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "../../../lib/logfile.h"
#include "aprof.h"
#include "registry.h"

namespace {

/* Gives a slot back as it was at start-up. */
void release_slot(T_devid d) {
    // The map entry goes first, because finding it needs the string that is freed below.
    T_device_data* r = &d_devices[d];
    if (r->machine_id) {
        auto it = machid_devid_map.find(r->machine_id);
        // Two slots may hold the same machine id while the map names only the first. Slot 8 in
        // KnownMachineIdKeepsItsDevice holds "shared", but the entry belongs to 7, so only the
        // owner may erase it.
        if (it != machid_devid_map.end() && it->second == d)
            machid_devid_map.erase(it);
    }
    quvlib_free(r->machine_id, nullptr);
    r->machine_id = nullptr;
    memset(r->dev_token, 0, sizeof(r->dev_token));
    memset(r->cert_token, 0, sizeof(r->cert_token));
    r->devupdate_failcounter = 0;
    // Clears the whole flag word, DELETED included; mark_newdevice refuses a used or deleted slot,
    // so a leftover flag would fail the next test that takes this number.
    a_devices[d] = T_device{};
    a_upflags[d] = T_update_flags{};
}

// True for exactly 32 lower-case hexadecimal digits; an empty token or one with upper-case letters
// fails.
bool is_token(const char* t) {
    if (strlen(t) != 32)
        return false;
    // The cast matters: isdigit is undefined for a negative char value other than EOF.
    for (const char* p = t; *p; p++)
        if (!isdigit((unsigned char)*p) && !(*p >= 'a' && *p <= 'f'))
            return false;
    return true;
}

class Registry : public LogFileTest {
  protected:
    // TearDown releases just these numbers, so a test that occupies another slot must add it here
    // or its state leaks into later tests.
    static constexpr T_devid devs[] = {7, 8, 9, 4660, 65534};
    void SetUp() override {
        LogFileTest::SetUp();
        init_device_locks();
        // The next contact expected in DeviceFromTheDatabase rests on this interval: 260 * 1.3 =
        // 338 seconds.
        agent_profiles[0].numeric_elems[APR_INT_REG] = 260;
    }
    void TearDown() override {
        for (T_devid d : devs)
            release_slot(d);
        LogFileTest::TearDown();
    }
};

} // namespace

TEST_F(Registry, DeviceFromTheDatabase) {
    d_devices[7].voltage = 11.5; /* anything a slot may hold is reset */
    d_devices[7].devupdate_failcounter = 0xff;
    d_devices[7].sync_status = SS_ERR;
    // The call stamps the slot with the current time, so the result is checked against a clock
    // reading on either side; an exact comparison would fail whenever the second changes in
    // between.
    time_t before = time(nullptr);
    ASSERT_EQ(mark_newdevice(7, DEVT_TELTO, US_USER, 1600000000, "mid-7"), 0);
    time_t after = time(nullptr);

    EXPECT_EQ(a_devices[7].flags, POS_USED | REG_IN_DB);
    EXPECT_EQ(a_devices[7].devtype, DEVT_TELTO);
    const T_device_data& r = d_devices[7];
    EXPECT_EQ(r.registration, 1600000000);
    EXPECT_GE(r.last_contact, before);
    EXPECT_LE(r.last_contact, after);
    EXPECT_EQ(r.prev_contact, r.last_contact);
    EXPECT_EQ(r.next_contact, r.last_contact + 338) << "1.3 times the regular interval";
    EXPECT_STREQ(r.dev_token, "");
    EXPECT_STREQ(r.cert_token, "");
    EXPECT_STREQ(r.machine_id, "mid-7");
    EXPECT_EQ(r.voltage, 0.0);
    EXPECT_EQ(r.devupdate_failcounter, 0u);
    EXPECT_EQ(r.sync_status, SS_NONE);
    ASSERT_EQ(machid_devid_map.count("mid-7"), 1u);
    EXPECT_EQ(machid_devid_map["mid-7"], 7);
}

// With US_DEVICE as source the slot gets two tokens and no REG_IN_DB, whereas the US_USER case
// above leaves both tokens empty.
TEST_F(Registry, RegistrationGetsFreshTokens) {
    ASSERT_EQ(mark_newdevice(8, DEVT_LINUX, US_DEVICE, 1700000000, "mid-8"), 0);
    ASSERT_EQ(mark_newdevice(9, DEVT_LINUX, US_DEVICE, 1700000000, "mid-9"), 0);
    EXPECT_EQ(a_devices[8].flags, POS_USED) << "not in the database yet";
    EXPECT_TRUE(is_token(d_devices[8].dev_token)) << d_devices[8].dev_token;
    EXPECT_TRUE(is_token(d_devices[8].cert_token)) << d_devices[8].cert_token;
    EXPECT_STRNE(d_devices[8].dev_token, d_devices[8].cert_token);
    EXPECT_STRNE(d_devices[8].dev_token, d_devices[9].dev_token);
}

TEST_F(Registry, UsedOrDeletedSlotIsRefusedUnchanged) {
    ASSERT_EQ(mark_newdevice(7, DEVT_LINUX, US_DEVICE, 1700000000, "first"), 0);
    // A shallow copy: the tokens are duplicated, but machine_id is the same pointer as in the
    // slot. The later comparison of machine_id therefore checks the address, and would notice a
    // string that was replaced by another.
    T_device_data saved = d_devices[7];
    uint16_t flags = a_devices[7].flags;

    EXPECT_EQ(mark_newdevice(7, DEVT_SNMP, US_USER, 5, "second"), QRV_ENOTUNIQUE);
    EXPECT_EQ(a_devices[7].flags, flags);
    EXPECT_EQ(a_devices[7].devtype, DEVT_LINUX);
    EXPECT_EQ(d_devices[7].registration, saved.registration);
    EXPECT_EQ(d_devices[7].last_contact, saved.last_contact);
    EXPECT_EQ(d_devices[7].machine_id, saved.machine_id);
    EXPECT_STREQ(d_devices[7].dev_token, saved.dev_token);
    EXPECT_EQ(machid_devid_map.count("second"), 0u);
    // The message carries the number and its id string, four base-16 digits written as letters: A
    // is 0 and P is 7, so device 7 reads AAAP.
    EXPECT_EQ(
        with("Ignoring new device from source 2 as the position is used already. [7:AAAP]").size(),
        1u);

    /* A deleted number is not handed out again while the daemon runs. */
    a_devices[8].flags = DELETED;
    // DELETED alone, without POS_USED, is enough for a refusal, and neither the slot nor the map
    // takes the new id.
    EXPECT_EQ(mark_newdevice(8, DEVT_LINUX, US_DEVICE, 1700000000, "again"), QRV_ENOTUNIQUE);
    EXPECT_EQ(a_devices[8].flags, DELETED);
    EXPECT_EQ(d_devices[8].machine_id, nullptr);
    EXPECT_EQ(machid_devid_map.count("again"), 0u);
}

TEST_F(Registry, BadArgumentsChangeNothing) {
    EXPECT_EQ(mark_newdevice(7, DEVT_LINUX, US_DEVICE, 0, nullptr), QRV_EINVAL);
    EXPECT_EQ(a_devices[7].flags, 0);
    EXPECT_EQ(mark_newdevice(0, DEVT_LINUX, US_DEVICE, 0, "zero"), QRV_EINVAL);
    // 0 and 65535 lie just outside the valid range of 1 to 65534.
    EXPECT_EQ(mark_newdevice(65535, DEVT_LINUX, US_DEVICE, 0, "max"), QRV_EINVAL);
    EXPECT_EQ(a_devices[0].flags, 0);
    EXPECT_EQ(machid_devid_map.count("zero"), 0u);
    // An empty machine id is accepted, unlike the null one above.
    EXPECT_EQ(mark_newdevice(65534, DEVT_LINUX, US_USER, 0, ""), 0) << "the last device";
}

TEST_F(Registry, KnownMachineIdKeepsItsDevice) {
    ASSERT_EQ(mark_newdevice(7, DEVT_LINUX, US_USER, 0, "shared"), 0);
    ASSERT_EQ(mark_newdevice(8, DEVT_LINUX, US_USER, 0, "shared"), 0);
    EXPECT_EQ(machid_devid_map["shared"], 7);
    EXPECT_STREQ(d_devices[8].machine_id, "shared");
}

TEST_F(Registry, FlagOperationsAreLogged) {
    quvlib_debug_area_set_level(QDA_DEVSYNC, QDL_DEBUG);
    a_devices[4660].flags = POS_USED;
    deviceflag_add(4660, MEM_DIRTY | STAT_UPDATES);
    EXPECT_EQ(a_devices[4660].flags, POS_USED | MEM_DIRTY | STAT_UPDATES);
    // CFG_EXPORT was not set, so removing it changes nothing, yet the log shows the mask as
    // requested: 16 + 256 = 272.
    deviceflag_sub(4660, STAT_UPDATES | CFG_EXPORT);
    EXPECT_EQ(a_devices[4660].flags, POS_USED | MEM_DIRTY);
    // Set replaces the whole word, so POS_USED and MEM_DIRTY disappear as well.
    deviceflag_set(4660, DELETED);
    EXPECT_EQ(a_devices[4660].flags, DELETED);
    deviceflag_oper((T_flagoper)3, 4660, POS_USED);
    EXPECT_EQ(a_devices[4660].flags, DELETED);

    EXPECT_EQ(with("Adding device flag: 48 [4660:BCDF]").size(), 1u);
    EXPECT_EQ(with("Removing device flag: 272 [4660:BCDF]").size(), 1u);
    EXPECT_EQ(with("Resetting device flag: 32768 [4660:BCDF]").size(), 1u);
    EXPECT_EQ(with("device flag: 1 ").size(), 0u) << "an unknown operation logs nothing";
}

TEST_F(Registry, FailCountersKeepToTheirKey) {
    ASSERT_EQ(set_failcounter(KEY_TIME, 9, 3), 0);
    ASSERT_EQ(set_failcounter(KEY_VOLTAGE, 9, 1), 0);
    EXPECT_EQ(set_failcounter(KEY_SERNO, 9, 2), 0);
    EXPECT_EQ(get_failcounter(KEY_SERNO, 9), 2);
    EXPECT_EQ(get_failcounter(KEY_TIME, 9), 3);
    EXPECT_EQ(get_failcounter(KEY_VOLTAGE, 9), 1);

    /* The high keys need bits beyond the first 32. */
    for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++)
        set_failcounter((T_key_uids)k, 8, (k % 3) + 1);
    // Read back only after all keys are written, so a write that spilled into another key's bits
    // would show. Neighbouring keys hold different values, since (k % 3) + 1 cycles through 1, 2
    // and 3.
    for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++)
        EXPECT_EQ(get_failcounter((T_key_uids)k, 8), (k % 3) + 1) << "key " << k;

    // A value below 1 is reported as out of range but still clears the counter, here from 2 to 0.
    EXPECT_EQ(set_failcounter(KEY_SERNO, 9, 0), QRV_ERANGE);
    EXPECT_EQ(get_failcounter(KEY_SERNO, 9), 0);
    // Raised again first, so that the zero read below can only come from the call with -5.
    set_failcounter(KEY_SERNO, 9, 2);
    EXPECT_EQ(set_failcounter(KEY_SERNO, 9, -5), QRV_ERANGE);
    EXPECT_EQ(get_failcounter(KEY_SERNO, 9), 0);
}

TEST_F(Registry, FailCounterStopsAtThree) {
    // The return value goes on to 4 once the limit is passed, while the stored counter stays at 3.
    const int expect[] = {1, 2, 3, 4, 4, 4};
    for (int e : expect)
        EXPECT_EQ(inc_failcounter(KEY_HOSTNAME, 7), e);
    EXPECT_EQ(get_failcounter(KEY_HOSTNAME, 7), 3)
        << "a refusing device must not read as a fresh one";
    EXPECT_EQ(get_failcounter(KEY_DEVTYPE, 7), 0);
    EXPECT_EQ(get_failcounter(KEY_FWVER, 7), 0);
    // Too large a value is cut to 3 and counts as success, unlike one below 1.
    EXPECT_EQ(set_failcounter(KEY_TUNNEL, 7, 9), 0);
    EXPECT_EQ(get_failcounter(KEY_TUNNEL, 7), 3);
}

TEST_F(Registry, FailCountersRefuseBadKeys) {
    const int keys[] = {KEY_NONE, KEY_MAX_MULTI, -1, 64};
    for (int k : keys) {
        EXPECT_EQ(set_failcounter((T_key_uids)k, 7, 1), QRV_EINVAL) << k;
        EXPECT_EQ(inc_failcounter((T_key_uids)k, 7), QRV_EINVAL) << k;
        EXPECT_EQ(get_failcounter((T_key_uids)k, 7), QRV_EINVAL) << k;
    }
    // The whole word is compared, so a bad key that touched any other key's bits would be noticed.
    EXPECT_EQ(d_devices[7].devupdate_failcounter, 0u);
    EXPECT_EQ(set_failcounter(KEY_TIME, 65535, 1), QRV_EINVAL);
}

TEST_F(Registry, OnlyTheClockClearsItsOwnExportBit) {
    // Key k owns bit k - 1 of the export word.
    a_upflags[7].ff_exporter = (1u << (KEY_TIME - 1)) | (1u << (KEY_HOSTNAME - 1));
    autoclear_export_key(7, KEY_HOSTNAME);
    EXPECT_EQ(a_upflags[7].ff_exporter, (1u << (KEY_TIME - 1)) | (1u << (KEY_HOSTNAME - 1)));
    autoclear_export_key(7, KEY_TIME);
    EXPECT_EQ(a_upflags[7].ff_exporter, 1u << (KEY_HOSTNAME - 1));
}

TEST_F(Registry, HolderRoleReentersAndOneUnlockReleases) {
    ASSERT_EQ(lock_deviceupd(9, LCK_SYNCER_FROMDB, 0), 0);
    EXPECT_EQ(d_devices[9].locker, LCK_SYNCER_FROMDB);
    // Taking the lock again with the same role is not counted, so the single unlock below ends all
    // three.
    EXPECT_EQ(lock_deviceupd(9, LCK_SYNCER_FROMDB, 0), 0) << "returns at once, no deadlock";
    EXPECT_EQ(lock_deviceupd(9, LCK_SYNCER_FROMDB, 1), 0);
    EXPECT_EQ(unlock_deviceupd(9), 0);
    EXPECT_EQ(d_devices[9].locker, LCK_NOLOCKER);
    // The trylock succeeds only on a free mutex, and then holds it, so it must be given back at
    // once.
    EXPECT_EQ(pthread_mutex_trylock(&d_devices[9].status_lock), 0) << "released by one unlock";
    pthread_mutex_unlock(&d_devices[9].status_lock);

    EXPECT_EQ(lock_deviceupd(65535, LCK_NOLOCKER, 0), QRV_EINVAL);
    EXPECT_EQ(unlock_deviceupd(65535), QRV_EINVAL);
}
