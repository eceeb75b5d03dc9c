/* shutdown_test.cpp -- the whole start-up and shutdown in this process, on
 * the fixture configuration with a port of its own: at the stop one device
 * is held by another thread, one was registered a moment earlier with
 * values, and a device commit is being reloaded; all of it is in the
 * database afterwards. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fromdb.h"
#include "intake.h"
#include "lifecycle.h"
#include "rundaemon.h"
#include "testdb.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

int stack_marker;

void give_serial(T_devid d) {
    quvlib_free(d_devices[d].serno, nullptr);
    d_devices[d].serno = quvlib_strdup(("SN-" + std::to_string(d)).c_str(), nullptr);
    a_upflags[d].ff_device |= 1u << (KEY_SERNO - 1);
    deviceflag_add(d, MEM_DIRTY);
}

TEST(Shutdown, LosesNothingAnswered) {
    MYSQL* admin = testdb_connect();
    ASSERT_NE(admin, nullptr);
    daemon_db_reset(admin);
    for (int id : {61, 62})
        testdb_exec(admin, "INSERT INTO devices (id_device, devid, device_token, cert_token, "
                           "machine_id, dev_type, hostname) VALUES (" +
                               std::to_string(id) + ", 'x', REPEAT('a', 32), REPEAT('b', 32), "
                               "'ms" + std::to_string(id) + "', 1, 'h')");
    RunDaemon conf; /* the configuration only */
    setenv("TAVIKPATH", conf.conf.path.c_str(), 1);
    MYSQL* db = nullptr;
    ASSERT_EQ(quvex_init(&stack_marker, nullptr, nullptr, &db), 0);
    ASSERT_TRUE(device_flags(61).load() & REG_IN_DB);

    /* 63 registered just now, with a value. */
    pthread_mutex_lock(&newdevice_lock);
    ASSERT_EQ(mark_newdevice(63, DEVT_LINUX, US_DEVICE, time(nullptr), "ms63"), 0);
    pthread_mutex_unlock(&newdevice_lock);
    lock_deviceupd(63, LCK_NOLOCKER, 0);
    give_serial(63);
    unlock_deviceupd(63);
    /* A handler holds 61 with a change it has answered for. */
    std::atomic<bool> held{false};
    std::thread holder([&held] {
        lock_deviceupd(61, LCK_NOLOCKER, 0);
        give_serial(61);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        unlock_deviceupd(61);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    /* The interface commits a change to 62, and the syncer is woken for it. */
    testdb_exec(admin, "UPDATE devices SET hostname_desired = 'from-ui', gui_version = 1 WHERE "
                       "id_device = 62");
    testdb_exec(admin, "UPDATE product_flags SET version = 1");
    signal_thread_direct(fdbs_thread, STT_WORKREADY, 0);

    stop = 1;
    quvex_shutdown(&stack_marker, db);
    holder.join();
    EXPECT_EQ(testdb_value(admin, "SELECT serno FROM devices WHERE id_device = 61"), "SN-61");
    EXPECT_EQ(testdb_value(admin, "SELECT serno FROM devices WHERE id_device = 63"), "SN-63");
    EXPECT_EQ(testdb_value(admin, "SELECT COUNT(*) FROM device_notes WHERE id_device = 63"), "1");
    ASSERT_NE(d_devices[62].des_hostname, nullptr);
    EXPECT_STREQ(d_devices[62].des_hostname, "from-ui");
    quvex_teardown(&db);
    mysql_close(admin);
}

} // namespace
