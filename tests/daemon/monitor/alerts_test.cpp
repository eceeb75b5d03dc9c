/* alerts_test.cpp -- the alert records against the private server: rows read
 * into records (validity, counted changes, versions, deletion, the state a
 * restart takes back), the write-back into existing rows only, and clearing. */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "../../lib/logfile.h"
#include "alerts.h"
#include "testdb.h"

namespace {

/* One row as the reader hands it over; fields named as the columns, the
 * defaults those of the rows make() inserts. */
struct Row {
    // These defaults differ from the stored row in step one only where a test says so; changing
    // one here means changing make() as well.
    int id = 0;
    const char* name = "r";
    int target_type = 1, target_spec = 4, target_amount = 0, target_device_id = 7,
        target_mongrp_id = 0, evaluate_interval = 60, oper_first = 0, oper_second = 0;
    double num_first = 0, num_second = 0;
    long last_trigger_time = 0;
    int enabled = 1, active = 0, counter = 0, triggered = 0, version = 1, deleted = 0;
    const char* string_first = nullptr;
};

// A Row laid out by column position, as alert_read() expects it: the index in v decides which
// field a value goes to, so the order must follow that of the columns.
struct Vec {
    T_linked_data v[ALERT_COLS] = {};
    explicit Vec(const Row& r) {
        // The 0 in second place only keeps the positions aligned; the name replaces it after the
        // loop.
        const int nums[] = {r.id, 0, r.target_type, r.target_spec, r.target_amount,
                            r.target_device_id, r.target_mongrp_id, r.evaluate_interval,
                            r.oper_first, r.oper_second};
        for (int c = 0; c < 10; c++)
            v[c].value = {TVT_NUM, {.num = nums[c]}, 0};
        // The text is borrowed from the Row, which therefore has to outlive this object.
        v[1].value = {TVT_STR, {.str = (char*)r.name}, VFLAG_STATIC};
        v[10].value = {TVT_FLO, {.real = r.num_first}, 0};
        v[11].value = {TVT_FLO, {.real = r.num_second}, 0};
        v[12].value = {TVT_LONG, {.lnum = r.last_trigger_time}, 0};
        const int tail[] = {r.enabled, r.active, r.counter, r.triggered, r.version, r.deleted};
        // These six fill columns 13 to 18, from enabled to deleted.
        for (int c = 0; c < 6; c++)
            v[13 + c].value = {TVT_NUM, {.num = tail[c]}, 0};
        v[19].value = {TVT_STR, {.str = (char*)r.string_first}, VFLAG_STATIC};
    }
};

// Records are looked up by database id because their index depends on how many were appended
// earlier. A missing id gives -1, which callers check before using it as an index.
int index_of(int dbid) {
    for (int i = 0; i < alert_elems.load(); i++)
        if (alerts[i].dbid == dbid)
            return i;
    return -1;
}

class Alerts : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        LogFileTest::SetUp();
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        // This empties the table, not the records in memory, so the tests use ids of their own
        // (501, 502, 601, 602, 701).
        testdb_exec(db, "DELETE FROM alerts");
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
        LogFileTest::TearDown();
    }
    /* Inserts a row and reads it into a new record; its index. */
    int make(int id, const std::string& extra_cols = "", const std::string& extra_vals = "") {
        // Extra columns and values each start with a comma, as they are appended behind the fixed
        // ones.
        testdb_exec(db, "INSERT INTO alerts (id, name, target_type, target_spec, "
                        "target_device_id, evaluate_interval, enabled, version" +
                            extra_cols + ") VALUES (" + std::to_string(id) +
                            ", 'r', 1, 4, 7, 60, 1, 1" + extra_vals + ")");
        // An EXPECT, since the fatal ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(update_alerts_config(db, id, 1, 0), 0);
        return index_of(id);
    }
};

TEST(AlertRules, TargetsOperatorsQuantities) {
    // The range starts below 0 and runs past 4, so the gaps 2 and 3 and both outer sides are
    // checked.
    for (int t = -1; t < 8; t++)
        EXPECT_EQ(valid_target_type(t), t == 0 || t == 1 || t == 4) << t;
    EXPECT_TRUE(valid_target_oper(9) && valid_target_oper(0));
    EXPECT_FALSE(valid_target_oper(10) || valid_target_oper(-1));
    EXPECT_TRUE(valid_target_spec(43) && !valid_target_spec(44));
    // Quantity 0 is refused for both target types, and every quantity needs a text for the
    // descriptions.
    for (int s = 0; s < SPEC_IDX; s++) {
        EXPECT_EQ(allowed_alert_type_spec(AT_DEVICE, (T_AL_SPECS)s) != 0, s >= 1) << s;
        EXPECT_EQ(allowed_alert_type_spec(AT_DEVS_IN_G, (T_AL_SPECS)s) != 0, s >= 1) << s;
        EXPECT_EQ(allowed_alert_type_spec(AT_INVALID, (T_AL_SPECS)s), 0) << s;
        EXPECT_NE(specstr[s], nullptr);
    }
    EXPECT_EQ(allowed_alert_type_spec((T_AL_TARGETS)2, SPEC_TEMP), 0);
    EXPECT_STREQ(opstr[OP_II], "in inclusive interval");
    EXPECT_STREQ(specstr[SPEC_ROOTAVAIL], "Root FS free space");
}

/* One record through a sequence of rows; each step's result and effect. */
TEST_F(Alerts, ReadRowsIntoOneRecord) {
    // Taken before the record is read, as a lower bound for the notification time set during
    // reading.
    time_t start = time(nullptr);
    // Set to 0 first, so the 1 found below must come from reading the row.
    alert_evaluate_now.store(0);
    /* Stored state of the previous run: raised, counted 7 times. */
    int a = make(501, ", counter, triggered, last_trigger_time, target_mongrp_id",
                 ", 7, 1, FROM_UNIXTIME(1700000000), 0");
    ASSERT_GE(a, 0);
    T_alert* al = &alerts[a];
    EXPECT_EQ(al->counter, 7);
    EXPECT_EQ(al->triggered, 1);
    EXPECT_EQ(al->last_trigger_time, 1700000000);
    EXPECT_GE(al->last_notification_time, start); /* counts as notified at the start */
    EXPECT_EQ(al->active, 1);
    EXPECT_EQ(al->dbupdate, 1);
    EXPECT_EQ(alert_evaluate_now.load(), 1);

    Row base;
    base.id = 501;
    struct Step {
        const char* what;
        Row row;
        int result;
        int interval, type, enabled, deleted, counter, evaluate_now;
    };
    // Each row builds on an earlier one, so a step shows the effect of just what it adds. The rows
    // carry counter 0 while the record keeps its 7: for a known record the counter is not taken
    // over from the row.
    Row r10 = base, r12 = base, rstr = base, rver = base, rdel = base, rback = base;
    r10.evaluate_interval = 10, r10.target_type = 2;
    r12 = r10, r12.evaluate_interval = 12;
    rstr = r12, rstr.string_first = "abc";
    rver = rstr, rver.version = 2;
    rdel = rver, rdel.deleted = 1;
    rback = rver, rback.enabled = 1, rback.deleted = 0;
    // Result 0 means that nothing was changed, 1 that something was, and only then is an
    // evaluation asked for. A new version also resets the counter from 7 to 0. Deletion is final:
    // a later row with deleted 0 and enabled 1 does not bring the record back.
    const Step steps[] = {
        /* interval 60 -> 10 is refused (below 15), type 2 is not a target type */
        {"interval 10, type 2", r10, 0, 60, 1, 1, 0, 7, 0},
        {"interval 12", r12, 0, 60, 1, 1, 0, 7, 0},
        {"string_first alone", rstr, 1, 60, 1, 1, 0, 7, 1},
        {"new version", rver, 1, 60, 1, 1, 0, 0, 1},
        {"deleted", rdel, QRV_EFINAL, 60, 1, 0, 1, 0, 0},
        {"enabled again", rback, 0, 60, 1, 0, 1, 0, 0},
        {"deleted again", rdel, QRV_EFINAL, 60, 1, 0, 1, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Cleared for every step, or a request left by the previous one would be mistaken for this
        // one's.
        alert_evaluate_now.store(0);
        Vec v(s.row);
        EXPECT_EQ(alert_read(a, v.v, ALERT_COLS), s.result);
        EXPECT_EQ(al->interval, s.interval);
        EXPECT_EQ((int)al->target_type, s.type);
        EXPECT_EQ(al->enabled, s.enabled);
        EXPECT_EQ(al->deleted, s.deleted);
        EXPECT_EQ(al->counter, s.counter);
        EXPECT_EQ(alert_evaluate_now.load(), s.evaluate_now);
    }
    EXPECT_STREQ(al->string, "abc");
    EXPECT_EQ(al->last_trigger_time, 0);
    Vec v(base);
    // A row with one column too few is refused as a whole.
    EXPECT_EQ(alert_read(a, v.v, ALERT_COLS - 1), QRV_EINVAL);
}

TEST_F(Alerts, NewRecordDefaultsAndMissingId) {
    /* A new row of interval 10 and type 2: interval 15, type left at 0. */
    testdb_exec(db, "INSERT INTO alerts (id, target_type, evaluate_interval, version) "
                    "VALUES (502, 2, 10, 1)");
    // Id 0 selects no single alert; row 502 is found without being named.
    ASSERT_EQ(update_alerts_config(db, 0, 1, 0), 0);
    int a = index_of(502);
    ASSERT_GE(a, 0);
    // A new record has no earlier value to keep, so 10 is lifted to the minimum of 15. The
    // existing record in the test above kept its 60 instead.
    EXPECT_EQ(alerts[a].interval, 15);
    EXPECT_EQ(alerts[a].target_type, AT_INVALID);
    EXPECT_EQ(alerts[a].triggered, 0);
    // The row was not stored as raised, so no notification is assumed and the first one is not
    // held back.
    EXPECT_EQ(alerts[a].last_notification_time, 0);

    int n = alert_elems.load();
    EXPECT_EQ(update_alerts_config(db, 99999, 1, 1), QRV_EINVDATA);
    // The failed read must not leave a half-filled record at the end of the table.
    EXPECT_EQ(alert_elems.load(), n);
    EXPECT_EQ(update_alerts_config(nullptr, 0, 1, 1), QRV_EDBQ);
    EXPECT_TRUE(re_search(read_file(path), "DB returned 0 rows for alert ID 99999 but exactly 1 "
                                           "was expected\\."));
}

TEST_F(Alerts, SyncWritesExistingRowsOnly) {
    int a = make(601), b = make(602);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Changed in memory only, so the values found in the table below can only have come from the
    // write-back.
    alerts[a].counter = 3, alerts[a].triggered = 1, alerts[a].active = 1;
    alerts[a].last_trigger_time = 1700000123;
    alerts[a].dbupdate = alerts[b].dbupdate = 1;
    // Indexes into the table of records, not database ids.
    int list[] = {a, b};

    /* Without a connection the marks stay for the next cycle. */
    EXPECT_EQ(alert_sync(nullptr, list, 2), QRV_EDBQ);
    EXPECT_EQ(alerts[a].dbupdate + alerts[b].dbupdate, 2);

    testdb_exec(db, "DELETE FROM alerts WHERE id = 602"); /* the user interface removed it */
    // The missing row 602 is no error.
    EXPECT_EQ(alert_sync(db, list, 2), 0);
    EXPECT_EQ(testdb_value(db, "SELECT CONCAT_WS(',', counter, triggered, active, "
                               "UNIX_TIMESTAMP(last_trigger_time)) FROM alerts WHERE id = 601"),
              "3,1,1,1700000123");
    // The write-back must not insert, or an alert deleted by the user would reappear.
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM alerts WHERE id = 602"), "0");
    // The mark of the deleted one is dropped too; otherwise it would be tried again in each cycle.
    EXPECT_EQ(alerts[a].dbupdate + alerts[b].dbupdate, 0);
}

TEST_F(Alerts, ClearTriggeredUnknownDone) {
    int a = make(701);
    ASSERT_GE(a, 0);
    T_alert* al = &alerts[a];
    (*al->triggered_devices)[5] = 5;
    (*al->past_devices)[6] = 6;
    al->counter = 4;
    al->triggered = 1;
    // Reset so that the mark checked at the end can only be set by the clearing.
    al->dbupdate = 0;
    // Takes the database id, not the index. A raised alert is refused and keeps its counter and
    // sets.
    EXPECT_EQ(alert_clear(701), QRV_ENOTREADY);
    EXPECT_EQ(al->counter, 4);
    EXPECT_EQ(al->triggered_devices->size(), 1u);
    EXPECT_EQ(alert_clear(123456), QRV_ENOMATCH);
    al->triggered = 0;
    EXPECT_EQ(alert_clear(701), 0);
    EXPECT_EQ(al->counter, 0);
    EXPECT_TRUE(al->triggered_devices->empty() && al->past_devices->empty());
    EXPECT_EQ(al->dbupdate, 1);
}

} // namespace
