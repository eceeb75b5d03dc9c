/* config_lock_test.cpp -- user option updates from several threads at once,
 * as the user-option webservice makes them, while others read the options
 * and user.ini: every reader sees a whole value and a whole file. */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config_test_util.h"
#include "testutil.h"

namespace {

using ConfigLock = ConfigStore;

// Failures are only counted while the threads run and judged after they are joined. Each writer
// sets one fixed number, 100 to 400, so anything outside the two sets below must come from a torn
// read or write.
TEST_F(ConfigLock, UpdatesAndWritesNeverInterleave) {
    TempDir d;
    char saved[QUV_PATH_LEN];
    memcpy(saved, g_quvpath, sizeof(saved));
    snprintf(g_quvpath, sizeof(g_quvpath), "%s", d.path.c_str());
    const std::string path = d.path + "/user.ini";
    ASSERT_EQ(write_user_config(), 0);

    // 260 is what readers get until the first update; the others are 100 * (w + 1) for w = 0 to 3.
    const std::set<std::string> whole_values = {"260", "100", "200", "300", "400"};
    std::set<std::string> whole_files = {""};
    for (int v : {100, 200, 300, 400})
        whole_files.insert("DEVICE_INTERVAL_DEFAULT=" + std::to_string(v) + "\n");

    std::atomic<int> bad_values{0}, bad_files{0}, failed_writes{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++) {
        writers.emplace_back([&, w] {
            T_var_value v = {TVT_NUM, {100 * (w + 1)}, 0};
            for (int i = 0; i < 200; i++) {
                // Another writer may change the value between this call and the next, so the file
                // can hold that writer's number. Checks therefore ask for one of the whole values,
                // not for the writer's own.
                process_cfg_keyval(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT", &v, nullptr);
                if (write_user_config() != 0)
                    failed_writes++;
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            int a = get_config_int(QOPT_DEVDATA_DEFINTERVAL, QD_MAX, -1);
            if (a != 260 && a != 100 && a != 200 && a != 300 && a != 400)
                bad_values++;
            T_var_value v = {};
            char text[QUVEXOPT_STR_LEN + 1];
            if (get_config_value(QOPT_DEVDATA_DEFINTERVAL, &v, QD_MAX) != 0 || v.type != TVT_NUM ||
                get_config_string(QOPT_DEVDATA_DEFINTERVAL, QD_MAX, text, 0) != 0 ||
                !whole_values.count(text) || !whole_values.count(std::to_string(v.num)))
                bad_values++;
            if (!whole_files.count(read_file(path)))
                bad_files++;
            // Built only to run against the updates; its content is not checked.
            char* doc = get_user_config(QOPT_DEVDATA_DEFINTERVAL, 0, 0, nullptr);
            quvlib_free(doc, nullptr);
        }
    });
    for (auto& t : writers)
        t.join();
    // Set after the writers end, so the reader overlaps all their work, and before its join, which
    // would otherwise never return.
    done = true;
    reader.join();
    memcpy(g_quvpath, saved, sizeof(saved));

    EXPECT_EQ(bad_values, 0);
    EXPECT_EQ(bad_files, 0);
    EXPECT_EQ(failed_writes, 0);
    EXPECT_TRUE(whole_files.count(read_file(path)));
}

} // namespace
