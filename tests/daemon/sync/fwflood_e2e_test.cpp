/* fwflood_e2e_test.cpp -- the real tavikwd against a device whose push
 * carries 22,000 firmware lines: the push is answered promptly, the first
 * line's version is the only one kept, and another device pushing meanwhile
 * is answered promptly with its own version untouched. */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "agentsim.h"
#include "ids.h"
#include "agentdaemon.h"
#include "testdb.h"

namespace {

using agentsim::Agent;
using agentsim::Answer;
using agentsim::Field;
using Clock = std::chrono::steady_clock;

constexpr int FLOOD = 22000;

/* The data file with FLOOD firmware lines after the first, each a new
 * version, and the counts of its STAT section and SYS subsection raised. */
std::string flooded(const std::string& file) {
    std::string extra;
    for (int i = 0; i < FLOOD; i++)
        extra += "Firmware Version: 3." + std::to_string(i / 1000) + "." +
                 std::to_string(i % 1000) + "\n";
    std::string out = file;
    size_t fw = out.find("Firmware Version: ");
    out.insert(out.find('\n', fw) + 1, extra);
    auto raise = [&out](const std::string& head) {
        size_t at = out.find(head);
        size_t end = out.find(' ', at + head.size());
        int n = std::stoi(out.substr(at + head.size(), end - at - head.size()));
        out.replace(at + head.size(), end - at - head.size(), std::to_string(n + FLOOD));
    };
    raise("<<< STAT|");
    raise("<<- SYS|");
    return out;
}

long ms_since(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(FirmwareFlood, OneVersionPerPushOthersUnaffected) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    daemon_db_reset(db);
    RunDaemon d;
    agentsim::Config cfg;
    start_for_agents(d, cfg);
    cfg.timeout_ms = 60000;

    Agent hostile(cfg, "ztveka", "e2e-fwflood-1"), other(cfg, "ztveka", "e2e-fwflood-2");
    ASSERT_TRUE(hostile.register_device());
    ASSERT_TRUE(other.register_device());
    ASSERT_TRUE(hostile.push().ok());
    ASSERT_TRUE(other.push().ok());
    const std::string osver = "SELECT IFNULL(v.description, '-') FROM devices d LEFT JOIN "
                              "device_os_versions v ON v.id = d.os_ver WHERE d.id_device = ";
    const std::string h = std::to_string(agent_num(hostile)), o = std::to_string(agent_num(other));
    ASSERT_EQ(testdb_wait_value(db, osver + h, "2.1.7", 20), "2.1.7");

    /* The flood: its first line names the device's new firmware. */
    hostile.firmware = "2.1.8";
    std::vector<Field> fields = hostile.next_push();
    for (Field& f : fields)
        if (f.name == "filedata")
            f.content = flooded(f.content);
    auto t0 = Clock::now();
    auto flood = std::async(std::launch::async, [&] { return hostile.push_fields(fields); });
    /* Another device's pushes meanwhile, until the flood is answered. */
    long slowest = 0;
    int pushes = 0;
    for (; pushes < 5 || flood.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         pushes++) {
        auto t1 = Clock::now();
        EXPECT_TRUE(other.push().ok());
        slowest = std::max(slowest, ms_since(t1));
        ASSERT_LT(ms_since(t0), 120000);
    }
    Answer a = flood.get();
    long flood_ms = ms_since(t0);
    EXPECT_TRUE(a.ok()) << a.status << " " << a.body;
    EXPECT_LT(flood_ms, 5000);
    EXPECT_LT(slowest, 2000);
    printf("flood push %ld ms; %d other pushes meanwhile, the slowest %ld ms\n", flood_ms, pushes,
           slowest);

    EXPECT_EQ(testdb_wait_value(db, osver + h, "2.1.8", 20), "2.1.8");
    EXPECT_EQ(testdb_value(db, "SELECT GROUP_CONCAT(description ORDER BY id) FROM "
                               "device_os_versions"),
              "2.1.7,2.1.8");
    EXPECT_EQ(testdb_value(db, osver + o), "2.1.7");
    EXPECT_NE(d.log().find("More than one firmware line in one push, only the first is taken."),
              std::string::npos);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
    mysql_close(db);
}

} // namespace
