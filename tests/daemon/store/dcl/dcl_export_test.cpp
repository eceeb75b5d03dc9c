/* dcl_export_test.cpp -- the change log's three channels against real sinks:
 * the private MariaDB, a file in a temporary directory and the private
 * InfluxDB, read back through /query. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../lib/logfile.h"
#include "dcltest.h"
#include "registry.h"

namespace {

// With -G the encoded fields go into the URL's query string, and epoch=s makes times come back as
// whole seconds that can be compared with those given to collect_at. The exit status is not looked
// at: a failed query shows only as text that lacks what the test searches for.
std::string influx(const std::string& q) {
    const char* port = getenv("TAVIK_INFLUX_PORT");
    RunResult r = run_program({"/usr/bin/curl", "-s", "-G",
                               std::string("http://127.0.0.1:") + (port ? port : "8086") + "/query",
                               "--data-urlencode", "db=tavikw", "--data-urlencode", "epoch=s",
                               "--data-urlencode", "q=" + q});
    return r.out;
}

// A failed assertion here leaves only this helper; the calling test is marked as failed but goes
// on.
void influx_server(const char* cmd) {
    const char* dir = getenv("TAVIK_INFLUX_DIR");
    ASSERT_NE(dir, nullptr) << "TAVIK_INFLUX_DIR is not set: run the tests through run_tests.sh";
    RunResult r = run_program({"/bin/bash", TAVIK_SOURCE_DIR "/scripts/influxdb.sh", cmd, dir});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The value points at s without copying it, so s must stay valid as long as the value is used. The
// cast is there because the field is not const.
T_var_value str(const char* s) {
    T_var_value v{};
    v.type = TVT_STR;
    v.str = (char*)s;
    return v;
}

// Each test gets its own connection, log path and token, while the configuration, the device table
// and both servers are shared by the suite. Tests therefore use device numbers of their own and
// clear the rows or series of those they check by content.
class DclExport : public LogFileTest {
  protected:
    static DclConfig* conf;
    MYSQL* db = nullptr;
    int token = -1;
    TempDir out;
    // The initialiser reads out.path, so out has to be declared before this member.
    std::string file = out.path + "/dcl.log";

    static void SetUpTestSuite() {
        conf = new DclConfig;
        ASSERT_EQ(quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300), 0);
        init_device_locks();
    }
    static void TearDownTestSuite() {
        delete conf;
    }
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_STATIS] = QDL_WARN;
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        dcl_fresh(db);
        dcl.logfile = file.c_str();
        dcl.skip_dcl_file = dcl.skip_dcl_db = dcl.skip_dcl_stream = 0;
        // The tests compare these counters with absolute numbers, so they must start from zero.
        dcl_stats = {};
        token = dcl_register();
        ASSERT_GE(token, 0);
    }
    void TearDown() override {
        // The global must let go of the path before the fixture, which owns the string, is
        // destroyed.
        dcl.logfile = nullptr;
        mysql_close(db);
        LogFileTest::TearDown();
    }
    // Replaces all flags of the device and forgets its last forced sync, so the next unchanged
    // value counts as the first of its period and is written.
    static void device(T_devid d, uint16_t flags) {
        device_flags(d).store(flags);
        d_devices[d].last_dcl_forced_sync = 0;
    }
    // Zero stands for "none" here: device 0 and extra id 0 are passed on as null pointers.
    void log(T_devid d, T_dcl_id atom, T_var_value v, uint16_t changed = 1,
             const char* etxt = nullptr, uint16_t eid = 0) {
        T_dcl_atom a = {atom, atom == DCL_ATOM_AGVER ? DCL_CONTEXT_AGENT : DCL_CONTEXT_DEVICE,
                        DCL_NATURE_REPORTED};
        ASSERT_EQ(dcl_logone(token, DCL_SOURCE_DEVICE, changed, a, v, d ? &d : nullptr,
                             eid ? &eid : nullptr, etxt),
                  0);
    }
    /* Collects, then gives the new records times of their own from base on. */
    void collect_at(time_t base) {
        // The lock is held over both collecting and stamping, so no export under the same lock can
        // see a new record with its original time.
        pthread_mutex_lock(&dcl.proc.items_lock);
        int from = dcl.proc.taken;
        dcl_process_structure(token);
        // Times follow the order of collection, one second apart: with base 1700002000 the fourth
        // new record gets 1700002003. Records from earlier calls keep theirs.
        for (int i = from; i < dcl.proc.taken; i++)
            dcl.proc.items[i].content.occured = base + (i - from);
        pthread_mutex_unlock(&dcl.proc.items_lock);
    }
    // op is a set of channel bits. The default reaches all three sinks, and tests of a single
    // channel pass that channel's bit, with force off.
    void run(int force = 1, int op = 7) {
        dcl_process_data(nullptr, nullptr, db, force, op);
    }
    std::string rows(T_devid lo, T_devid hi) {
        // CONCAT_WS leaves out nulls, so each nullable column is turned into 'N' to keep the
        // positions fixed. Rows without a device count as device 0, and the order by id shows the
        // order of insertion. No rows at all give an empty string.
        return testdb_value(
            db, "SELECT IFNULL(GROUP_CONCAT(CONCAT_WS(',', source, atom, IFNULL(id_device, 'N'), "
                "IFNULL(extra_id, 'N'), IFNULL(extra_txt, 'N'), value_txt, "
                "UNIX_TIMESTAMP(change_timestamp)) ORDER BY id SEPARATOR '|'), '') FROM "
                "data_change_log WHERE IFNULL(id_device, 0) BETWEEN " +
                    std::to_string(lo) + " AND " + std::to_string(hi));
    }
    void clear_rows(T_devid lo, T_devid hi) {
        ASSERT_TRUE(testdb_exec(db, "DELETE FROM data_change_log WHERE IFNULL(id_device, 0) "
                                    "BETWEEN " +
                                        std::to_string(lo) + " AND " + std::to_string(hi)));
    }
};
DclConfig* DclExport::conf = nullptr;

} // namespace

// One record per value type, plus one without a device, goes through a single run; then each sink
// is compared with the form it should hold.
TEST_F(DclExport, EveryValueTypeReachesAllThreeSinks) {
    const T_devid d = 40001;
    device(d, POS_USED | REG_IN_DB);
    clear_rows(0, 0);
    clear_rows(d, d);
    influx("DROP SERIES FROM devdata WHERE device='40001'");
    // Quotes, a backslash and a line break are treated differently by the sinks: the database
    // keeps them raw, the file writes only the line break as \x0a, and InfluxDB's JSON answer
    // escapes all three.
    const char* sim = "SIM \"one\" \\ two\nthree";
    T_var_value l{}, u{}, f{}, b{};
    // 5000000000 does not fit into 32 bits, so a value cut short on the way would show.
    l.type = TVT_LONG, l.lnum = 5000000000L;
    u.type = TVT_ULONG, u.bnum = 123456;
    f.type = TVT_FLO, f.real = -71.25;
    b.type = TVT_SBOOL, b.num = 1;
    log(d, DCL_ATOM_SELECTED_SIM, str(sim), 1, "e\ttxt", 9);
    log(d, DCL_ATOM_TEMPERATURE, dcl_num(42));
    log(d, DCL_ATOM_ROOTAVAIL, l);
    log(d, DCL_ATOM_MEMAVAIL, u);
    log(d, DCL_ATOM_SIGSTR, f);
    log(d, DCL_ATOM_REBOOTS, b);
    log(0, DCL_ATOM_FWVER, str("no device"));
    const time_t t0 = 1700000000;
    collect_at(t0);
    run();
    // The record without a device counts as handled by the stream as well, although it is not sent
    // there; otherwise one would remain.
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 0);
    EXPECT_EQ(dcl.proc.taken - dcl.proc.dbsaved, 0);

    EXPECT_EQ(rows(d, d), "3,1,40001,9,e\ttxt,SIM \"one\" \\ two\nthree,1700000000|"
                          "3,2,40001,N,N,42,1700000001|3,4,40001,N,N,5000000000,1700000002|"
                          "3,3,40001,N,N,123456,1700000003|3,9,40001,N,N,-71.25,1700000004|"
                          "3,5,40001,N,N,1,1700000005");
    EXPECT_EQ(rows(0, 0), "3,6,N,N,N,no device,1700000006") << "no device: database only";

    std::string points = influx("SELECT * FROM devdata WHERE device='40001'");
    // After the time, the answer lists its columns by name: Allocable memory, Reboot counter,
    // RootFS free space, Selected SIM card, Signal Strength, Temperature. The number of nulls
    // before a value thus shows which field it went into; 42 comes after five.
    for (const char* want : {"[1700000000,null,null,null,\"SIM \\\"one\\\" \\\\ two\\nthree\"",
                             "[1700000001,null,null,null,null,null,42,",
                             "[1700000002,null,null,5000000000,", "[1700000003,123456,",
                             "[1700000004,null,null,null,null,-71.25,",
                             "[1700000005,null,1,"})
        EXPECT_NE(points.find(want), std::string::npos) << want << " in " << points;
    EXPECT_EQ(points.find("no device"), std::string::npos);

    std::string lines;
    T_devid_str ds;
    didstr_fast(ds, d);
    // Only six lines are expected for seven records. Since the whole file is compared, a line for
    // the record without a device would fail the test.
    for (int i = 0; i < 6; i++) {
        char when[32];
        time_t t = t0 + i;
        quvlib_gettime(when, sizeof when, QTFMT_FULL, &t);
        static const char* const atom[] = {"Selected SIM card", "Temperature", "RootFS free space",
                                          "Allocable memory", "Signal Strength", "Reboot counter"};
        static const char* const val[] = {"SIM \"one\" \\ two\\x0athree", "42", "5000000000",
                                         "123456", "-71.25", "1"};
        lines += std::string("[") + when + "] ATOM [" + atom[i] +
                 "/reported/device/device] DevID(ABCD)/eID/eTXT [40001(" + ds + ")/" +
                 (i == 0 ? "9/e\\x09txt" : "0/") + "]: " + val[i] + "\n";
    }
    EXPECT_EQ(read_file(file), lines);
}

/* InfluxDB down for a while: the range stays, the backlog stays within its
 * cap (oldest dropped, counted); back up: each kept record arrives once, at
 * its own time. A missing database (404) is not delivery; a 400 is dropped. */
TEST_F(DclExport, StreamOutageRefusalsAndBadData) {
    const T_devid d = 40002;
    device(d, POS_USED | REG_IN_DB);
    dcl.skip_dcl_db = dcl.skip_dcl_file = 1;
    influx("DROP SERIES FROM devdata WHERE device='40002'");
    // Checks the configured limit before it is replaced by one small enough to overrun with 500
    // records.
    EXPECT_EQ(dcl_stream_backlog_max, 400000) << "DCL_STREAM_BACKLOG";
    const int saved_max = dcl_stream_backlog_max;
    dcl_stream_backlog_max = 300;

    influx_server("stop");
    const time_t t0 = 1700001000;
    for (int i = 0; i < 500; i++)
        log(d, DCL_ATOM_SIGSTR, dcl_num(i));
    collect_at(t0);
    run();
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 300) << "the backlog is capped";
    // Index 0 counts for the stream and index 1 for the database. Of 500 records 300 may stay, so
    // 200 are dropped.
    EXPECT_EQ(dcl_stats.backlog_dropped[0], 200u);
    EXPECT_EQ(with("DCL: stream backlog over 300 records, dropped the 200 oldest").size(), 1u);
    EXPECT_LE(dcl.proc.allocated, 1024) << "memory stays bounded by the cap";
    // A second run during the outage finds the backlog exactly at its cap and must drop nothing
    // more.
    run();
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 300);

    influx_server("start");
    run();
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 0);
    std::string got = influx("SELECT COUNT(\"Signal Strength\"), MIN(\"Signal Strength\") FROM "
                             "devdata WHERE device='40002'");
    // The values were 0 to 499 in order, so a minimum of 200 proves that the oldest were dropped
    // and not the newest. The leading 0 is the time InfluxDB gives to an aggregate without a time
    // range.
    EXPECT_NE(got.find("[0,300,200]"), std::string::npos) << got;
    // The last record was stamped 1700001000 + 499, so it must be found at that second and not at
    // the time of delivery.
    got = influx("SELECT * FROM devdata WHERE device='40002' AND time = 1700001499s");
    EXPECT_NE(got.find("[1700001499,"), std::string::npos) << "own time: " << got;
    run(); /* nothing new: no doubles */
    got = influx("SELECT COUNT(\"Signal Strength\") FROM devdata WHERE device='40002'");
    EXPECT_NE(got.find("[0,300]"), std::string::npos) << got;

    /* The database gone: 404, the record stays pending. */
    influx("DROP DATABASE tavikw");
    log(d, DCL_ATOM_TEMPERATURE, dcl_num(5));
    collect_at(t0 + 600);
    run();
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 1);
    EXPECT_EQ(with("InfluxDB did not take a DCL batch (status 404)").size(), 1u);
    // The same pending record is expected to arrive once the database exists again; the tests that
    // follow need the database too.
    influx("CREATE DATABASE tavikw");
    run();
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 0);
    got = influx("SELECT COUNT(Temperature) FROM devdata WHERE device='40002'");
    EXPECT_NE(got.find("[0,1]"), std::string::npos) << got;

    /* A text where the field holds numbers: refused as bad, dropped, counted. */
    log(d, DCL_ATOM_TEMPERATURE, str("hot"));
    // The field already holds the number 5 from the step before, so InfluxDB answers the text with
    // a type conflict. Keeping such a record would block the stream for good, hence nothing may
    // stay pending.
    collect_at(t0 + 700);
    run();
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 0);
    EXPECT_EQ(dcl_stats.stream_refused, 1u);
    dcl_stream_backlog_max = saved_max;
}

/* Unchanged values once per grace period and device; atoms without the
 * database bit passed over; an unregistered device waits without holding
 * back others; a deleted one is passed over; the final pass passes over what
 * still waits. */
TEST_F(DclExport, DatabaseChannelRules) {
    const T_devid a = 40010, wait = 40011, other = 40012, gone = 40013;
    clear_rows(40010, 40019);
    device(a, POS_USED | REG_IN_DB);
    device(wait, POS_USED);
    device(other, POS_USED | REG_IN_DB);
    device(gone, DELETED);
    dcl.skip_dcl_stream = dcl.skip_dcl_file = 1;
    // Clears only the database bit and leaves the atom's other channels alone. The cast is needed
    // because ~ works on an int.
    dcl_id_logcfg[DCL_ATOM_FWVER] &= (uint16_t)~DCL_DB_EXPORT;

    log(a, DCL_ATOM_TEMPERATURE, dcl_num(1), 0);  /* unchanged, first of the day: written */
    log(gone, DCL_ATOM_TEMPERATURE, dcl_num(2));  /* deleted device: passed over */
    log(wait, DCL_ATOM_TEMPERATURE, dcl_num(3));  /* waits */
    log(other, DCL_ATOM_TEMPERATURE, dcl_num(4)); /* written all the same */
    log(a, DCL_ATOM_FWVER, str("1.0"));       /* no database bit */
    collect_at(1700002000);
    run();
    EXPECT_EQ(rows(40010, 40019), "3,2,40010,N,N,1,1700002000|3,2,40012,N,N,4,1700002003");
    // Of the five records only the first two, one written and one of a deleted device, lie before
    // the waiting one, so 5 - 2 = 3 stay open even though the fourth is already in the table.
    EXPECT_EQ(dcl.proc.taken - dcl.proc.dbsaved, 3) << "the synced count stops at the waiting one";
    EXPECT_GT(d_devices[a].last_dcl_forced_sync, 0);

    log(a, DCL_ATOM_TEMPERATURE, dcl_num(1), 0); /* unchanged again, same day: passed over */
    log(a, DCL_ATOM_TEMPERATURE, dcl_num(6), 1); /* changed: written */
    collect_at(1700002010);
    run();
    EXPECT_EQ(rows(40010, 40010), "3,2,40010,N,N,1,1700002000|3,2,40010,N,N,6,1700002011");

    device(wait, POS_USED | REG_IN_DB);
    run();
    // The late record comes second by id but keeps its own time, 1700002002. The fourth record
    // must not be written again when the position moves over it.
    EXPECT_EQ(rows(40011, 40012), "3,2,40012,N,N,4,1700002003|3,2,40011,N,N,3,1700002002")
        << "every record once";
    EXPECT_EQ(dcl.proc.taken - dcl.proc.dbsaved, 0);

    const T_devid never = 40014;
    device(never, POS_USED);
    log(never, DCL_ATOM_TEMPERATURE, dcl_num(7));
    log(a, DCL_ATOM_TEMPERATURE, dcl_num(8));
    collect_at(1700002020);
    // After the final pass there is no later run to wait for, so the record of the device that
    // never registered is counted and passed over instead of kept.
    dcl_end(nullptr, nullptr, db);
    EXPECT_EQ(rows(40014, 40014), "");
    EXPECT_EQ(dcl_stats.db_unregistered, 1u);
    EXPECT_EQ(with("DCL: 1 records of devices never registered in the DB passed over.").size(), 1u);
    // The three rows are the values 1, 6 and 8; the unchanged repeat was left out.
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM data_change_log WHERE id_device = 40010"),
              "3");
    dcl.initialized = 1; /* for dcl_fresh */
}

/* A refused insert keeps the records for the next run: three refusals,
 * then every record arrives once. */
TEST_F(DclExport, FailedInsertKeepsTheRecords) {
    const T_devid d = 40020;
    clear_rows(d, d);
    device(d, POS_USED | REG_IN_DB);
    dcl.skip_dcl_stream = dcl.skip_dcl_file = 1;
    // A trigger left behind by an aborted run would make the CREATE below fail.
    ASSERT_TRUE(testdb_exec(db, "DROP TRIGGER IF EXISTS dcl_refuse"));
    ASSERT_TRUE(testdb_exec(db, "CREATE TRIGGER dcl_refuse BEFORE INSERT ON data_change_log FOR "
                                "EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'"));
    for (int i = 0; i < 3; i++)
        log(d, DCL_ATOM_TEMPERATURE, dcl_num(i));
    collect_at(1700003000);
    for (int r = 0; r < 3; r++) {
        run();
        // The position must not move past records that the server refused, or they would never be
        // tried again.
        EXPECT_EQ(dcl.proc.dbsaved, 0) << "run " << r;
    }
    EXPECT_GE(with("Failed to sync DCL").size(), 3u);
    ASSERT_TRUE(testdb_exec(db, "DROP TRIGGER dcl_refuse"));
    run();
    EXPECT_EQ(rows(d, d), "3,2,40020,N,N,0,1700003000|3,2,40020,N,N,1,1700003001|"
                          "3,2,40020,N,N,2,1700003002");
    run();
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM data_change_log WHERE id_device = 40020"),
              "3");
}

/* One record waiting for its device holds back none of the records after
 * it, however many; a run stops at its deadline between statements and the
 * next takes up the rest; the final pass writes everything pending. */
TEST_F(DclExport, DatabaseRunsWriteEverythingPending) {
    const T_devid wait = 40030, d = 40031;
    clear_rows(wait, d);
    device(wait, POS_USED);
    device(d, POS_USED | REG_IN_DB);
    dcl.skip_dcl_stream = dcl.skip_dcl_file = 1;
    auto count = [&](T_devid x) {
        return testdb_value(db, "SELECT COUNT(*) FROM data_change_log WHERE id_device = " +
                                    std::to_string(x));
    };

    // This record comes first in the queue, so the synced position can't advance until its device
    // is registered.
    log(wait, DCL_ATOM_TEMPERATURE, dcl_num(-1));
    for (int i = 0; i < 5000; i++)
        log(d, DCL_ATOM_TEMPERATURE, dcl_num(i));
    collect_at(1700004000);
    run(0, DCL_DB_EXPORT);
    EXPECT_EQ(count(d), "5000") << "all written in the next run";
    EXPECT_EQ(dcl.proc.dbsaved, 0) << "the position stays at the waiting record";
    for (int i = 0; i < 5000; i++)
        log(d, DCL_ATOM_TEMPERATURE, dcl_num(5000 + i));
    collect_at(1700005000);
    run(0, DCL_DB_EXPORT);
    EXPECT_EQ(count(d), "10000") << "still not held back";
    device(wait, POS_USED | REG_IN_DB);
    // The run passes the 10000 records already written on its way and adds only the waiting one,
    // after which the position can catch up.
    run(0, DCL_DB_EXPORT);
    EXPECT_EQ(count(wait), "1");
    EXPECT_EQ(count(d), "10000") << "every record once";
    EXPECT_EQ(dcl.proc.taken - dcl.proc.dbsaved, 0);

    /* A deadline already passed: one statement, the rest next time. */
    for (int i = 0; i < 10000; i++)
        log(d, DCL_ATOM_TEMPERATURE, dcl_num(i));
    collect_at(1700006000);
    // The exporter is called directly here, so the test takes the lock itself and holds it until
    // the position has been moved.
    pthread_mutex_lock(&dcl.proc.items_lock);
    int first = dcl.proc.dbsaved, last = dcl.proc.taken;
    // A deadline of 0 lies in the past. One statement is still carried out, so even a late run
    // makes progress, and the return value is the number of records dealt with.
    int n = dcl_export_sql(nullptr, first, last, db, 0);
    EXPECT_EQ(n, DCL_DB_BATCH_MAX);
    EXPECT_EQ(dcl_export_sql(nullptr, first + n, last, db, dcl_now_ms() + 60000), last - first - n);
    // The direct calls leave the position where it was; without this line the next run would start
    // again at records already in the table.
    dcl.proc.dbsaved = last;
    pthread_mutex_unlock(&dcl.proc.items_lock);
    EXPECT_EQ(count(d), "20000");

    for (int i = 0; i < 30000; i++)
        log(d, DCL_ATOM_TEMPERATURE, dcl_num(i));
    collect_at(1700007000);
    dcl_end(nullptr, nullptr, db);
    // 20000 from before and 30000 from the final pass, which has to empty the queue without
    // stopping at a deadline.
    EXPECT_EQ(count(d), "50000");
    EXPECT_TRUE(with("not exported").empty());
    dcl.initialized = 1; /* for dcl_fresh */
}

/* A channel over its cap drops its oldest records but counts only those it
 * would have delivered: not records passed over (no channel bit, no device,
 * a deleted device, an unchanged value within the day). */
TEST_F(DclExport, DroppedCountsOnlyWhatWouldBeDelivered) {
    const T_devid d = 40040, quiet = 40041, gone = 40042;
    clear_rows(d, gone);
    device(d, POS_USED | REG_IN_DB);
    device(quiet, POS_USED | REG_IN_DB);
    device(gone, DELETED);
    // Puts the last forced sync at the present, so unchanged values of this device fall within the
    // day and are passed over.
    d_devices[quiet].last_dcl_forced_sync = time(nullptr);
    dcl.skip_dcl_stream = dcl.skip_dcl_file = 1;
    dcl_id_logcfg[DCL_ATOM_FWVER] &= (uint16_t)~DCL_DB_EXPORT;
    const int saved_max = dcl_backlog_max;
    dcl_backlog_max = 60;
    ASSERT_TRUE(testdb_exec(db, "DROP TRIGGER IF EXISTS dcl_refuse"));
    ASSERT_TRUE(testdb_exec(db, "CREATE TRIGGER dcl_refuse BEFORE INSERT ON data_change_log FOR "
                                "EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'"));
    for (int i = 0; i < 20; i++) {
        log(d, DCL_ATOM_FWVER, str("1.0"));              /* no database bit */
        log(quiet, DCL_ATOM_TEMPERATURE, dcl_num(1), 0); /* unchanged, written today */
        log(gone, DCL_ATOM_TEMPERATURE, dcl_num(2));     /* deleted device */
    }
    for (int i = 0; i < 100; i++)
        log(d, DCL_ATOM_TEMPERATURE, dcl_num(i));
    collect_at(1700008000);
    run(0, DCL_DB_EXPORT);
    // 160 records are queued and 60 may stay, so the 100 oldest go. The first 60 of them would
    // have been passed over anyway, which leaves 40 real losses.
    EXPECT_EQ(dcl_stats.backlog_dropped[1], 40u) << "60 passed over, 40 lost";
    EXPECT_EQ(with("DCL: SQL DB backlog over 60 records, dropped the 40 oldest").size(), 1u);
    ASSERT_TRUE(testdb_exec(db, "DROP TRIGGER dcl_refuse"));
    run(0, DCL_DB_EXPORT);
    // The values 40 to 99 remain, hence 60 rows with a minimum of 40. Adding 0 makes the server
    // compare the texts as numbers.
    EXPECT_EQ(testdb_value(db, "SELECT CONCAT(COUNT(*), ',', MIN(value_txt + 0)) FROM "
                               "data_change_log WHERE id_device = 40040"),
              "60,40");
    EXPECT_EQ(dcl.proc.taken - dcl.proc.dbsaved, 0);
    dcl_backlog_max = saved_max;
}

/* A stream run past its deadline stops after a delivered body and the next
 * run sends the rest: each point arrives once. */
TEST_F(DclExport, StreamRunStopsBetweenBodies) {
    const T_devid d = 40050;
    device(d, POS_USED | REG_IN_DB);
    dcl.skip_dcl_db = dcl.skip_dcl_file = 1;
    influx("DROP SERIES FROM devdata WHERE device='40050'");
    // Enough records that one request body can't hold them all, otherwise the early stop could not
    // be seen.
    for (int i = 0; i < 40000; i++)
        log(d, DCL_ATOM_SIGSTR, dcl_num(i));
    collect_at(1700010000);
    pthread_mutex_lock(&dcl.proc.items_lock);
    // done starts at -1, so the check that it is above zero also proves that the exporter set it.
    int first = dcl.proc.exported, last = dcl.proc.taken, done = -1;
    EXPECT_EQ(dcl_export_data(first, last, 0, &done), 0);
    EXPECT_GT(done, 0);
    EXPECT_LT(done, last - first) << "one body, then the deadline";
    // The exporter only reports how many records it delivered; moving the position is left to its
    // caller.
    dcl.proc.exported += done;
    pthread_mutex_unlock(&dcl.proc.items_lock);
    run(0, DCL_STREAM_EXPORT);
    EXPECT_EQ(dcl.proc.taken - dcl.proc.exported, 0);
    // InfluxDB overwrites a point that has the same series and time. Each record has a second of
    // its own, so the count equals the number of records delivered.
    std::string got = influx("SELECT COUNT(\"Signal Strength\") FROM devdata WHERE device='40050'");
    EXPECT_NE(got.find("[0,40000]"), std::string::npos) << got;
}
