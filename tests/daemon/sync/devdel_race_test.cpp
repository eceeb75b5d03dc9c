/* devdel_race_test.cpp -- a clone pushing values under its update lock, as
 * an agent's data push does, while the device whose automatic profile
 * governs it is deleted: the deletion detaches the clone under the same
 * lock, and every push lands. */
#include <atomic>
#include <cstdio>
#include <thread>

#include "devdel.h"
#include "loadfixture.h"
#include "syncstatus.h"
#include "valstore.h"

namespace {

TEST_F(Load, ClonePushesWhileItsGoverningDeviceIsDeleted) {
    for (int id = 61; id <= 63; id++)
        device(id);
    ASSERT_EQ(full(), 0);
    int created = 0;
    T_profile* ap = conf_profile_getcreate(&created, 0, 61, nullptr, 0, 0, 0, 0);
    ASSERT_NE(ap, nullptr);
    conf_profile_set_dbid(ap, 961);
    testdb_exec(db, "INSERT INTO config_profiles (id, automatic) VALUES (961, 61)");
    testdb_exec(db, "UPDATE devices SET config_profile = 961 WHERE id_device IN (62, 63)");
    for (T_devid c : {62, 63}) {
        lock_deviceupd(c, LCK_NOLOCKER, 0);
        d_devices[c].profile_dbid = 961;
        conf_profile_add_consumer(961, c);
        unlock_deviceupd(c);
    }

    std::atomic<bool> deleted{false};
    std::atomic<int> pushes{0};
    char last[32] = "";
    std::thread clone([&] {
        char name[32];
        /* Pushes go on for a while after the deletion, too. */
        for (int i = 0, after = 0; after < 20; i++) {
            if (deleted.load())
                after++;
            snprintf(name, sizeof name, "clone-%d", i);
            T_linked_data in{};
            in.key = KEY_HOSTNAME;
            in.value.type = TVT_STR;
            in.value.flags = VFLAG_STATIC;
            in.value.str = name;
            lock_deviceupd(62, LCK_NOLOCKER, 0);
            if (internal_store(62, &in, 1, US_DEVICE, nullptr, 0) == 1)
                snprintf(last, sizeof last, "%s", name);
            /* What the push handler does next: the configuration check
             * against the governing profile, and the verdict. */
            int c = conf_profile_check_device(62);
            sync_status_process(62, SA_DEVUPD, SD_SYNC, "push", ET_DATA);
            if (c == SD_SYNC || c == SD_NOSYNC)
                sync_status_process(62, SA_DEVCFG, (T_sync_data)c, "push", ET_RCFG);
            unlock_deviceupd(62);
            pushes++;
        }
    });
    while (pushes.load() < 5)
        std::this_thread::yield();
    EXPECT_EQ(device_deletion(61, 0), 0);
    deleted = true;
    clone.join();

    EXPECT_EQ(device_flags(61).load(), DELETED);
    lock_deviceupd(62, LCK_NOLOCKER, 0);
    EXPECT_EQ(d_devices[62].profile_dbid, 0);
    EXPECT_STREQ(d_devices[62].hostname, last);
    EXPECT_TRUE(device_flags(62).load() & POS_USED);
    unlock_deviceupd(62);
    EXPECT_EQ(d_devices[63].profile_dbid, 0);
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM devices WHERE config_profile = 961"), "0");
}

} // namespace
