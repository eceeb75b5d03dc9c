/* badrow_e2e_test.cpp -- the real tavikwd with the private MariaDB and a
 * fleet of 1,000 agents over loopback, one of which pushes bytes that are
 * not UTF-8 in its host name, a custom text and an interface name: all
 * three are stored with U+FFFD, no row is refused (nor logged at each
 * write), and every other device's values reach MariaDB within two write
 * cycles; the stop takes no longer than usual. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentsim.h"
#include "ids.h"
#include "agentdaemon.h"
#include "testdb.h"

namespace {

using agentsim::Agent;
using Clock = std::chrono::steady_clock;

const int fleet_size = 1000, offender = 500;
const int write_cycle_s = 4; /* the write-back's idle wait between cycles */

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < log.size();) {
        size_t nl = log.find('\n', at);
        std::string line = log.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? log.size() : nl + 1;
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

/* Runs f(i) for i in [0, n) on a few threads. */
template <class F> void on_threads(int n, F f) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            for (int i = t; i < n; i += 8)
                f(i);
        });
    for (auto& t : ts)
        t.join();
}

TEST(BadRow, OneOffenderNeverHoldsBackTheFleet) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    daemon_db_reset(db);
    RunDaemon d;
    agentsim::Config cfg;
    start_for_agents(d, cfg);

    std::vector<std::unique_ptr<Agent>> fleet;
    for (int i = 0; i < fleet_size; i++) {
        fleet.push_back(std::make_unique<Agent>(cfg, "ztveka", "badrow-" + std::to_string(i)));
        fleet.back()->hostname = "host-" + std::to_string(i);
    }
    std::atomic<int> failed{0};
    on_threads(fleet_size, [&](int i) { failed += !fleet[i]->register_device(); });
    ASSERT_EQ(failed.load(), 0);
    ASSERT_EQ(testdb_wait_value(db, "SELECT COUNT(*) FROM devices", std::to_string(fleet_size), 60),
              std::to_string(fleet_size));

    Agent& bad = *fleet[offender];
    bad.hostname = "bad\xc3\x28host";
    on_threads(fleet_size, [&](int i) {
        Agent& a = *fleet[i];
        if (i != offender) {
            failed += !a.push().ok();
            return;
        }
        std::vector<agentsim::Field> f = a.next_push();
        for (agentsim::Field& x : f)
            if (x.name == "filedata")
                x.content = replace_all(
                    replace_all(x.content, "custom_txt1=push-1", "custom_txt1=\xff\xfe"), "eth0/",
                    "eth\xff/");
        failed += !a.push_fields(f).ok();
    });
    ASSERT_EQ(failed.load(), 0);
    const auto pushed = Clock::now();

    int valid = 0;
    const std::string dev = std::to_string(didstr_tonum(bad.devid.c_str(), &valid));
    const std::string others =
        "SELECT (SELECT COUNT(*) FROM devices d JOIN device_custom_fields c USING (id_device) "
        "WHERE d.hostname LIKE 'host-%' AND c.txt1 = 'push-1') + (SELECT COUNT(*) FROM "
        "device_netdevs WHERE label = 'eth0' AND ipaddr = '192.168.1.1')";
    const std::string want = std::to_string(2 * (fleet_size - 1));
    /* Waited for longer than the bound, so that a miss shows how far off it is. */
    EXPECT_EQ(testdb_wait_value(db, others, want, 6 * write_cycle_s), want);
    const double took = std::chrono::duration<double>(Clock::now() - pushed).count();
    printf("every other device's values in MariaDB %.1f s after the last push (bound %d s)\n", took,
           2 * write_cycle_s + 2);
    EXPECT_LE(took, 2 * write_cycle_s + 2);

    /* The offender's texts with U+FFFD; nothing refused, so nothing logged. */
    EXPECT_EQ(testdb_value(db, "SELECT HEX(hostname) FROM devices WHERE id_device = " + dev),
              "626164EFBFBD28686F7374");
    EXPECT_EQ(
        testdb_value(db, "SELECT HEX(txt1) FROM device_custom_fields WHERE id_device = " + dev),
        "EFBFBDEFBFBD");
    EXPECT_EQ(testdb_value(db, "SELECT HEX(GROUP_CONCAT(label ORDER BY label)) FROM "
                               "device_netdevs WHERE id_device = " +
                                   dev),
              "657468EFBFBD2C7777616E30"); /* eth\ufffd,wwan0 */
    std::this_thread::sleep_for(std::chrono::seconds(2 * write_cycle_s));
    EXPECT_EQ(lines_with(d.log(), "Row refused by the server").size(), 0u) << d.log();

    const auto stop = Clock::now();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop).count(), 10);
    mysql_close(db);
}

} // namespace
