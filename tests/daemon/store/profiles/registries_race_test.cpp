/* registries_race_test.cpp -- the small registries used from several threads
 * at once: appends that move the arrays, and profile values read without a
 * lock while profiles are created and edited. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentver.h"
#include "aprof.h"
#include "devices.h"
#include "simpletables.h"
#include "usermods.h"

TEST(RegistriesRace, AppendsFromSeveralThreads) {
    constexpr int threads = 4, rounds = 300;
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t, &wrong] {
            for (int i = 0; i < rounds; i++) {
                std::string name = "m" + std::to_string((i * 7 + t) % 60);
                std::string version = "v" + std::to_string(i % 3);
                int idx = umod_getcreate(name.c_str(), version.c_str(), 0, 1, 0, 0, 1, 0, 0);
                simpletable_lock(DT_UMS); /* the array may move under an unlocked reader */
                if (idx < 0 || name != user_modules[idx].name ||
                    version != user_modules[idx].version)
                    wrong++;
                simpletable_unlock(DT_UMS);
                int av = agent_version_getcreate(DEVT_TELTO, 1, i % 20, t % 2, 0, US_DEVICE, 0);
                simpletable_lock(DT_AGENT_VERSIONS);
                if (av < 0 || agent_versions[av].version[1] != i % 20)
                    wrong++;
                simpletable_unlock(DT_AGENT_VERSIONS);
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(simpletable_elems(DT_UMS), 60 * 3) << "every module once";
    EXPECT_EQ(agent_versions_elems, 20 * 2) << "every version once";
    std::set<std::pair<std::string, std::string>> seen;
    for (int i = 0; i < simpletable_elems(DT_UMS); i++)
        seen.emplace(user_modules[i].name, user_modules[i].version);
    EXPECT_EQ(seen.size(), 180u);
}

TEST(RegistriesRace, ProfileValuesReadWithoutALock) {
    memset(agent_profiles, 0, sizeof agent_profiles);
    agent_profiles_maxindex = 0;
    ASSERT_EQ(aprof_create(1, "Default", 10, 260, 10, 60, 30, 5, 5, 1, 0), 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([r, &done, &wrong] {
            T_devid dev = (T_devid)(100 + r);
            while (!done.load()) {
                /* Every slot holds 260 or 600 as its interval, whatever it is doing. */
                int v = get_apval(dev, APR_INT_REG);
                if (v != 260 && v != 600)
                    wrong++;
                if (get_agent_profile_index(1) != 0)
                    wrong++;
            }
        });
    /* The writer: new slots that devices point to at once, and edits of the default. */
    for (int i = 1; i < 200; i++) {
        int slot = aprof_create(i + 1, "p", 10, 600, 10, 60, 30, 5, 5, 0, 0);
        ASSERT_EQ(slot, i);
        for (int r = 0; r < 3; r++)
            std::atomic_ref<int32_t>(d_devices[100 + r].aprof_idx).store(slot);
        simpletable_lock(DT_APROF);
        aprof_word(agent_profiles[0].numeric_elems[APR_INT_REG]).store(i % 2 ? 600 : 260);
        simpletable_unlock(DT_APROF);
    }
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}
