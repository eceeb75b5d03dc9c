/* alertrace_test.cpp -- alert evaluation passes and dashboards while
 * simulated agents push values through the real listeners: the evaluation
 * reads custom texts, numbers and reals that every push frees and replaces,
 * the dashboard reads contact times and sync states; run under
 * ThreadSanitizer too. */
#include <gtest/gtest.h>
#include <json.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../monitor/alertfix.h"
#include "agentsim.h"
#include "agentsuite.h"
#include "dashboard.h"
#include "datafile.h"

// Runs alert evaluation on the main thread while four simulated agents push through the real
// listeners and a further thread keeps fetching the dashboard. The agents register and push once
// before any thread starts, so that the alerts have devices and values to work on. Atomic counters
// and a stop flag are what the threads use to tell each other how far they are. Once the pushing
// is over, a last evaluation on quiet data checks the exact result.
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

using namespace alertfix;

TEST(AlertRace, EvaluationAndDashboardWhilePushing) {
    agent_suite_up("alertrace_test");
    datafile_names_init();
    agentsim::Config cfg;
    cfg.port = listen_port;
    cfg.server_id = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SERVID);

    const int agents = 4;
    std::vector<agentsim::Agent> fleet;
    fleet.reserve(agents);
    std::vector<T_devid> devs;
    for (int i = 0; i < agents; i++) {
        fleet.emplace_back(cfg, "ztveka", "race-" + std::to_string(i));
        ASSERT_TRUE(fleet.back().register_device());
        ASSERT_TRUE(fleet.back().push().ok());
        int valid;
        devs.push_back((T_devid)didstr_tonum(fleet.back().devid.c_str(), &valid));
    }
    group(1, devs);
    std::vector<int> list = {
        alert(AT_DEVS_IN_G, (T_AL_SPECS)SPEC_CTXT1, OP_NE, 0, 0, "push-0", 0, 1, 1),
        alert(AT_DEVS_IN_G, SPEC_CNUM1, OP_GT, 1, 0, nullptr, 0, 1, 2),
        alert(AT_DEVS_IN_G, SPEC_CFLO1, OP_II, 0, 1e9, nullptr, 0, 1, 0),
        alert(AT_DEVS_IN_G, SPEC_ASIM, OP_EQ, 0, 0, "x", 0, 1, 1),
        alert(AT_DEVICE, SPEC_FWVER, OP_GE, 1, 0, nullptr, devs[0]),
        alert(AT_DEVICE, SPEC_CTXT1, OP_EQ, 0, 0, "push-3", devs[1]),
    };

    std::atomic<bool> done{false};
    std::atomic<int> pushed{0}, failed{0};
    std::vector<std::thread> pushers;
    // The index is captured by copy because the loop goes on changing it. Each thread then uses
    // only its own agent.
    for (int i = 0; i < agents; i++)
        pushers.emplace_back([&, i] {
            for (int n = 0; n < 25; n++)
                (fleet[i].push().ok() ? pushed : failed)++;
        });
    std::atomic<int> dashboards{0};
    // Both answers belong to the caller and are freed in each round; parsing shows that a
    // dashboard built in the middle of a push is still whole JSON.
    std::thread reader([&] {
        while (!done.load()) {
            char* d = get_dashboard();
            json_object* doc = json_tokener_parse(d);
            EXPECT_NE(doc, nullptr);
            json_object_put(doc);
            quvlib_free(d, nullptr);
            quvlib_free(get_triggered_devices_json(alerts[list[0]].dbid, 0), nullptr);
            dashboards++;
        }
    });
    int passes = 0;
    // Failed pushes count too, so the loop ends at 4 * 25 = 100 attempts even when some fail; the
    // failures are reported after the joins.
    while (pushed.load() + failed.load() < agents * 25) {
        for (int a : list)
            EXPECT_EQ(evaluate(nullptr, a), 0);
        passes++;
    }
    // The reader loops until this flag is set, so joining it first would hang.
    done.store(true);
    reader.join();
    for (std::thread& t : pushers)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(passes, 1);
    EXPECT_GT(dashboards.load(), 1);
    /* Quiet again: every device is decided, the changing text matches everyone. */
    ASSERT_EQ(evaluate(nullptr, list[0]), 0);
    EXPECT_EQ(alerts[list[0]].triggered_devices->size(), (size_t)agents);
    agent_suite_down();
}

} // namespace
