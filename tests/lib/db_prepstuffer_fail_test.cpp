/* db_prepstuffer_fail_test.cpp -- the bulk executor under failure: counting
 * failed executions towards re-preparation, the fatal rule, preparations that
 * fail, tables altered under cached statements, and connections the server
 * kills between two batches. */
#include "db_test_util.h"

namespace {

class PrepstufferFail : public DbTest {
  protected:
    std::vector<PsRow> rows = ps_rows(2000, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());

    void TearDown() override {
        ps_free(rows);
        testdb_exec(peer, "DROP TABLE IF EXISTS ps_alter, ps_late, ps_nokey");
        DbTest::TearDown();
    }
    long prepares() {
        return session_status(db, "Com_stmt_prepare");
    }
    /* An executor call on a finished text. */
    long run_text(const char* sql, std::vector<T_stuff_db_columndata> c, unsigned n,
                  short reset_when = 3, short fatal = 0) {
        return db_prepstuffer(nullptr, "PrepstufferFail", "text", db, sql, 0, nullptr, nullptr,
                              (unsigned short)c.size(), c.data(), nullptr, n, nullptr, nullptr, 0,
                              fatal, reset_when, 1, nullptr);
    }
};

TEST_F(PrepstufferFail, FailuresAddUpToOneRePreparation) {
    ASSERT_GE(run(sql_prep_insert_simple, cols, 3), 0);
    /* The same rows again: every execution fails on the unique key. */
    long p = prepares();
    for (int i = 1; i <= 2; i++)
        EXPECT_EQ(run(sql_prep_insert_simple, cols, 3), QRV_EDBQ) << i;
    EXPECT_EQ(prepares(), p);
    EXPECT_EQ(with("Attempting to re-prepare").size(), 0u);
    /* The third consecutive failure prepares once more and runs again. */
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3), QRV_EDBQ);
    EXPECT_EQ(prepares(), p + 1);
    EXPECT_EQ(with("Attempting to re-prepare the query again").size(), 1u);
    EXPECT_EQ(
        with("Unable to execute prepared SQL query: INSERT INTO prepstuffer_test_table").size(),
        4u);
    /* A success clears the count. */
    std::vector<PsRow> fresh = ps_rows(3, 100, 0);
    ASSERT_GE(run(sql_prep_insert_simple, ps_columns(fresh.data()), 3), 0);
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3), QRV_EDBQ);
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3), QRV_EDBQ);
    EXPECT_EQ(prepares(), p + 1);
    ps_free(fresh);

    /* reset_when 1 without fatal: one re-preparation per run, then the error. */
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3, nullptr, nullptr, 0, 0, 1), QRV_EDBQ);
    EXPECT_EQ(prepares(), p + 2);
}

TEST_F(PrepstufferFail, FatalStatementThatStillFailsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_GE(run(sql_prep_insert_simple, cols, 3), 0);
    EXPECT_EXIT(run(sql_prep_insert_simple, cols, 3, nullptr, nullptr, 0, 1, 1),
                ::testing::ExitedWithCode(256 + QRV_EDBQ),
                "Self abort initiated: Fatal: SQL query failed after re-prepare, DB connection "
                "supposedly unusable.");
    /* With reset_when 2 the repeated execution cannot reach the count again. */
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3, nullptr, nullptr, 0, 1, 2), QRV_EDBQ);
    EXPECT_EQ(run(sql_prep_insert_simple, cols, 3, nullptr, nullptr, 0, 1, 2), QRV_EDBQ);
}

TEST_F(PrepstufferFail, FailedPreparationIsRetriedByTheNextRun) {
    const char* sql = "INSERT INTO ps_late (id_device, num) VALUES (?,?)";
    std::vector<T_stuff_db_columndata> two = {cols[0], cols[1]};
    long p = prepares();
    /* Not fatal even with the strictest rule: nothing was executed. */
    EXPECT_EQ(run_text(sql, two, 10, 1, 1), QRV_EDBQ);
    EXPECT_EQ(with("Unable to prepare SQL query: INSERT INTO ps_late").size(), 1u);
    ASSERT_TRUE(testdb_exec(peer, "CREATE TABLE ps_late (id_device INT, num INT)"));
    EXPECT_GE(run_text(sql, two, 10, 1, 1), 0);
    EXPECT_EQ(prepares(), p + 2);
    EXPECT_EQ(testdb_value(peer, "SELECT COUNT(*) FROM ps_late"), "10");
}

TEST_F(PrepstufferFail, TableAlteredUnderTheCachedStatement) {
    ASSERT_TRUE(testdb_exec(peer, "CREATE TABLE ps_alter LIKE prepstuffer_test_table"));
    const char* sql = "INSERT INTO ps_alter (id_device,num,lnum,ulnum,str,sbool,flo,utime) "
                      "VALUES (?,?,?,?,?,?,?,FROM_UNIXTIME(?))";
    auto batch = [&](size_t first, unsigned n, short reset_when) {
        std::vector<T_stuff_db_columndata> c = cols;
        for (T_stuff_db_columndata& x : c)
            x.array_start = (char*)x.array_start + first * sizeof(PsRow);
        return run_text(sql, c, n, reset_when);
    };
    ASSERT_GE(batch(0, 500, 2), 0);
    /* Compatible changes: the cached statement goes on writing the right columns. */
    ASSERT_TRUE(testdb_exec(peer, "ALTER TABLE ps_alter ADD COLUMN extra INT FIRST, "
                                  "MODIFY str TEXT, MODIFY num BIGINT"));
    ASSERT_GE(batch(500, 500, 2), 0);
    /* A column the statement needs goes away: failures, then a re-preparation
     * that the server refuses, after which no broken statement is kept; once
     * the column is back, the next batch prepares afresh. */
    ASSERT_TRUE(testdb_exec(peer, "ALTER TABLE ps_alter RENAME COLUMN flo TO flo_away"));
    EXPECT_EQ(batch(1000, 500, 2), QRV_EDBQ);
    EXPECT_EQ(batch(1000, 500, 2), QRV_EDBQ);
    EXPECT_EQ(with("Attempting to re-prepare the query again").size(), 1u);
    EXPECT_EQ(with("Unable to prepare SQL query: INSERT INTO ps_alter").size(), 1u);
    ASSERT_TRUE(testdb_exec(peer, "ALTER TABLE ps_alter RENAME COLUMN flo_away TO flo"));
    long p = prepares();
    ASSERT_GE(batch(1000, 1000, 2), 0);
    EXPECT_EQ(prepares(), p + 1);
    ASSERT_TRUE(testdb_exec(peer,
                            "ALTER TABLE ps_alter DROP COLUMN extra, MODIFY str VARCHAR(255), "
                            "MODIFY num INT"));
    ASSERT_TRUE(testdb_exec(peer, "INSERT INTO prepstuffer_test_table (id_device,num,lnum,ulnum,"
                                  "str,sbool,flo,utime) SELECT id_device,num,lnum,ulnum,str,"
                                  "sbool,flo,utime FROM ps_alter"));
    ps_check(peer, rows);
}

TEST_F(PrepstufferFail, KilledConnectionLosesNothingAndWritesNothingTwice) {
    std::vector<T_stuff_db_columndata> upd = ps_columns(rows.data());
    /* Two statements cached on the connection before the kill. */
    ASSERT_GE(run(sql_prep_insert_simple, cols, 500, nullptr, nullptr, 0, 1, 3), 0);
    ASSERT_GE(run(sql_prep_insert_ondupkey, upd, 500, nullptr, nullptr, 0, 1, 3), 0);
    unsigned long before = mysql_thread_id(db);
    kill_db();
    /* The strictest rules: a lost batch would be an error, a wrong count an abort. */
    std::vector<T_stuff_db_columndata> c = cols;
    for (T_stuff_db_columndata& x : c)
        x.array_start = (char*)x.array_start + 500 * sizeof(PsRow);
    ASSERT_GE(run(sql_prep_insert_simple, c, 500, nullptr, nullptr, 0, 1, 3), 0);
    EXPECT_NE(mysql_thread_id(db), before);
    /* The other statement belonged to the old session too. */
    for (T_stuff_db_columndata& x : c)
        x.array_start = (char*)x.array_start + 500 * sizeof(PsRow);
    ASSERT_GE(run(sql_prep_insert_ondupkey, c, 500, nullptr, nullptr, 0, 1, 1), 0);
    /* Killed while idle, then a text never prepared before. */
    kill_db();
    for (T_stuff_db_columndata& x : c)
        x.array_start = (char*)x.array_start + 500 * sizeof(PsRow);
    T_stuff_db_columndata where = c[0];
    std::vector<T_stuff_db_columndata> set(c.begin() + 1, c.end());
    ASSERT_TRUE(testdb_exec(peer, "INSERT INTO prepstuffer_test_table (id_device) "
                                  "SELECT seq FROM seq_1501_to_2000"));
    ASSERT_GE(run(sql_prep_update_simple, set, 500, nullptr, &where, 0, 1, 1), 0);
    /* Each lost batch was re-run on the new session before any failure counted. */
    EXPECT_GE(with("is usable again").size(), 2u);
    EXPECT_EQ(with("Attempting to re-prepare").size(), 0u);
    ps_check(peer, rows);
}

TEST_F(PrepstufferFail, KillBetweenBatchesOfATableWithoutKeys) {
    ASSERT_TRUE(testdb_exec(peer, "CREATE TABLE ps_nokey (id_device INT, num INT)"));
    const char* sql = "INSERT INTO ps_nokey (id_device, num) VALUES (?,?)";
    std::vector<T_stuff_db_columndata> two = {cols[0], cols[1]};
    ASSERT_GE(run_text(sql, two, 1000, 3, 1), 0);
    kill_db();
    for (T_stuff_db_columndata& x : two)
        x.array_start = (char*)x.array_start + 1000 * sizeof(PsRow);
    ASSERT_GE(run_text(sql, two, 1000, 3, 1), 0);
    EXPECT_EQ(testdb_value(peer, "SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT id_device), '/', "
                                 "MIN(id_device), '/', MAX(id_device)) FROM ps_nokey"),
              "2000/2000/1/2000");
}

} // namespace
