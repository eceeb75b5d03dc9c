/* notify_duties_test.cpp -- alert notifiers under the real main-loop cycle:
 * stuck notifiers never hold the cycle up, at most a few run at once, a
 * raised alert whose notifier still runs gets no second one, a stuck one is
 * cut off at the limit, and only an exit 0 counts as sent. */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../monitor/alertfix.h"
#include "alerts.h"
#include "lifecycle.h"
#include "testdb.h"
#include "testutil.h"

namespace {

using namespace alertfix;
using Clock = std::chrono::steady_clock;

time_t fake_now = 1800000000;
time_t fake_clock() {
    return fake_now;
}

class NotifyDuties : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TAVIKPATH", TAVIK_FIXTURE_CONF, 1);
        ASSERT_EQ(quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300), 0);
    }
    TempDir dir;
    std::string record = dir.path + "/notified";
    MYSQL* db = nullptr;
    time_t (*time_fn)() = nullptr;
    int first = 0; /* index of the first alert of this test */
    static constexpr int ALERTS = NOTIFY_RUNNING_MAX + 1;

    void SetUp() override {
        stop = 0;
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        setenv("NOTIFIER_RECORD", record.c_str(), 1);
        snprintf(cfg_notifier, sizeof cfg_notifier, "%s", NOTIFIER_STANDIN);
        time_fn = alert_clock;
        alert_clock = fake_clock;
        if (!mongrp_first())
            group(1, {});
        first = alert_elems.load();
        for (int i = 0; i < ALERTS; i++) {
            device((T_devid)(300 + i))->temperature = 50;
            alert(AT_DEVICE, SPEC_TEMP, OP_GT, 10, 0, nullptr, (T_devid)(300 + i));
        }
    }
    void TearDown() override {
        notification_stop_all();
        for (int i = first; i < first + ALERTS; i++)
            alerts[i].enabled = 0;
        unsetenv("NOTIFIER_SLEEP");
        unsetenv("NOTIFIER_EXIT");
        alert_clock = time_fn;
        notify_wait_limit = NOTIFY_WAIT_LIMIT;
        if (db)
            mysql_close(db);
    }
    /* One main-loop cycle (one with no periodic duty of its own); its length. */
    Clock::duration cycle(bool evaluate) {
        if (evaluate) {
            fake_now += 16;
            alert_evaluate_now.store(1);
        }
        auto t0 = Clock::now();
        EXPECT_EQ(main_loop_duties(nullptr, db, 7, time(nullptr)), 0);
        return Clock::now() - t0;
    }
    size_t calls() {
        return split_lines(read_file(record)).size();
    }
    /* Cycles every 100 ms until no notifier runs; the longest cycle. */
    Clock::duration settle() {
        Clock::duration longest{};
        for (int n = 0; n < 600 && notifications_running() > 0; n++) {
            longest = std::max(longest, cycle(false));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(notifications_running(), 0);
        return longest;
    }
    int counted_sent() {
        int n = 0;
        for (int i = first; i < first + ALERTS; i++)
            n += alerts[i].last_notification_time != 0;
        return n;
    }
    static std::vector<std::string> split_lines(const std::string& text) {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }
};

TEST_F(NotifyDuties, StuckAndFailingNotifiers) {
    /* Every alert raised, every notifier stuck: the cycle does not wait, and
     * only NOTIFY_RUNNING_MAX of them start. */
    setenv("NOTIFIER_SLEEP", "60", 1);
    notify_wait_limit = 3;
    EXPECT_LT(cycle(true), std::chrono::seconds(1));
    EXPECT_EQ(notifications_running(), NOTIFY_RUNNING_MAX);
    EXPECT_EQ(counted_sent(), NOTIFY_RUNNING_MAX);
    for (int n = 0; n < 100 && calls() < (size_t)NOTIFY_RUNNING_MAX; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls(), (size_t)NOTIFY_RUNNING_MAX);

    /* Raised again with the day's mark reset (a new version): the running
     * notifiers are not started a second time. */
    for (int i = first; i < first + ALERTS; i++)
        alerts[i].last_notification_time = 0;
    EXPECT_LT(cycle(true), std::chrono::seconds(1));
    EXPECT_EQ(notifications_running(), NOTIFY_RUNNING_MAX);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls(), (size_t)NOTIFY_RUNNING_MAX);

    /* Cut off at the limit by the cycles, none counted as sent. */
    auto t0 = Clock::now();
    EXPECT_LT(settle(), std::chrono::seconds(1));
    EXPECT_GE(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(counted_sent(), 0);

    /* A notifier that exits 1 is not a sent notification; one that exits 0 is. */
    unsetenv("NOTIFIER_SLEEP");
    const struct {
        const char* exit;
        int sent;
    } ends[] = {{"1", 0}, {"0", NOTIFY_RUNNING_MAX}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.exit);
        setenv("NOTIFIER_EXIT", e.exit, 1);
        size_t before = calls();
        cycle(true);
        settle();
        EXPECT_EQ(calls() - before, (size_t)NOTIFY_RUNNING_MAX);
        EXPECT_EQ(counted_sent(), e.sent);
    }
    /* The alert left out while all ran gets its turn at the next raised round. */
    cycle(true);
    settle();
    EXPECT_EQ(counted_sent(), ALERTS);
}

} // namespace
