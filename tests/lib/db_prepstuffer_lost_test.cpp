/* db_prepstuffer_lost_test.cpp -- the bulk executor when the server's reply to
 * a batch is lost after the commit (a proxy drops the connection at the
 * reply), and inside a caller's transaction, where a lost connection or a
 * deadlock fails the whole transaction. */
#include <unistd.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "db_proxy.h"
#include "db_test_util.h"

namespace {

const char* const daily_traffic_sql =
    "INSERT INTO netdevs_daily_traffic (netdev, time, tx_bytes, rx_bytes, tx_bytes_totals, "
    "rx_bytes_totals) VALUES (?, '1970-01-01', 0, 0, ?, ?)";

class PrepstufferLost : public DbTest {
  protected:
    std::vector<PsRow> rows = ps_rows(1000, 1, 0);
    std::unique_ptr<DbProxy> proxy;
    MYSQL* tcp = nullptr; /* through the proxy */

    void SetUp() override {
        DbTest::SetUp();
        int port = testdb_tcp_port();
        ASSERT_GT(port, 0);
        proxy = std::make_unique<DbProxy>(port);
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE netdevs_daily_traffic"));
    }
    void TearDown() override {
        if (tcp)
            close_db("PrepstufferLost", "teardown", &tcp);
        proxy.reset();
        testdb_exec(peer, "DROP TABLE IF EXISTS ps_nokey");
        testdb_exec(peer, "TRUNCATE TABLE netdevs_daily_traffic");
        ps_free(rows);
        DbTest::TearDown();
    }
    void connect(int transaction) {
        tcp = testdb_connect_tcp(proxy->port(), transaction);
        ASSERT_NE(tcp, nullptr);
    }
    long run_on(MYSQL* conn, const char* sql, std::vector<T_stuff_db_columndata> c, unsigned int n,
                int expanded, T_stuff_db_columndata* where = nullptr, int* succ = nullptr,
                short fatal = 1, short reset_when = 1) {
        return db_prepstuffer(nullptr, "PrepstufferLost", "run", conn, sql, 1, tt_ps, test_tables,
                              (unsigned short)c.size(), c.data(), nullptr, n, succ, where, 0, fatal,
                              reset_when, (unsigned short)expanded, nullptr);
    }
    /* Columns over rows [first, first + n) of cols. */
    static std::vector<T_stuff_db_columndata> shifted(std::vector<T_stuff_db_columndata> c,
                                                      size_t first) {
        for (T_stuff_db_columndata& x : c)
            x.array_start = (char*)x.array_start + first * sizeof(PsRow);
        return c;
    }
    long num_sum(size_t first, size_t n) {
        return std::accumulate(rows.begin() + first, rows.begin() + first + n, 0L,
                               [](long s, const PsRow& r) { return s + r.num; });
    }
};

/* Columns of a case, over the rows. */
enum LostCols {
    LC_DEVICE_NUM, /* id_device, num */
    LC_TRAFFIC,    /* netdev, tx and rx totals */
    LC_NUM_WHERE,  /* num, where id_device */
    LC_DEVICE,     /* id_device */
};

/* One batch of 1000 rows whose reply is dropped after the commit, under the
 * strictest rules (fatal, re-preparation after one failure). */
struct LostCase {
    const char* name;
    const char* seed; /* run on the peer first, or NULL */
    const char* sql;  /* a template, or finished text */
    int expanded;     /* sql is finished text */
    LostCols cols;
    int succ;          /* 1: the call gives a success value (77) */
    long want;         /* the result */
    const char* check; /* a query on the peer */
    const char* found; /* its expected value; "SUM" is the sum of the batch's num */
    const char* line;  /* a log line that tells what was decided */
};

#define PS_COUNT_SUM                                                                               \
    "SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT id_device), '/', SUM(num)) FROM "                 \
    "prepstuffer_test_table"
#define PS_SEED(n)                                                                                 \
    "INSERT INTO prepstuffer_test_table (id_device, num) SELECT seq, 0 FROM seq_1_to_" #n

const LostCase lost_cases[] = {
    {"plain insert without a key: failure, the batch once",
     "CREATE TABLE ps_nokey (id_device INT, num INT)",
     "INSERT INTO ps_nokey (id_device, num) VALUES (?,?)", 1, LC_DEVICE_NUM, 0, QRV_EDBQ,
     "SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT id_device), '/', SUM(num)) FROM ps_nokey",
     "1000/1000/SUM", "may or may not be stored and is not run again"},
    {"plain insert over a unique key: found stored", nullptr, sql_prep_insert_simple, 0,
     LC_DEVICE_NUM, 0, 0, PS_COUNT_SUM, "1000/1000/SUM",
     "found stored by its key after the lost reply"},
    {"first daily traffic rows of new interfaces: found stored", nullptr, daily_traffic_sql, 1,
     LC_TRAFFIC, 0, 0,
     "SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT netdev)) FROM netdevs_daily_traffic", "1000/1000",
     "found stored by its key after the lost reply"},
    {"insert-or-update: run again", nullptr, sql_prep_insert_ondupkey, 0, LC_DEVICE_NUM, 1, 77,
     PS_COUNT_SUM, "1000/1000/SUM", "is usable again"},
    {"update: run again", PS_SEED(1000), sql_prep_update_simple, 0, LC_NUM_WHERE, 1, 77,
     PS_COUNT_SUM, "1000/1000/SUM", "is usable again"},
    {"delete: run again", PS_SEED(1200), sql_prep_delete_where_in, 0, LC_DEVICE, 1, 77,
     "SELECT CONCAT(COUNT(*), '/', MIN(id_device)) FROM prepstuffer_test_table", "200/1001",
     "is usable again"},
};

TEST_F(PrepstufferLost, ReplyLostAfterCommitLeavesEachTableWithTheBatchOnce) {
    std::vector<T_stuff_db_columndata> all = ps_columns(rows.data());
    for (size_t k = 0; k < sizeof lost_cases / sizeof lost_cases[0]; k++) {
        const LostCase& c = lost_cases[k];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE prepstuffer_test_table"));
        if (c.seed) {
            ASSERT_TRUE(testdb_exec(peer, c.seed));
        }
        connect(0);
        std::vector<T_stuff_db_columndata> cols;
        T_stuff_db_columndata* where = nullptr;
        switch (c.cols) {
        case LC_DEVICE_NUM:
            cols = {all[0], all[1]};
            break;
        case LC_TRAFFIC:
            cols = {all[0], ps_col(TVT_ULONG, offsetof(PsRow, ulnum), "tx", rows.data()),
                    ps_col(TVT_ULONG, offsetof(PsRow, ulnum), "rx", rows.data())};
            break;
        case LC_NUM_WHERE:
            cols = {all[1]};
            where = &all[0];
            break;
        case LC_DEVICE:
            cols = {all[0]};
        }
        size_t lines = with(c.line).size();
        proxy->drop_next_execute_reply();
        int succ = 77;
        long got = run_on(tcp, c.sql, cols, 1000, c.expanded, where, c.succ ? &succ : nullptr);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(proxy->drops(), (int)k + 1);
        std::string want = c.found;
        if (size_t at = want.find("SUM"); at != std::string::npos)
            want.replace(at, 3, std::to_string(num_sum(0, 1000)));
        EXPECT_EQ(testdb_value(peer, c.check), want);
        EXPECT_EQ(with(c.line).size(), lines + 1);
        EXPECT_EQ(with("Attempting to re-prepare").size(), 0u);
        close_db("PrepstufferLost", "case", &tcp);
    }
}

TEST_F(PrepstufferLost, LostConnectionInsideATransactionFailsTheWholeTransaction) {
    connect(1);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    ASSERT_GE(run_on(tcp, sql_prep_insert_simple, cols, 500, 0), 0);
    unsigned long before = mysql_thread_id(tcp);
    proxy->drop_next_execute_reply();
    EXPECT_EQ(run_on(tcp, sql_prep_insert_simple, shifted(cols, 500), 500, 0), QRV_EDBQ);
    EXPECT_EQ(proxy->drops(), 1);
    EXPECT_EQ(with("Transaction on DB connection").size(), 1u);
    /* Nothing of the transaction was committed, not even the second batch alone. */
    EXPECT_EQ(testdb_value(peer, "SELECT COUNT(*) FROM prepstuffer_test_table"), "0");
    /* The caller starts again; the new session is a transaction as well, so
     * nothing is committed before the caller says so. */
    mysql_rollback(tcp);
    EXPECT_NE(mysql_thread_id(tcp), before);
    ASSERT_GE(run_on(tcp, sql_prep_insert_simple, cols, 1000, 0), 0);
    EXPECT_EQ(testdb_value(tcp, "SELECT @@autocommit"), "0");
    EXPECT_EQ(testdb_value(peer, "SELECT COUNT(*) FROM prepstuffer_test_table"), "0");
    ASSERT_EQ(mysql_commit(tcp), 0);
    ps_check(peer, rows);
}

TEST_F(PrepstufferLost, DeadlockInsideATransactionFailsItWithoutARun) {
    ASSERT_TRUE(testdb_exec(peer, "INSERT INTO prepstuffer_test_table (id_device, num) "
                                  "SELECT seq, 0 FROM seq_1_to_1000"));
    MYSQL* tx = open_db("PrepstufferLost", "tx", QDL_ERR, 1);
    ASSERT_NE(tx, nullptr);
    MYSQL* other = testdb_connect();
    ASSERT_NE(other, nullptr);
    /* A bounded wait, in case the batch were run again behind the other's locks. */
    ASSERT_TRUE(testdb_exec(tx, "SET SESSION innodb_lock_wait_timeout = 2"));
    /* Device d's row of the batch: num set where id_device is d. */
    auto update_device = [&](int d) {
        std::vector<T_stuff_db_columndata> c = shifted(ps_columns(rows.data()), (size_t)d - 1);
        std::vector<T_stuff_db_columndata> set = {c[1]};
        return run_on(tx, sql_prep_update_simple, set, 1, 0, &c[0]);
    };
    ASSERT_NE(rows[1].num, 0);
    /* tx holds device 2; the other, heavier, holds 3..1000 and waits for 2. */
    ASSERT_GE(update_device(2), 0);
    /* Read committed: its scan passes over device 2 without waiting for it. */
    ASSERT_TRUE(testdb_exec(other, "SET SESSION innodb_lock_wait_timeout = 5"));
    ASSERT_TRUE(testdb_exec(other, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"));
    ASSERT_TRUE(testdb_exec(other, "START TRANSACTION"));
    ASSERT_TRUE(testdb_exec(other, "UPDATE prepstuffer_test_table SET num = 5 WHERE id_device "
                                   "BETWEEN 3 AND 1000"));
    const char* wait2 = "UPDATE prepstuffer_test_table SET num = 6 WHERE id_device = 2";
    ASSERT_EQ(mysql_send_query(other, wait2, strlen(wait2)), 0);
    /* Its query runs, then waits for the lock. */
    std::string busy = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND = "
                       "'Query' AND ID = " +
                       std::to_string(mysql_thread_id(other));
    for (int i = 0; i < 100 && testdb_value(peer, busy) != "1"; i++)
        usleep(20000);
    usleep(200000);
    long executes = session_status(tx, "Com_stmt_execute");
    /* Device 3 closes the cycle; tx is the lighter one and is rolled back. */
    EXPECT_EQ(update_device(3), QRV_EDBQ);
    EXPECT_EQ(session_status(tx, "Com_stmt_execute"), executes + 1);
    EXPECT_EQ(with("Transaction on DB connection").size(), 1u);
    EXPECT_EQ(with("(deadlock)").size(), 1u);
    EXPECT_EQ(with("Attempting to re-prepare").size(), 0u);
    EXPECT_EQ(mysql_read_query_result(other), 0) << mysql_error(other);
    ASSERT_TRUE(testdb_exec(other, "ROLLBACK"));
    mysql_close(other);
    /* The deadlock rolled back all of tx: its first update is gone too. */
    ASSERT_EQ(mysql_commit(tx), 0);
    EXPECT_EQ(testdb_value(peer, "SELECT SUM(num) FROM prepstuffer_test_table"), "0");
    close_db("PrepstufferLost", "tx", &tx);
}

/* Which plain inserts show a stored copy by a duplicate key, against the schema. */
TEST_F(PrepstufferLost, InsertIsKeyedOnlyWhenItSetsAWholeUniqueKey) {
    ASSERT_TRUE(testdb_exec(peer, "CREATE TABLE ps_nokey (id_device INT NULL, num INT, "
                                  "UNIQUE KEY (id_device))"));
    const struct {
        const char* sql;
        int keyed;
    } cases[] = {
        {"INSERT INTO prepstuffer_test_table (id_device,num) VALUES (?,?)", 1},
        {"insert into  prepstuffer_test_table ( num , id_device ) values (?,?)", 1},
        {daily_traffic_sql, 1},
        {"INSERT INTO sim_cards (iccid, device_last_seen) VALUES (?,?)", 1},
        {"INSERT INTO netdevs_daily_traffic (netdev, tx_bytes) VALUES (?,?)", 0}, /* part */
        {"INSERT INTO prepstuffer_test_table (id, num) VALUES (?,?)", 0},         /* generated */
        {"INSERT INTO ps_nokey (id_device, num) VALUES (?,?)", 0},                /* nullable */
        {"INSERT INTO config_values (profile_id, key_name) VALUES (?,?)", 0},     /* no key */
        {"INSERT INTO prepstuffer_test_table (id_device,num) VALUES (?,?) ON DUPLICATE KEY "
         "UPDATE num=num+1",
         0},
        {"INSERT IGNORE INTO prepstuffer_test_table (id_device) VALUES (?)", 0},
        {"INSERT INTO prepstuffer_test_table SET id_device=?", 0},
        {"INSERT INTO prepstuffer_test_table (id_device) SELECT 1", 0},
        {"INSERT INTO `prepstuffer_test_table` (id_device) VALUES (?)", 0},
        {"INSERT INTO prepstuffer_test_table' OR '1 (id_device) VALUES (?)", 0},
        {"INSERT INTO prepstuffer_test_table (id_device, num') VALUES (?)", 0},
        {"UPDATE prepstuffer_test_table SET num=? WHERE id_device=?", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prepstuffer_insert_keyed(db, c.sql), c.keyed) << c.sql;
}

} // namespace
