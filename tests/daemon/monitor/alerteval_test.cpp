/* alerteval_test.cpp -- alerts evaluated against the private server: a
 * group alert's sets moving through raised, cleared and raised again with
 * one event row per change, target amounts 0 and N, a member that left; a
 * device alert's description; notifications through the notifier stand-in
 * under a test clock: once a day, two arguments, a cut-off sleeper, a
 * notifier that cannot start, one that exits with a failure. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../lib/logfile.h"
#include "alertfix.h"
#include "testdb.h"

namespace {

using namespace alertfix;
typedef std::vector<T_devid> Devs;

// Seconds that fake_clock() hands out. Tests move it by hand, so a day passes without waiting, and
// SetUp puts it back to the same start for each test.
time_t fake_now = 0;
time_t fake_clock() {
    return fake_now;
}

class AlertEval : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    std::string record;
    void SetUp() override {
        LogFileTest::SetUp();
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        testdb_exec(db, "DELETE FROM log_events");
        record = dir.path + "/notified";
        // The notifier runs as a child process, so the path of its record file reaches it through
        // the environment. calls() reads the same file back.
        setenv("NOTIFIER_RECORD", record.c_str(), 1);
        unsetenv("NOTIFIER_SLEEP");
        snprintf(cfg_notifier, sizeof cfg_notifier, "%s", NOTIFIER_STANDIN);
        fake_now = 1800000000;
        // The real clock is saved before the next line replaces it; TearDown puts it back from
        // here.
        time_fn = alert_clock;
        alert_clock = fake_clock;
        quvlib_debug_area_set_level(QDA_ALERTS, QDL_DEBUG);
        if (!mongrp_first())
            group(1, {});
    }
    void TearDown() override {
        alert_clock = time_fn;
        // One test lowers this limit to a second. Restoring it here works even when that test
        // stops at a failed assertion.
        notify_wait_limit = NOTIFY_WAIT_LIMIT;
        if (db)
            mysql_close(db);
        LogFileTest::TearDown();
    }
    time_t (*time_fn)() = nullptr;

    /* EVENT_ALERT rows of the alert: their extra ids in order. */
    std::string events(int i) {
        // The empty separator joins the ids into one word: raised, cleared, raised gives "101".
        // With no rows GROUP_CONCAT yields NULL, which IFNULL turns into the empty string the
        // first step expects.
        return testdb_value(db, "SELECT IFNULL(GROUP_CONCAT(extra_id ORDER BY id SEPARATOR ''), '')"
                                " FROM log_events WHERE evtype = 6 AND value = " +
                                    std::to_string(alerts[i].dbid));
    }
    // One entry per notifier run, in the order they were started.
    std::vector<std::string> calls() {
        return split_lines(read_file(record));
    }
};

TEST_F(AlertEval, GroupAlertMovesBetweenItsSets) {
    for (T_devid d = 201; d <= 204; d++)
        device(d)->temperature = 20;
    // The alert below wants at least 2 matching devices of this group, with a temperature between
    // 40 and 80; at 20 all four start outside.
    group(12, {201, 202, 203, 204});
    int a = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_IR, 40, 80, nullptr, 0, 12, 2);
    T_alert* al = &alerts[a];
    // Assigns the values to devices 201, 202 and so on by position, so a device that has left the
    // group still gets its temperature.
    auto temps = [](std::initializer_list<int> t) {
        T_devid d = 201;
        for (int v : t)
            d_devices[d++].temperature = v;
    };
    // Inputs and the state expected after one evaluation. The steps share one alert record, so
    // each starts from the sets, state and counter the step before it left behind and they cannot
    // be reordered.
    struct Step {
        const char* what;
        std::initializer_list<int> temps;
        Devs members;
        Devs triggered, past;
        int state, counter;
        const char* events;
    } steps[] = {
        {"one match, two wanted", {50, 20, 20, 20}, {201, 202, 203, 204}, {201}, {}, 0, 0, ""},
        {"two match: raised", {50, 60, 20, 20}, {201, 202, 203, 204}, {201, 202}, {}, 1, 1, "1"},
        {"still raised: counted, no row",
         {50, 60, 70, 20},
         {201, 202, 203, 204},
         {201, 202, 203},
         {},
         1,
         2,
         "1"},
        {"two stop matching: cleared",
         {20, 60, 20, 20},
         {201, 202, 203, 204},
         {202},
         {201, 203},
         0,
         2,
         "10"},
        {"one comes back: raised again",
         {50, 60, 20, 20},
         {201, 202, 203, 204},
         {201, 202},
         {203},
         1,
         3,
         "101"},
        /* 202 left the group: it stays in its set and is checked as before */
        {"a member left, still matching",
         {50, 60, 20, 20},
         {201, 203, 204},
         {201, 202},
         {203},
         1,
         4,
         "101"},
        {"the member that left stops matching",
         {50, 20, 20, 20},
         {201, 203, 204},
         {201},
         {202, 203},
         0,
         4,
         "1010"},
    };
    for (const Step& s : steps) {
        temps(s.temps);
        group(12, s.members);
        // A failed evaluation ends the test, as the later steps would compare against a state that
        // was not reached.
        ASSERT_EQ(evaluate(db, a), 0) << s.what;
        // The comparison is sensitive to order, which is why the expected ids are listed
        // ascending.
        EXPECT_EQ(set_of(al->triggered_devices), s.triggered) << s.what;
        EXPECT_EQ(set_of(al->past_devices), s.past) << s.what;
        EXPECT_EQ(al->triggered, s.state) << s.what;
        // Counts evaluations that end raised, not changes of state: over the seven steps it reads
        // 0, 1, 2, 2, 3, 4, 4.
        EXPECT_EQ(al->counter, s.counter) << s.what;
        EXPECT_EQ(events(a), s.events) << s.what;
    }
}

TEST_F(AlertEval, TargetAmountsAndIgnoringDevices) {
    for (T_devid d = 211; d <= 213; d++)
        device(d)->temperature = 90;
    group(13, {211, 212, 213});
    // No device at 90 is below 0, so only the target amount of 0 can raise this one.
    int zero = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_LT, 0, 0, nullptr, 0, 13, 0);
    // All three members are wanted, so losing a single one must clear it.
    int all = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_GT, 80, 0, nullptr, 0, 13, 3);
    ASSERT_EQ(evaluate(db, zero), 0);
    // The second evaluation finds the alert already raised: the counter reaches 2 while the event
    // rows stay at one.
    ASSERT_EQ(evaluate(db, zero), 0);
    EXPECT_EQ(alerts[zero].triggered, 1); /* raised with no matching device */
    EXPECT_EQ(alerts[zero].counter, 2);
    EXPECT_EQ(events(zero), "1");
    ASSERT_EQ(evaluate(db, all), 0);
    EXPECT_EQ(alerts[all].triggered, 1);
    /* A device that now ignores group alerts leaves the set and stays out. */
    device_ignores_groups(212).store(1);
    ASSERT_EQ(evaluate(db, all), 0);
    // Device 212 is still at 90 and would match again, so a second round shows that it is not
    // taken back.
    ASSERT_EQ(evaluate(db, all), 0);
    EXPECT_EQ(set_of(alerts[all].triggered_devices), (Devs{211, 213}));
    EXPECT_EQ(set_of(alerts[all].past_devices), (Devs{212}));
    EXPECT_EQ(alerts[all].triggered, 0);
    EXPECT_EQ(events(all), "10");
    device_ignores_groups(212).store(0);

    /* A vanished group makes the evaluation fail, so the driver switches it off. */
    int gone = alert(AT_DEVS_IN_G, SPEC_TEMP, OP_GT, 80, 0, nullptr, 0, 99, 1);
    // Group 99 was not created, so evaluate() passes an empty member list.
    EXPECT_EQ(evaluate(db, gone), QRV_EINVDATA);
    alerts[gone].target_type = (T_AL_TARGETS)2;
    EXPECT_EQ(evaluate(db, gone), QRV_EINVDATA);
    // Without a target type the result is a different one from that of a vanished group.
    alerts[gone].target_type = AT_INVALID;
    EXPECT_EQ(evaluate(db, gone), QRV_EEMPTY);
}

TEST_F(AlertEval, DeviceAlertSetsAndDescription) {
    int valid;
    // The textual id becomes the index of the device slot, so the test stops if it does not parse.
    // The description below turns the number back into "ABCD".
    T_devid abcd = (T_devid)didstr_tonum("ABCD", &valid);
    ASSERT_TRUE(valid);
    device(abcd)->temperature = 50;
    int a = alert(AT_DEVICE, SPEC_TEMP, OP_IR, 40, 80, nullptr, abcd);
    char* text = alert_describe(a);
    EXPECT_STREQ(text, "Device ABCD have Device Temperature in interval 40 ... 80");
    // The description is allocated for the caller, who frees it.
    quvlib_free(text, nullptr);
    int g = alert(AT_DEVS_IN_G, SPEC_VOLTAGE, OP_LT, 11.5, 0, nullptr, 0, 12345, 3);
    text = alert_describe(g);
    EXPECT_STREQ(text, "At least 3 devices in group 1234 have Input Voltage < 11.5");
    quvlib_free(text, nullptr);
    alerts[g].target_type = AT_INVALID;
    EXPECT_EQ(alert_describe(g), nullptr);

    ASSERT_EQ(evaluate(db, a), 0);
    EXPECT_EQ(set_of(alerts[a].triggered_devices), Devs{abcd});
    // 90 lies above the interval 40 to 80: the device moves to the past set and the alert is
    // cleared.
    d_devices[abcd].temperature = 90;
    ASSERT_EQ(evaluate(db, a), 0);
    EXPECT_EQ(set_of(alerts[a].triggered_devices), Devs{});
    EXPECT_EQ(set_of(alerts[a].past_devices), Devs{abcd});
    /* A device that cannot be decided changes nothing. */
    d_devices[abcd].temperature = 50;
    d_devices[abcd].sync_status = SS_SYNC;
    // At 50 the device would match the interval again and raise the alert. With no valid operator
    // there is no answer, so sets, state and rows must stay as they were.
    alerts[a].oper_first = OP_INVALID;
    ASSERT_EQ(evaluate(db, a), 0);
    EXPECT_EQ(alerts[a].triggered, 0);
    EXPECT_EQ(set_of(alerts[a].past_devices), Devs{abcd});
    EXPECT_EQ(events(a), "10");
    // Only 1 (raise) and 0 (clear) are states to change to. The alert is already cleared, so the 0
    // on the next line is refused as no change.
    EXPECT_EQ(alert_trigger(db, a, 2), QRV_EINVAL);
    EXPECT_EQ(alert_trigger(db, a, 0), QRV_ENOTUNIQUE);
}

TEST_F(AlertEval, NotifiesOnceADay) {
    int valid;
    T_devid dev = (T_devid)didstr_tonum("ABCD", &valid);
    device(dev)->temperature = 50;
    int a = alert(AT_DEVICE, SPEC_TEMP, OP_IR, 40, 80, nullptr, dev);
    // Seconds after the start, and the total of notifier runs expected by then. The gap has to
    // exceed 86400 s: nothing at 86400, the second run at 86401. The day then counts from that
    // run, so the third comes at 172802 and not at 172801.
    struct Step {
        time_t at;
        size_t calls;
    } steps[] = {
        {0, 1},
        {15, 1},
        {30, 1},
        {86400, 1},
        {86401, 2},
        {86416, 2},
        {86401 + 86400, 2},
        {86401 + 86401, 3},
    };
    time_t start = fake_now;
    int counter = 0;
    for (const Step& s : steps) {
        fake_now = start + s.at;
        ASSERT_EQ(evaluate(db, a), 0);
        // Each evaluation counts and renews the trigger time, also those that send nothing.
        EXPECT_EQ(alerts[a].counter, ++counter) << s.at;
        EXPECT_EQ(alerts[a].last_trigger_time, fake_now);
        EXPECT_EQ(calls().size(), s.calls) << s.at;
    }
    // Eight evaluations, but the alert was raised just once.
    EXPECT_EQ(events(a), "1");
    const std::string msg =
        "Tavikwatch Alert triggered: fixture alert (Device ABCD have Device Temperature in "
        "interval 40 ... 80)";
    for (const std::string& c : calls())
        EXPECT_EQ(c, "app:send-notification\t" + msg); /* exactly two arguments */
    EXPECT_EQ(with("Notifying on alert \"fixture alert\" to slack channel.").size(), 3u);
    EXPECT_EQ(with(std::string("Executing notify command: ") + NOTIFIER_STANDIN +
                   " app:send-notification \"" + msg + "\"")
                  .size(),
              3u);
}

TEST_F(AlertEval, NotifierCutOffOrNotStartedIsTriedAgain) {
    device(221)->temperature = 50;
    int a = alert(AT_DEVICE, SPEC_TEMP, OP_GT, 10, 0, nullptr, 221);
    time_t start = fake_now;

    /* A notifier that cannot be started: not counted, tried at the next evaluation. */
    snprintf(cfg_notifier, sizeof cfg_notifier, "%s", "/nonexistent/notifier/bin/console");
    // A notifier that fails does not make the evaluation fail.
    ASSERT_EQ(evaluate(db, a), 0);
    EXPECT_EQ(alerts[a].last_notification_time, 0);
    EXPECT_EQ(with("Unable to execute notifier.").size(), 1u);
    // Called directly, the same failure shows up as a return value.
    EXPECT_EQ(trigger_notification(NOTIFY_ALERT, a), QRV_ETEXEC);

    /* One that does not end in time: killed, reaped, and not counted either. */
    snprintf(cfg_notifier, sizeof cfg_notifier, "%s", NOTIFIER_STANDIN);
    setenv("NOTIFIER_SLEEP", "30", 1);
    notify_wait_limit = 1;
    fake_now = start + 15;
    // A real clock, since the fake one stands still. Ten seconds leave room above the limit of 1 s
    // and stay well below the 30 s of sleep.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(evaluate(db, a), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(alerts[a].last_notification_time, 0);
    EXPECT_EQ(with("Notifier for alert " + std::to_string(alerts[a].dbid) +
                   " cut off, not counted as sent.")
                  .size(),
              1u);

    /* Only a normal exit 0 is a sent notification. */
    unsetenv("NOTIFIER_SLEEP");
    // The success comes last: once a notification counts as sent, further ones are held back for a
    // day and the failures could not be tried.
    const struct {
        const char* exit;
        bool sent;
    } ends[] = {{"1", false}, {"3", false}, {"0", true}};
    // Starts at the one run that was cut off above.
    size_t n = 1;
    for (const auto& e : ends) {
        SCOPED_TRACE(e.exit);
        setenv("NOTIFIER_EXIT", e.exit, 1);
        fake_now += 15;
        ASSERT_EQ(evaluate(db, a), 0);
        EXPECT_EQ(calls().size(), ++n);
        EXPECT_EQ(alerts[a].last_notification_time, e.sent ? fake_now : 0);
        EXPECT_EQ(with("Notifier for alert " + std::to_string(alerts[a].dbid) +
                       " failed (exit status " + e.exit + "), not counted as sent.")
                      .size(),
                  e.sent ? 0u : 1u);
    }
    unsetenv("NOTIFIER_EXIT");
    // Fifteen seconds after the successful run there is no further call.
    fake_now += 15;
    ASSERT_EQ(evaluate(db, a), 0);
    EXPECT_EQ(calls().size(), n);
    // One evaluation with the missing notifier, one cut off, three exit codes and this last one.
    EXPECT_EQ(alerts[a].counter, 6);
}

} // namespace
