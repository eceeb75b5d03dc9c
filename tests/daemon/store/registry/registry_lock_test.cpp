/* registry_lock_test.cpp -- the update lock between threads: roles, try-locks,
 * waiting, and flag words that survive concurrent setters. Also run under
 * ThreadSanitizer. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "registry.h"

namespace {

class DeviceLock : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_device_locks();
    }
};

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST_F(DeviceLock, SecondRoleCannotTakeAHeldLock) {
    const T_devid d = 100;
    ASSERT_EQ(lock_deviceupd(d, LCK_SYNCER_FROMDB, 0), 0);
    int rc_try_todb = 1, rc_try_plain = 1;
    std::thread other([&] {
        rc_try_todb = lock_deviceupd(d, LCK_SYNCER_TODB, 1);
        rc_try_plain = lock_deviceupd(d, LCK_NOLOCKER, 1);
    });
    other.join();
    EXPECT_EQ(rc_try_todb, QRV_ELOCKED);
    EXPECT_EQ(rc_try_plain, QRV_ELOCKED);
    EXPECT_EQ(std::atomic_ref<T_locker>(d_devices[d].locker).load(), LCK_SYNCER_FROMDB)
        << "a refused try leaves the holder's role";
    unlock_deviceupd(d);
}

TEST_F(DeviceLock, WaitingRoleGetsItWhenReleased) {
    const T_devid d = 101;
    ASSERT_EQ(lock_deviceupd(d, LCK_SYNCER_FROMDB, 0), 0);
    std::atomic<int> acquired{0};
    T_locker seen = LCK_NOLOCKER;
    std::thread waiter([&] {
        EXPECT_EQ(lock_deviceupd(d, LCK_SYNCER_TODB, 0), 0);
        acquired = 1;
        seen = std::atomic_ref<T_locker>(d_devices[d].locker).load();
        unlock_deviceupd(d);
    });
    sleep_ms(50);
    EXPECT_EQ(acquired.load(), 0) << "the waiter must not get a held lock";
    unlock_deviceupd(d);
    waiter.join();
    EXPECT_EQ(acquired.load(), 1);
    EXPECT_EQ(seen, LCK_SYNCER_TODB) << "the releaser cleared its role before the handover";
    EXPECT_EQ(std::atomic_ref<T_locker>(d_devices[d].locker).load(), LCK_NOLOCKER);
}

/* The syncer pattern: one thread keeps many devices with its role; the other
 * skips exactly those. */
TEST_F(DeviceLock, WriteBackSkipsDevicesTheReloadHolds) {
    std::vector<T_devid> held;
    for (T_devid d = 200; d < 300; d += 2)
        held.push_back(d);
    for (T_devid d : held)
        ASSERT_EQ(lock_deviceupd(d, LCK_SYNCER_FROMDB, 0), 0);
    for (T_devid d : held) /* touched again in the same cycle */
        ASSERT_EQ(lock_deviceupd(d, LCK_SYNCER_FROMDB, 0), 0);
    int busy = 0, taken = 0;
    std::thread todb([&] {
        for (T_devid d = 200; d < 300; d++) {
            int rc = lock_deviceupd(d, LCK_SYNCER_TODB, 1);
            if (rc == QRV_ELOCKED) {
                busy++;
                EXPECT_EQ(d % 2, 0) << d;
            } else if (rc == 0) {
                taken++;
            }
        }
        for (T_devid d = 201; d < 300; d += 2)
            unlock_deviceupd(d);
    });
    todb.join();
    EXPECT_EQ(busy, 50);
    EXPECT_EQ(taken, 50);
    for (T_devid d : held)
        unlock_deviceupd(d);
}

/* Every setter holds the device's lock, as the rule demands; no bit of one
 * setter may be lost to another's read-modify-write. */
TEST_F(DeviceLock, FlagsSurviveConcurrentSetters) {
    const T_devid d = 400;
    const uint16_t base = POS_USED | REG_IN_DB;
    const uint16_t bits[] = {DATA_PRESENT, STAT_UPDATES, MEM_DIRTY, CFG_EXPORT,
                             WEBTUNNEL,    1024,         2048,      4096};
    a_devices[d].flags = base;
    std::atomic<int> lost{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> setters;
    for (uint16_t bit : bits) {
        setters.emplace_back([&, bit] {
            for (int i = 0; i < 2000; i++) {
                lock_deviceupd(d, LCK_NOLOCKER, 0);
                deviceflag_add(d, bit);
                if (!(a_devices[d].flags & bit))
                    lost++;
                deviceflag_sub(d, bit);
                unlock_deviceupd(d);
            }
            lock_deviceupd(d, LCK_NOLOCKER, 0);
            deviceflag_add(d, bit);
            unlock_deviceupd(d);
        });
    }
    /* A reader of single flags without the lock, as the statistics thread is. */
    std::thread reader([&] {
        while (!done)
            if (!(std::atomic_ref<uint16_t>(a_devices[d].flags).load() & POS_USED))
                lost++;
    });
    for (std::thread& t : setters)
        t.join();
    done = true;
    reader.join();
    EXPECT_EQ(lost.load(), 0);
    uint16_t all = base;
    for (uint16_t bit : bits)
        all |= bit;
    EXPECT_EQ(a_devices[d].flags, all);
}

/* The sync-status machine raises export marks under the lock as well; a
 * reader of single flags without the lock must never race its changes. */
TEST_F(DeviceLock, SyncStatusMarksDoNotRaceLockFreeReaders) {
    const T_devid d = 402;
    a_devices[d].flags = POS_USED | REG_IN_DB;
    std::atomic<int> lost{0};
    std::atomic<bool> done{false};
    std::thread machine([&] {
        for (int i = 0; i < 2000; i++) {
            lock_deviceupd(d, LCK_NOLOCKER, 0);
            d_devices[d].sync_status = SS_SYNC;
            d_devices[d].oosi = 0;
            if (sync_status_process(d, SA_DBUPD, SD_NOSYNC, "test", ET_DATA | ET_RCFG) != SS_TBS)
                lost++;
            if ((a_devices[d].flags & (DATA_PRESENT | CFG_EXPORT)) != (DATA_PRESENT | CFG_EXPORT))
                lost++;
            deviceflag_sub(d, DATA_PRESENT | CFG_EXPORT);
            unlock_deviceupd(d);
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done)
            if (!(std::atomic_ref<uint16_t>(a_devices[d].flags).load() & POS_USED))
                lost++;
    });
    machine.join();
    reader.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(a_devices[d].flags, POS_USED | REG_IN_DB);
}

/* Counters of different keys share one word; updates under the lock keep them apart. */
TEST_F(DeviceLock, FailCountersSurviveConcurrentUpdates) {
    const T_devid d = 401;
    std::vector<std::thread> threads;
    for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++) {
        threads.emplace_back([d, k] {
            for (int i = 0; i < 200; i++) {
                lock_deviceupd(d, LCK_NOLOCKER, 0);
                set_failcounter((T_key_uids)k, d, 0);
                inc_failcounter((T_key_uids)k, d);
                unlock_deviceupd(d);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++)
        EXPECT_EQ(get_failcounter((T_key_uids)k, d), 1) << "key " << k;
}
