/* db_conn_test.cpp -- open_db connects as the daemon must (socket, user,
 * password and database from the settings, found rows, autocommit,
 * reconnection) and reports failures with the client's text; close_db. */
#include <errmsg.h>

#include <chrono>
#include <cstdlib>

#include "db_test_util.h"

namespace {

class DbConn : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        db_test_settings();
    }
    void TearDown() override {
        ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
        LogFileTest::TearDown();
    }
};

TEST_F(DbConn, OpensWithTheDaemonSettings) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_INFO);
    MYSQL* db = open_db("DbConn", nullptr, QDL_ERR, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(std::string(mysql_get_host_info(db)).find("socket"), std::string::npos);
    EXPECT_EQ(testdb_value(db, "SELECT CURRENT_USER()"), "tavikw@localhost");
    EXPECT_EQ(testdb_value(db, "SELECT DATABASE()"), TESTDB_NAME);
    EXPECT_EQ(testdb_value(db, "SELECT @@autocommit"), "1");
    /* Found rows: an UPDATE that changes nothing still reports its match. */
    ASSERT_TRUE(testdb_exec(db, "CREATE TEMPORARY TABLE fr (a INT)"));
    ASSERT_TRUE(testdb_exec(db, "INSERT INTO fr VALUES (1)"));
    ASSERT_TRUE(testdb_exec(db, "UPDATE fr SET a = 1"));
    EXPECT_EQ(mysql_affected_rows(db), 1u);
    char line[64];
    snprintf(line, sizeof line, "Opened up DB connection %p, autocommit.", (void*)db);
    EXPECT_EQ(with(line).size(), 1u);
    close_db("DbConn", "t", &db);
    EXPECT_EQ(db, nullptr);

    MYSQL* tx = open_db("DbConn", nullptr, QDL_ERR, 1);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(testdb_value(tx, "SELECT @@autocommit"), "0");
    snprintf(line, sizeof line, "Opened up DB connection %p, NOT autocommit.", (void*)tx);
    EXPECT_EQ(with(line).size(), 1u);
    close_db("DbConn", "t", &tx);
}

TEST_F(DbConn, ReconnectsAfterTheServerKilledIt) {
    MYSQL* peer = testdb_connect();
    ASSERT_NE(peer, nullptr);
    /* A transaction connection comes back without autocommit as well. */
    for (int transaction : {0, 1}) {
        MYSQL* db = open_db("DbConn", nullptr, QDL_ERR, transaction);
        ASSERT_NE(db, nullptr);
        unsigned long before = mysql_thread_id(db);
        ASSERT_TRUE(testdb_exec(peer, "KILL " + std::to_string(before)));
        EXPECT_EQ(testdb_value(db, "SELECT 41 + 1"), "42");
        EXPECT_NE(mysql_thread_id(db), before);
        EXPECT_EQ(testdb_value(db, "SELECT @@autocommit"), transaction ? "0" : "1");
        close_db("DbConn", "t", &db);
    }
    mysql_close(peer);
}

TEST_F(DbConn, FailuresCarryTheClientTextAndTheCallersBit) {
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=not-the-password"), 0);
    EXPECT_EQ(open_db("stat_cruncher", "thread start", QDL_ERR, 0), nullptr);
    EXPECT_EQ(with("stat_cruncher: Failed to connect to DB, error was: \"Access denied for user "
                   "'tavikw'@'localhost' (using password: YES)\" [thread start]")
                  .size(),
              1u);
    /* Below the logged level nothing is written. */
    EXPECT_EQ(open_db("quiet", "x", QDL_INFO, 0), nullptr);
    EXPECT_EQ(with("quiet: Failed").size(), 0u);
}

/* The client library reads the socket path from the environment once, so a
 * fresh process tries one that nobody listens on. */
TEST_F(DbConn, UnreachableServerLogsTheClientText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* sock = getenv("MYSQL_UNIX_PORT");
    ASSERT_NE(sock, nullptr);
    std::string saved = sock;
    setenv("MYSQL_UNIX_PORT", (dir.path + "/no.sock").c_str(), 1);
    EXPECT_EXIT(
        {
            MYSQL* none = open_db("listener", nullptr, QDL_ERR, 0);
            std::vector<std::string> l = with("listener: Failed to connect to DB, error was: \"");
            fprintf(stderr, "%s\n", l.empty() ? "<no line>" : l[0].c_str());
            exit(none == nullptr && l.size() == 1 && l[0].back() == '"' ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "error was: \"Can't connect to local server through socket '.*no\\.sock'");
    setenv("MYSQL_UNIX_PORT", saved.c_str(), 1);
}

/* Every connection carries the bounds, also after a reconnection: a
 * statement the server does not answer within the read bound fails as a
 * lost connection. Once the stop cut database work off, nothing is opened. */
TEST_F(DbConn, BoundedAndCutOff) {
    MYSQL* db = open_db("DbConn", nullptr, QDL_ERR, 0);
    ASSERT_NE(db, nullptr);
    const struct {
        mysql_option option;
        unsigned int want;
    } bounds[] = {{MYSQL_OPT_CONNECT_TIMEOUT, DB_CONNECT_TIMEOUT},
                  {MYSQL_OPT_READ_TIMEOUT, DB_READ_TIMEOUT},
                  {MYSQL_OPT_WRITE_TIMEOUT, DB_WRITE_TIMEOUT}};
    for (const auto& b : bounds) {
        unsigned int v = 0;
        ASSERT_EQ(mysql_get_optionv(db, b.option, &v), 0);
        EXPECT_EQ(v, b.want) << b.option;
    }
    const std::string sleep = "SELECT SLEEP(" + std::to_string(DB_READ_TIMEOUT + 30) + ")";
    auto from = std::chrono::steady_clock::now();
    EXPECT_NE(mysql_query(db, sleep.c_str()), 0);
    EXPECT_EQ(mysql_errno(db), (unsigned)CR_SERVER_LOST);
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(DB_READ_TIMEOUT + 10));
    EXPECT_EQ(testdb_value(db, "SELECT 41 + 1"), "42");
    close_db("DbConn", "t", &db);

    db_cutoff = 1;
    EXPECT_EQ(open_db("DbConn", nullptr, QDL_ERR, 0), nullptr);
    db_cutoff = 0;
}

TEST_F(DbConn, CloseDbRefusesBadCalls) {
    close_db("tunnellar", "line 12", nullptr);
    EXPECT_EQ(with("Invalid DB close call, callstack: close_db,[line 12]:tunnellar.").size(), 1u);
    MYSQL* gone = nullptr;
    close_db("tunnellar", "line 13", &gone);
    EXPECT_EQ(with("DB close call on already-closed connection. Callstack: close_db,[line 13]:"
                   "tunnellar.")
                  .size(),
              1u);
}

} // namespace
