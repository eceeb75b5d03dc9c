/* confprof_race_test.cpp -- keys created while profiles are rendered,
 * rebuilt, changed and checked from other threads: appending moves the key
 * array, so every reader must go through the row lock. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "confprof.h"
#include "registry.h"

// Three threads render, rebuild and check g while this one appends 3000 keys. The closing
// expectations cover progress and the last index; the locking itself shows in the run finishing
// without a crash or a hang.
TEST(ConfProfRace, KeyCreationDuringRendersAndRecomputes) {
    init_device_locks();
    int created = 0;
    T_profile* g = conf_profile_getcreate(&created, 90001, 0, nullptr, 0, 0, 1, 0);
    conf_profile_map_add(90001, g->index);
    static char v;
    // The address of v stands for a version. v is static because d_devices still holds the pointer
    // after the test returns.
    T_ost_entry* ver = reinterpret_cast<T_ost_entry*>(&v);
    T_profile* d = conf_profile_getcreate(&created, 0, 0, ver, 0, 0, 0, 0);
    for (int i = 0; i < 50; i++) {
        int k = confkey_getcreate(("race.base" + std::to_string(i)).c_str(), 0, 0, nullptr, 0, 0);
        conf_profile_values_update(US_USER, g, k, "g" + std::to_string(i));
        // g and d disagree on each of the 50 keys: i = 4 stores g4 in one and d1 in the other.
        conf_profile_values_update(US_DEVICE, d, k, "d" + std::to_string(i % 3));
    }
    // A governing profile that was not recomputed gives no verdict, so this must come before the
    // checks start.
    conf_profile_values_recompute(g, 1, 0);
    for (T_devid dev = 3001; dev <= 3010; dev++) {
        device_flags(dev).fetch_or(POS_USED);
        d_devices[dev].fw_version = ver;
        d_devices[dev].profile_dbid = 90001;
        T_profile* a = conf_profile_getcreate(&created, 0, dev, nullptr, 0, 0, 0, 0);
        conf_profile_values_update(US_DEVICE, a, 0, "x");
        conf_profile_add_consumer(90001, dev);
    }

    std::atomic<bool> done{false};
    std::atomic<long> renders{0};
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        while (!done) {
            // One text render works on a private copy; the JSON render reads g itself while the
            // next thread changes it.
            T_map_intstr copy;
            cp_copy_values(g, 1, &copy);
            quvlib_free(dump_profile(&copy), nullptr);
            quvlib_free(dump_profile_json(g), nullptr);
            renders++;
        }
    });
    readers.emplace_back([&] {
        for (int i = 0; !done; i++) {
            // Indexes 0 to 49 exist whatever ran before, as the loop above created 50 keys.
            conf_profile_values_update(US_USER, g, i % 50, "r" + std::to_string(i));
            conf_profile_values_recompute(g, 1, 1);
        }
    });
    readers.emplace_back([&] {
        while (!done)
            conf_profile_check_consumers(g, LCK_NOLOCKER, 0, 0);
    });
    for (int i = 0; i < 3000; i++) {
        int k = confkey_getcreate(("race.new" + std::to_string(i)).c_str(), 0, 0, nullptr, 0, 0);
        ASSERT_GE(k, 0);
        // Every tenth new key also gets a value in g, so the renderers must look up names that
        // were appended a moment ago.
        if (i % 10 == 0)
            conf_profile_values_update(US_USER, g, k, "n");
    }
    /* A loaded machine may not have run the renderer yet. */
    while (renders.load() == 0)
        std::this_thread::yield();
    // The threads hold references to locals here, so they must be stopped and joined before the
    // function returns.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(renders.load(), 0);
    // With the only-get argument set nothing is created, so the last key has to be found, and at
    // the highest index.
    EXPECT_EQ(confkey_getcreate("race.new2999", 0, 0, nullptr, 1, 0),
              simpletable_elems(DT_CONF_KEYS) - 1);
}
