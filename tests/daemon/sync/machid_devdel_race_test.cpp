/* machid_devdel_race_test.cpp -- a device pushing a new machine id at every
 * push, under its update lock as the data push holds it, while the device
 * is deleted: the deletion holds newdevice_lock while it waits for that
 * lock, so the push must not wait for newdevice_lock. Both end, and the
 * machine-id index names the device under no id afterwards. */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../ingest/dftest.h"
#include "convtable.h"
#include "devdel.h"
#include "loadfixture.h"

namespace {

constexpr T_devid DEV = 71;

TEST_F(Load, MachineIdChangeWhileTheDeviceIsDeleted) {
    load_datafile_config();
    device(DEV);
    ASSERT_EQ(full(), 0);
    ASSERT_EQ(machid_devid_map.at("m71"), DEV);

    std::atomic<bool> deleted{false};
    std::atomic<int> pushes{0};
    std::thread agent([&] {
        for (int i = 0, after = 0; after < 20; i++) {
            if (deleted.load())
                after++;
            std::string text = "<<< VARS|1 >>>\ng_machid=m71-" + std::to_string(i) + "\n";
            Parsed p(text);
            lock_deviceupd(DEV, LCK_NOLOCKER, 0);
            /* The push checks the device under its lock. */
            if (device_flags(DEV).load() & POS_USED)
                match_device_data((const char**)p.lines, p.store, p.stored, DEV, DEVT_LINUX, -1);
            unlock_deviceupd(DEV);
            pushes++;
        }
    });
    while (pushes.load() < 5)
        std::this_thread::yield();
    std::atomic<int> result{1};
    std::thread deletion([&] { result = device_deletion(DEV, 0); });
    for (int waited = 0; result.load() == 1 && waited < 3000; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (result.load() == 1) {
        ADD_FAILURE() << "the deletion did not end within 30 s";
        std::_Exit(1);
    }
    deleted = true;
    deletion.join();
    agent.join();

    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(device_flags(DEV).load(), DELETED);
    EXPECT_TRUE(with("Machine ID not present in map when deleting device").empty());
    pthread_mutex_lock(&newdevice_lock);
    for (const auto& [id, dev] : machid_devid_map)
        EXPECT_NE(dev, DEV) << id;
    pthread_mutex_unlock(&newdevice_lock);
}

} // namespace
