/* cruncher_test.cpp -- the statistics thread's cycle on the private server
 * with its clock set: class boundaries, only changes written, the sync
 * mirror, bulk and plain statements, a failed write repaired by the next
 * cycle, the value sampler, history rows as written, batches of history
 * rows, and the sampling cadence for cycles that do not divide 300 s. */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../store/dbfixture.h"
#include "cruncher.h"

namespace {

// Base of all times here. Contacts and runs are given as offsets from it, so no result depends on
// when the test runs.
const time_t T0 = 1800000000;

/* Agent profile slots by their regular interval. */
enum { AP_60 = 0, AP_0, AP_3600, AP_70, AP_260, AP_300, AP_600, AP_COUNT };
// Seconds between two contacts, in the order of the AP_ constants above, which index this array.
const unsigned ap_interval[AP_COUNT] = {60, 0, 3600, 70, 260, 300, 600};

// Devices are set up straight in the shared tables, and one step of the thread is then called with
// an explicit time. Results are read back from memory and from the rows written.
class Cruncher : public DbLogFileTest {
  protected:
    // Devices a test has registered, so that TearDown can undo them.
    std::vector<T_devid> used;
    void SetUp() override {
        // A static initialiser runs once per process, so the device locks are not initialised
        // again for every test.
        static bool locks = (init_device_locks(), true);
        (void)locks;
        DbLogFileTest::SetUp();
        // Quiet by default; the test of refused writes raises the level to see the messages.
        debuglevels[QDAL_DBQ] = QDL_CRIT;
        // The AP_ constants are stored in devices as profile slots, so the profiles are created in
        // that same order.
        for (int i = 0; i < AP_COUNT; i++)
            aprof_create(100 + i, nullptr, 10, ap_interval[i], 10, 60, 30, 5, 5, 0, 0);
        cruncher_fixed_now = T0;
    }
    void clean() override {
        // A trigger left behind by an aborted test would refuse every later UPDATE of
        // device_stats.
        testdb_exec(db, "DROP TRIGGER IF EXISTS cruncher_test_refuse");
        testdb_exec(db, "DELETE FROM device_stats");
        testdb_exec(db, "DELETE FROM device_history");
    }
    void TearDown() override {
        for (T_devid d : used) {
            device_flags(d).store(0);
            // Each statistic owns four buffers, which have to go before the array that holds their
            // pointers.
            T_device_stats* ds = &s_devices[d];
            for (int i = 0; i < ds->elems; i++) {
                Tstat_generic* g = &ds->array[i].data;
                quvlib_free(g->depth_info, nullptr);
                quvlib_free(g->hist_int, nullptr);
                quvlib_free(g->values_int, nullptr);
                quvlib_free(g->ecra_int, nullptr);
            }
            quvlib_free(ds->array, nullptr);
            // Zeroing also sets elems to 0, so the next test with this id starts without
            // statistics and does not touch freed memory.
            memset(ds, 0, sizeof *ds);
            // Stops short of the lock, which was initialised once for the whole process and must
            // survive.
            memset(&d_devices[d], 0, offsetof(T_device_data, status_lock));
        }
        cruncher_fixed_now = 0;
        DbLogFileTest::TearDown();
    }
    /* A registered device with its device_stats row. */
    void device(T_devid d, T_devtype type, time_t last_contact, int aprof = AP_60,
                uint16_t flags = POS_USED | REG_IN_DB) {
        used.push_back(d);
        a_devices[d].devtype = type;
        device_flags(d).store(flags);
        T_device_data* dd = &d_devices[d];
        dd->last_contact = last_contact;
        dd->aprof_idx = aprof;
        dd->liveclass_time = dd->liveclass_miss = 0;
        // Both sides equal means that no sync write is pending; a test sets sync_status alone to
        // create one.
        dd->sync_status = dd->sync_status_indb = SS_NONE;
        // Liveness is written with UPDATE, which would change nothing if the row were missing.
        testdb_exec(db, "INSERT INTO device_stats (id_device) VALUES (" + std::to_string(d) + ")");
    }
    std::string col(T_devid d, const std::string& c, const char* table = "device_stats",
                    const char* extra = "") {
        return testdb_value(db, "SELECT " + c + " FROM " + table +
                                    " WHERE id_device = " + std::to_string(d) + extra);
    }
    // The counters belong to one connection, so the tests take differences around a call. Reading
    // them is a SELECT and leaves the update and execute counters alone.
    long status(MYSQL* conn, const char* name) {
        return std::stol(testdb_value(
            conn, std::string("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                              "WHERE VARIABLE_NAME = '") +
                      name + "'"));
    }
    /* One liveness pass and its write at t; the devices written. */
    int live(T_change_lists* cl, time_t t) {
        // The pass only collects what changed and the write sends it. The lists are kept between
        // calls, so that a later cycle can see what an earlier one failed to write.
        liveness_pass(cl, t);
        return liveness_write(nullptr, db, cl);
    }
    // The lists allocate on demand; there is one for each kind of change and device group, and a
    // test frees them when it is done.
    static void free_lists(T_change_lists* cl) {
        for (auto& kind : cl->l)
            for (T_devlist& l : kind)
                quvlib_free(l.dev, nullptr);
    }
};

TEST_F(Cruncher, ClassBoundaries) {
    // Data age starts class 1 at 300 s and class 4 at 86357 s. The other class compares the age
    // with the interval: for 60 s, the ages 61, 121, 361 and 1201 lie one second past 1, 2, 6 and
    // 20 intervals. With interval 0 any age above 0 is already class 4.
    const struct {
        long age; /* -1: never any contact */
        int aprof;
        int tclass, mclass;
    } cases[] = {
        {299, AP_3600, 0, 0},  {300, AP_3600, 1, 0}, {86356, AP_3600, 3, 4}, {86357, AP_3600, 4, 4},
        {7201, AP_3600, 3, 2}, {60, AP_60, 0, 0},    {61, AP_60, 0, 1},      {121, AP_60, 0, 2},
        {361, AP_60, 1, 3},    {1201, AP_60, 2, 4},  {1, AP_0, 0, 4},        {0, AP_0, 0, 0},
        {-1, AP_60, 4, 4},     {-1, AP_0, 4, 4},
    };
    T_devid d = 1;
    for (const auto& c : cases)
        device(d++, DEVT_CONEL, c.age < 0 ? 0 : T0 - c.age, c.aprof);
    T_change_lists cl{};
    /* Every device leaves class 0 of both kinds unless it stays there. */
    live(&cl, T0);
    // Second walk over the same cases, so the ids have to start at 1 again.
    d = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE("age " + std::to_string(c.age) + " interval " +
                     std::to_string(ap_interval[c.aprof]));
        EXPECT_EQ(d_devices[d].liveclass_time, c.tclass);
        EXPECT_EQ(d_devices[d].liveclass_miss, c.mclass);
        // The column holds the class plus one. Class 0 was the starting value, hence not a change,
        // and the column stays NULL.
        EXPECT_EQ(col(d, "livetime_class"), c.tclass ? std::to_string(c.tclass + 1) : "NULL");
        EXPECT_EQ(col(d, "livemiss_class"), c.mclass ? std::to_string(c.mclass + 1) : "NULL");
        d++;
    }
    free_lists(&cl);
}

TEST_F(Cruncher, OnlyChangesAreWritten) {
    device(1, DEVT_CONEL, T0 - 400, AP_3600); /* class 1 */
    device(2, DEVT_CONEL, T0, AP_3600);
    // Differs from the mirrored SS_NONE, so a sync write is due.
    d_devices[2].sync_status = SS_SYNC;
    device(3, DEVT_CONEL, T0, AP_3600); /* SS_NONE: never a sync write */
    T_change_lists cl{};
    EXPECT_EQ(live(&cl, T0), 2); /* 1's data age, 2's sync */
    EXPECT_EQ(col(1, "livetime_class"), "2");
    EXPECT_EQ(col(2, "sync"), "3");
    long updates = status(db, "Com_update");
    EXPECT_EQ(live(&cl, T0 + 10), 0);
    // The statement counter shows that no UPDATE was sent at all, not merely one without effect.
    EXPECT_EQ(status(db, "Com_update"), updates);
    d_devices[2].sync_status = SS_ERR;
    // Renewed contacts keep devices 2 and 3 in class 0. Device 1 is left alone and reaches an age
    // of 400 + 600 = 1000 s.
    d_devices[2].last_contact = d_devices[3].last_contact = T0 + 600;
    EXPECT_EQ(live(&cl, T0 + 600), 2); /* 1: class 1 to 2; 2: sync 5 */
    EXPECT_EQ(col(1, "livetime_class"), "3");
    EXPECT_EQ(col(2, "sync"), "5");
    EXPECT_EQ(live(&cl, T0 + 610), 0);
    EXPECT_EQ(col(3, "sync"), "NULL");
    // The mirror follows only what is written, and SS_NONE is not.
    EXPECT_EQ(d_devices[3].sync_status_indb, SS_NONE);
    free_lists(&cl);
}

TEST_F(Cruncher, BulkThenPlainStatements) {
    // Bulk statements are used while more than 300 devices remain, and the last 1 to 300 go into a
    // plain one. So 301 gives one of each, 300 a plain one alone, and 601 two bulk and one plain.
    const struct {
        int devices;
        long bulk, plain;
    } cases[] = {{301, 1, 1}, {300, 0, 1}, {601, 2, 1}};
    // The count of updated devices is logged at this level.
    debuglevels[QDAL_STATIS] = QDL_INFO;
    T_devid base = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        // An age of 1000 s is within the interval of 3600 s, so only the data age changes and
        // there is a single kind of write to count.
        for (int i = 0; i < c.devices; i++)
            device((T_devid)(base + i), DEVT_LINUX, T0 - 1000, AP_3600); /* data age class 2 */
        T_change_lists cl{};
        // Starting values, since both counters run on over the cases.
        long prepared = status(db, "Com_stmt_execute"), plain = status(db, "Com_update");
        EXPECT_EQ(live(&cl, T0), c.devices);
        EXPECT_EQ(status(db, "Com_stmt_execute") - prepared, c.bulk);
        /* A prepared UPDATE counts as an UPDATE too. */
        EXPECT_EQ(status(db, "Com_update") - plain - (status(db, "Com_stmt_execute") - prepared),
                  c.plain);
        // Class 2 is stored as 3.
        EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM device_stats WHERE livetime_class = 3"),
                  std::to_string(c.devices));
        EXPECT_EQ(with("Updated devstats (misstime) for " + std::to_string(c.devices) + " out of " +
                       std::to_string(c.devices) + " devices.")
                      .size(),
                  1u);
        testdb_exec(db, "DELETE FROM device_stats");
        // Devices of a finished case must no longer be seen by the pass, or they would add to the
        // next count.
        for (int i = 0; i < c.devices; i++)
            device_flags((T_devid)(base + i)).store(0);
        base += 1000;
        free_lists(&cl);
    }
}

TEST_F(Cruncher, FailedWriteIsRepairedNextCycle) {
    // Two changes are pending for this device, data age and sync, and each goes out in a statement
    // of its own.
    device(5, DEVT_CONEL, T0 - 1000, AP_3600);
    d_devices[5].sync_status = SS_TBS;
    // SIGNAL in a BEFORE UPDATE trigger makes the statement fail with an error while reads and the
    // connection keep working.
    testdb_exec(db, "CREATE TRIGGER cruncher_test_refuse BEFORE UPDATE ON device_stats FOR EACH "
                    "ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    debuglevels[QDAL_DBQ] = QDL_ERR;
    T_change_lists cl{};
    EXPECT_EQ(live(&cl, T0), 0);
    // One message for each of the two refused statements.
    EXPECT_EQ(with("Unable to push device statistics updates into DB. SQL error follows.").size(),
              2u);
    EXPECT_EQ(d_devices[5].liveclass_time, 2); /* memory holds the new class */
    testdb_exec(db, "DROP TRIGGER cruncher_test_refuse");
    /* Nothing changed since, yet both are written. */
    EXPECT_EQ(live(&cl, T0 + 1), 2);
    EXPECT_EQ(col(5, "livetime_class"), "3");
    EXPECT_EQ(col(5, "sync"), "4");
    // Once the repair has gone through, the lists hold nothing more to write.
    EXPECT_EQ(live(&cl, T0 + 2), 0);
    free_lists(&cl);
}

TEST_F(Cruncher, CycleKinds) {
    // Multiples of 20, 0 included, are full statistics cycles and other multiples of 4 partial
    // ones. The rest do timestamps only. 20 and 40 show that the larger step wins.
    const struct {
        unsigned long c;
        T_crunch_type kind;
    } cases[] = {{0, CRUNCH_BIGSTAT},   {1, CRUNCH_TS},       {3, CRUNCH_TS},
                 {4, CRUNCH_PARTSTAT},  {8, CRUNCH_PARTSTAT}, {12, CRUNCH_PARTSTAT},
                 {16, CRUNCH_PARTSTAT}, {19, CRUNCH_TS},      {20, CRUNCH_BIGSTAT},
                 {24, CRUNCH_PARTSTAT}, {40, CRUNCH_BIGSTAT}};
    for (const auto& c : cases)
        EXPECT_EQ(crunch_kind(c.c), c.kind) << c.c;
}

TEST_F(Cruncher, ValueSampler) {
    // In 300 s an interval of 60 expects 5 pushes: 7 are capped at 100 and 4 give 80. With 70 it
    // expects 4, so 3 give 75. For an interval longer than the period the age of the last contact
    // decides: 600 s is on time for 3600 and 3700 s is not, whichever run came before.
    const struct {
        int aprof;
        int pushes;
        long contact_ago; /* since the sampler's clock */
        time_t since;     /* previous run */
        int result;
        double avail;
    } cases[] = {
        {AP_60, 7, 10, T0 - 300, 0, 100}, /* not 140 */
        {AP_60, 4, 10, T0 - 300, 0, 80},
        {AP_70, 3, 10, T0 - 300, 0, 75},
        {AP_3600, 1, 600, T0 - 300, 0, 100}, /* no contact since the last run, still on time */
        {AP_3600, 1, 3700, T0 - 300, 0, 0},
        {AP_3600, 1, 600, T0 - 900, 0, 100},
        {AP_3600, 1, 3700, T0 - 4000, 0, 0},
        {AP_0, 1, 10, T0 - 300, 0, 100},
        {AP_0, 0, 600, T0 - 300, QRV_ENOTREADY, -1},
    };
    T_devid d = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(d);
        device(d, DEVT_CONEL, T0 - c.contact_ago, c.aprof);
        d_devices[d].contacts_last_period = (uint16_t)c.pushes;
        // A value no sample can have, so the last case shows that the output is left alone when
        // there is no result.
        double v = -1;
        EXPECT_EQ(get_star_data(d, STAR_AVAIL, 300, c.since, &v), c.result);
        EXPECT_EQ(v, c.avail);
        // Taking the sample uses up the counter, so the next period starts from 0.
        EXPECT_EQ(d_devices[d].contacts_last_period, 0);
        d++;
    }
    device(50, DEVT_CONEL, T0 - 10);
    d_devices[50].temperature = 35;
    d_devices[50].signal_strength = -71;
    d_devices[50].in_since_lasttime = 1234;
    double v = 0;
    EXPECT_EQ(get_star_data(50, STAR_TEMP, 300, T0 - 300, &v), 0);
    // Samples are held with an offset that keeps negative readings positive: 35 + 274 = 309 here
    // and -71 + 300 = 229 for the signal below.
    EXPECT_EQ(v, 309);
    EXPECT_EQ(get_star_data(50, STAR_SIGSTR, 300, T0 - 300, &v), 0);
    EXPECT_EQ(v, 229);
    // The previous run is set to T0, after the last contact at T0 - 10, so there is nothing new to
    // sample.
    EXPECT_EQ(get_star_data(50, STAR_INBYTES, 300, T0, &v), QRV_ENOTREADY);
    EXPECT_EQ(d_devices[50].in_since_lasttime, 1234u); /* kept for the next sample */
    EXPECT_EQ(get_star_data(50, STAR_INBYTES, 300, T0 - 300, &v), 0);
    EXPECT_EQ(v, 1234);
    // A successful sample takes the bytes out, so they are not counted twice.
    EXPECT_EQ(d_devices[50].in_since_lasttime, 0u);
    EXPECT_EQ(get_star_data(50, STAR_NONE, 300, T0 - 300, &v), QRV_ENOTEXIST);
    EXPECT_EQ(get_star_data(50, STAR_TEMP, 300, T0 - 300, nullptr), QRV_EINVAL);
    // Device 51 was not registered.
    EXPECT_EQ(get_star_data(51, STAR_TEMP, 300, T0 - 300, &v), QRV_EINVDATA);
}

TEST_F(Cruncher, HistoryRowsAsWritten) {
    device(60, DEVT_CONEL, T0 - 1000);
    d_devices[60].temperature = 35;
    d_devices[60].processes = 42;
    device(61, DEVT_CONEL, T0 - 1000);                /* no contact after its first run */
    device(62, DEVT_CONEL, T0 - 10, AP_60, POS_USED); /* not in the database yet */
    debuglevels[QDAL_STATIS] = QDL_INFO;
    T_stat_rows h{};
    // Nine statistics for each of devices 60 and 61. Device 62 lacks REG_IN_DB and is passed over.
    EXPECT_EQ(stat_run(nullptr, db, &h, T0 - 900), 18);
    // Only device 60 is heard from between the two runs; 61 keeps its contact from before the
    // first.
    d_devices[60].last_contact = T0 - 10;
    d_devices[60].contacts_last_period = 5;
    EXPECT_EQ(stat_run(nullptr, db, &h, T0), 18);
    EXPECT_EQ(with("(Partial) Svector: tot-size: 18 batch-size: 600 time/usec: ").size(), 2u);
    // It is skipped before any statistics are allocated for it.
    EXPECT_EQ(s_devices[62].elems, 0);
    EXPECT_EQ(col(62, "COUNT(*)", "device_history"), "0");
    EXPECT_EQ(col(60, "COUNT(*)", "device_history"), "9");

    /* Temperature: held as 309, written 35; empty slots and averages NULL. */
    const char* temp = " AND value_id = 2";
    EXPECT_EQ(col(60, "CONCAT_WS(',', history_type, last_used, data_1, data_2, data_3)",
                  "device_history", temp),
              "1,0,35,35,35");
    // COALESCE returns the first value that is not NULL, so a NULL here proves that all the listed
    // slots are empty.
    EXPECT_EQ(col(60, "COALESCE(data_4, data_7, data_32, data_33)", "device_history", temp),
              "NULL");
    /* Processes: the 16 values of the running shape, 0 after them. */
    const char* procs = " AND value_id = 4";
    EXPECT_EQ(
        col(60, "CONCAT_WS(',', history_type, data_1, data_2, data_12)", "device_history", procs),
        "2,42,42,42");
    EXPECT_EQ(col(60, "COALESCE(data_3, data_11, data_13, data_14, data_15, data_16)",
                  "device_history", procs),
              "NULL");
    // These columns lie behind the 16 values in use and are filled with 0, not NULL.
    EXPECT_EQ(col(60, "CONCAT_WS(',', data_17, data_25, data_33)", "device_history", procs),
              "0,0,0");
    EXPECT_EQ(col(60, "data_1", "device_history", " AND value_id = 7"), "100");
    /* No contact: availability and traffic a present 0, the others empty. */
    const struct {
        int target;
        const char* first; /* data_1, this run */
    } none[] = {{7, "0"}, {8, "0"}, {9, "0"}, {2, "NULL"}, {3, "NULL"}, {10, "NULL"}};
    for (const auto& c : none)
        EXPECT_EQ(col(61, "data_1", "device_history",
                      (" AND value_id = " + std::to_string(c.target)).c_str()),
                  c.first)
            << c.target;
    // Remembered as the start of the next period; contacts are compared with it.
    EXPECT_EQ(s_devices[60].last_update_time, T0);

    /* Traffic beyond the stored range: kept at the limit, said once. */
    debuglevels[QDAL_STATIS] = QDL_WARN;
    // The second run goes over the limit again, to show that the message is not repeated.
    for (int run = 1; run <= 2; run++) {
        d_devices[60].last_contact = T0 + 300 * run - 10;
        // Set anew in each run, because sampling empties it.
        d_devices[60].in_since_lasttime = 20000000000ull;
        stat_run(nullptr, db, &h, T0 + 300 * run);
    }
    EXPECT_EQ(col(60, "data_1", "device_history", " AND value_id = 8"), "10737418.23");
    EXPECT_EQ(with("Statistic 8 has a value beyond 10737418.23, kept at the limit. [60:").size(),
              1u);
    quvlib_free(h.rows, nullptr);
}

/* 129 devices of 9 statistics and 8 of 5: 1201 rows, written between
 * devices as soon as a batch is full, so the buffer never holds two. */
TEST_F(Cruncher, HistoryInBatches) {
    // 129 * 9 = 1161 rows and 8 * 5 = 40 make 1201, one more than two full batches of 600.
    for (T_devid d = 1; d <= 137; d++)
        device(d, d <= 129 ? DEVT_CONEL : DEVT_SNMP, T0 - 10);
    T_stat_rows h{};
    long execs = status(db, "Com_stmt_execute");
    EXPECT_EQ(stat_run(nullptr, db, &h, T0), 1201);
    EXPECT_EQ(status(db, "Com_stmt_execute") - execs, 3); /* 600, 600, 1 */
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM device_history"), "1201");
    // The last incomplete batch has gone out too; no row waits for a later run.
    EXPECT_EQ(h.n, 0);
    // Two batches would need room for 1200 rows.
    EXPECT_LE(h.cap, 1024);
    quvlib_free(h.rows, nullptr);
}

/* Whole cycles of the thread at several lengths over two hours, the device
 * in contact all along: every statistic gets exactly one level-0 sample in
 * every 300 s from its first one, whichever runs (forced every 20 cycles or
 * due by time) come. */
TEST_F(Cruncher, OneSamplePerPeriod) {
    // Twenty cycles take 300, 330, 600 and 580 s, so the forced runs agree with the 300 s period
    // only for the first length. For the others the samples due by time have to fill in.
    const double lengths[] = {15.0, 16.5, 30.0, 29.0};
    T_devid d = 70;
    for (double len : lengths) {
        SCOPED_TRACE(len);
        device(d, DEVT_CONEL, 0);
        T_cruncher cr;
        // Every length gets a device and a stretch of time of its own, far beyond the previous
        // one.
        const time_t start = T0 + 100000 * (time_t)d;
        cruncher_init(&cr, start);
        // For each statistic, the times of the cycles in which its stored values changed.
        std::vector<std::vector<time_t>> taken;
        std::vector<std::vector<int>> before;
        for (int c = 0;; c++) {
            // Fractions are cut off: with 16.5 the cycles come at 16, 33 and 49 s.
            time_t t = start + (time_t)((c + 1) * len);
            // The 25th sample falls due 7200 s after the first, which is itself up to 30 s after
            // the start, so the run has to go on a little longer.
            if (t > start + 7200 + 60)
                break;
            T_device_data* dd = &d_devices[d];
            dd->last_contact = t - 1;
            // The values keep moving, so that a new sample shows as a change in the stored words.
            dd->temperature = 20 + c % 7;
            dd->mem_avail = 1000 + c;
            dd->processes = (uint16_t)c;
            dd->reboot_counter = (uint16_t)c;
            dd->in_since_lasttime = dd->out_since_lasttime = 10;
            dd->contacts_last_period++;
            // The clock seen inside the cycle has to agree with the time passed to it.
            cruncher_fixed_now = t;
            T_device_stats* ds = &s_devices[d];
            // Copies the stored values of all levels and the running averages. Comparing the
            // copies from before and after a cycle tells whether a sample was taken, without
            // relying on the code's own time stamps.
            auto words = [&](int i) {
                const Tstat_generic* g = &ds->array[i].data;
                int n = 0;
                for (int k = 0; k < g->levels; k++)
                    n += g->depth_info[k].l_depth;
                std::vector<int> w(g->values_int, g->values_int + n);
                for (int k = 0; k < g->levels; k++)
                    w.push_back(g->ecra_int[k].val);
                return w;
            };
            before.clear();
            for (int i = 0; i < ds->elems; i++)
                before.push_back(words(i));
            crunch_cycle(nullptr, db, &cr, t);
            // The first cycle creates the statistics, so there are more of them now than before
            // it.
            taken.resize(ds->elems);
            for (int i = 0; i < ds->elems; i++)
                if ((size_t)i >= before.size() || words(i) != before[i])
                    taken[i].push_back(t);
        }
        ASSERT_EQ(taken.size(), 9u);
        for (size_t i = 0; i < taken.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_FALSE(taken[i].empty());
            const time_t first = taken[i][0];
            EXPECT_EQ(first, start + (time_t)len); /* cycle 0 */
            // One counter for each 300 s from the first sample on. Requiring exactly 1 catches a
            // period sampled twice as well as one left out.
            std::vector<int> per(25, 0);
            for (time_t s : taken[i])
                if (s < first + 25 * 300)
                    per[(s - first) / 300]++;
            EXPECT_EQ(per, std::vector<int>(25, 1));
        }
        cruncher_free(&cr);
        d++;
    }
}

/* Devices that push exactly on schedule, cycles of 15 s over two hours:
 * every availability sample is 100 whether or not a push fell between two
 * runs; one that falls silent after the first hour drops to 0 once its
 * interval has passed. */
TEST_F(Cruncher, AvailabilityOverTwoHours) {
    // The last device stops after an hour; the others push to the end.
    const struct {
        int aprof;
        time_t pushes_until; /* seconds after the start */
        bool on_schedule; /* pushes all along */
    } cases[] = {
        {AP_260, 7200, true}, {AP_300, 7200, true},  {AP_600, 7200, true},
        {AP_3600, 7200, true}, {AP_600, 3600, false},
    };
    T_devid d = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(ap_interval[c.aprof]);
        device(d, DEVT_CONEL, 0, c.aprof);
        const time_t start = T0 + 100000 * (time_t)d, interval = ap_interval[c.aprof];
        T_cruncher cr;
        cruncher_init(&cr, start);
        // The offset of 7 s keeps the pushes from falling on the cycle times, which are multiples
        // of 15.
        time_t next_push = start + 7;
        int samples = 0, zeros = 0;
        for (time_t t = start + 15; t <= start + 7200; t += 15) {
            T_device_data* dd = &d_devices[d];
            // Catches up on all pushes due by this cycle. With an interval of 600 the silent
            // device pushes at 7, 607 and so on; its last is at 3007, so it is overdue after 3607.
            for (; next_push <= t && next_push < start + c.pushes_until; next_push += interval) {
                dd->last_contact = next_push;
                dd->contacts_last_period++;
            }
            Tstat* st = stat_find_or_create(d, STAR_AVAIL, SREP_INT, 1);
            // Remembered from before the cycle: a changed time afterwards means that a sample was
            // taken.
            const time_t sampled = st ? st->last_sampling_time : 0;
            cruncher_fixed_now = t;
            crunch_cycle(nullptr, db, &cr, t);
            // Looked up again, as the cycle may have created or moved the statistic.
            st = stat_find_or_create(d, STAR_AVAIL, SREP_INT, 1);
            ASSERT_NE(st, nullptr);
            if (st->last_sampling_time != sampled) { /* a sample this cycle */
                samples++;
                const Tstat_generic* g = &st->data;
                int present = 0, zero = 0;
                for (int j = 0; j < g->depth_info[0].l_depth; j++) {
                    int w = g->hist_int[0][j];
                    // Slots not yet filled lack this bit and must not be read as an availability
                    // of 0.
                    if ((uint32_t)w & STAT_PRESENT) {
                        present++;
                        zero += stat_decode(w) == 0;
                    }
                }
                EXPECT_GT(present, 0) << t - start;
                if (c.on_schedule) {
                    EXPECT_EQ(zero, 0) << t - start;
                }
                // Counts the samples after which at least one zero stands in the finest level.
                zeros += zero > 0;
            }
        }
        // Two hours hold 24 periods of 300 s; one fewer is accepted.
        EXPECT_GE(samples, 23);
        /* The average of the hourly level. */
        const Tstat_generic* g = &stat_find_or_create(d, STAR_AVAIL, SREP_INT, 1)->data;
        if (c.on_schedule) {
            EXPECT_EQ(stat_decode(g->ecra_int[2].val), 100);
        } else {
            EXPECT_GT(zeros, 0);
        }
        cruncher_free(&cr);
        d++;
    }
}

/* Listener threads change the sampled values and contacts under each
 * device's lock while whole cycles run (statistics every cycle): nothing
 * is read outside the lock, and every device ends up classified. */
TEST_F(Cruncher, AgentsChangeDevicesMeanwhile) {
    // Odd ids are of one type and even ids of the other, 200 devices each.
    const int n = 400;
    for (T_devid d = 1; d <= n; d++)
        device(d, d % 2 ? DEVT_CONEL : DEVT_LINUX, T0 - 100);
    std::atomic<bool> done{false};
    std::vector<std::thread> agents;
    for (int a = 0; a < 3; a++)
        agents.emplace_back([&, a] {
            for (unsigned i = 0; !done.load(); i++) {
                // The step of 7 shares no factor with 400, so each thread comes by all devices,
                // and the offset of 131 keeps the three apart.
                T_devid d = (T_devid)(1 + (i * 7 + a * 131) % n);
                // The same lock the cycle takes for a device; the fields below are changed
                // together under it.
                lock_deviceupd(d, LCK_NOLOCKER, 0);
                T_device_data* dd = &d_devices[d];
                // Ages from 0 to 1999 s move the devices back and forth between classes.
                dd->last_contact = cruncher_now() - (i % 2000);
                dd->contacts_last_period++;
                dd->in_since_lasttime += 100;
                dd->temperature = (int)(i % 60);
                // Neither state is SS_NONE, so a visited device has a sync state to write.
                dd->sync_status = i % 3 ? SS_SYNC : SS_TBS;
                unlock_deviceupd(d);
            }
        });
    T_cruncher cr;
    cruncher_init(&cr, T0);
    for (int c = 0; c < 8; c++) {
        cruncher_fixed_now = T0 + 300 * (c + 1);
        crunch_cycle(nullptr, db, &cr, T0 + 300 * (c + 1));
    }
    // The threads are stopped and joined before anything is checked and before TearDown clears the
    // devices they write to.
    done = true;
    for (std::thread& t : agents)
        t.join();
    // A pair of devices has 9 + 7 = 16 rows, so 200 pairs give 3200.
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM device_history"), std::to_string(n / 2 * 16));
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM device_stats WHERE sync IS NULL"), "0");
    cruncher_free(&cr);
}

} // namespace
