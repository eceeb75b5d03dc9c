/* db_prepstuffer_cache_test.cpp -- the executor's statement cache: growth
 * steps, the bounds on entries and on statements per connection, release of
 * a closed connection's statements, parallel runs on several connections and
 * the pause on a busy statement. The cache is process-wide, so the growth
 * test comes first. */
#include <chrono>
#include <cstring>
#include <thread>

#include "db_test_util.h"

namespace {

// The tests share one cache, so each takes its own range of k: 0 to 260 for growth, from 1000 for
// the bounds, from 900000 for the release. The two lookups below read the cache's own arrays under
// its mutexes and run no statement.
class PrepstufferCache : public DbTest {
  protected:
    /* A text of its own per k, prepared and run once on conn. */
    long distinct(int k, MYSQL* conn) {
        // The id is written into the text instead of being bound, so each k is a different
        // statement to the cache: k=0 ends in id_device=-1, k=260 in id_device=-261. Negative ids
        // keep the updates away from the rows that ps_rows numbers from 1.
        std::string sql =
            "UPDATE prepstuffer_test_table SET num=? WHERE id_device=" + std::to_string(-k - 1);
        static int v = 1;
        T_stuff_db_columndata c = ps_col(TVT_NUM, 0, "num", &v, 0, 0);
        return db_prepstuffer(nullptr, "PrepstufferCache", "distinct", conn, sql.c_str(), 0,
                              nullptr, nullptr, 1, &c, nullptr, 1, nullptr, nullptr, 0, 0, 3, 1,
                              nullptr);
    }
    /* 1 when a run holds the slot of conn in the entry of query. */
    static int slot_taken(const std::string& query, MYSQL* conn) {
        T_stuff_entry* e = entry_of(query);
        if (!e)
            return 0;
        int taken = 0;
        // The list of slots is read only under matching_lock. A run that executes holds the lock
        // of its own slot, so the two can be told apart.
        pthread_mutex_lock(&e->matching_lock);
        for (unsigned short i = 0; i < e->db_conns_prepared; i++) {
            T_db_conn_with_lock* s = e->db_conns[i];
            if (s->db_connection != conn)
                continue;
            // Trylock fails exactly when the slot is held, and it never blocks the test. When it
            // succeeds the test owns the slot itself and must give it back, or later runs would
            // find the statement busy.
            taken = pthread_mutex_trylock(&s->lock) != 0;
            if (!taken)
                pthread_mutex_unlock(&s->lock);
        }
        pthread_mutex_unlock(&e->matching_lock);
        return taken;
    }
    // Finds an entry by its complete text, so the query must be the finished SQL. Returns null
    // when the text is not cached.
    static T_stuff_entry* entry_of(const std::string& query) {
        pthread_mutex_lock(&prepstuffer_lock_match);
        T_stuff_entry* e = nullptr;
        for (unsigned short i = 0; i < prepstuffer_entries && !e; i++)
            if (query == prepstuffer_head[i].query)
                e = &prepstuffer_head[i];
        pthread_mutex_unlock(&prepstuffer_lock_match);
        return e;
    }
};

TEST_F(PrepstufferCache, GrowsInTheDocumentedSteps) {
    ASSERT_EQ(prepstuffer_entries, 0) << "must run first in a fresh process";
    std::vector<std::pair<int, int>> steps; /* (entries before the new text, allocated after) */
    // 261 texts are the fewest that reach the last step: the 21st text finds 20 entries in 20
    // places and grows the table to 80, the 81st to 260, the 261st to 800. Each step adds three
    // times as many places as the one before: 20, 60, 180, 540.
    for (int k = 0; k < 261; k++) {
        int before = prepstuffer_entries;
        int alloc = prepstuffer_allocated;
        ASSERT_EQ(distinct(k, db), 0) << k;
        if (prepstuffer_allocated != alloc)
            steps.push_back({before, prepstuffer_allocated});
        else if (k == 0)
            steps.push_back({0, prepstuffer_allocated});
    }
    std::vector<std::pair<int, int>> want = {{0, 20}, {20, 80}, {80, 260}, {260, 800}};
    EXPECT_EQ(steps, want);
    EXPECT_EQ(prepstuffer_entries, 261);
}

TEST_F(PrepstufferCache, EntriesAndStatementsPerConnectionStayBounded) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_INFO);
    // The counter covers the whole server, so statements open before the loop are subtracted.
    // Other clients preparing at the same time would disturb it.
    long base = global_status(peer, "Prepared_stmt_count");
    // 300 texts more than the table can hold, so the later ones must take over places already in
    // use.
    int n = PREPSTUFFER_MAX_ENTRIES + 300;
    for (int k = 0; k < n; k++) {
        ASSERT_EQ(distinct(1000 + k, db), 0) << k;
        ASSERT_LE(prepstuffer_allocated, PREPSTUFFER_MAX_ENTRIES);
        ASSERT_LE(prepstuffer_entries, prepstuffer_allocated);
        if (k % 500 == 0) {
            ASSERT_LE(global_status(peer, "Prepared_stmt_count") - base, PREPSTUFFER_CONN_STMTS);
        }
    }
    EXPECT_LE(global_status(peer, "Prepared_stmt_count") - base, PREPSTUFFER_CONN_STMTS);
    EXPECT_GT(with("Closed least recently used prepared query").size(), 0u);
    /* An early text whose statement was closed runs again. */
    EXPECT_EQ(distinct(1000, db), 0);
    EXPECT_EQ(distinct(1000 + n - 1, db), 0);
}

TEST_F(PrepstufferCache, CloseDbReleasesOnlyThatConnection) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_INFO);
    MYSQL* other = open_db("PrepstufferCache", "other", QDL_ERR, 0);
    ASSERT_NE(other, nullptr);
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(distinct(900000 + k, db), 0);
        ASSERT_EQ(distinct(900000 + k, other), 0);
    }
    // Taken while both connections hold their three statements, so the close must lower it by 3
    // and not by 6.
    long stmts = global_status(peer, "Prepared_stmt_count");
    char line[96];
    // The line is built before the close, because close_db sets the pointer to null.
    snprintf(line, sizeof line, "Released 3 prepstuffer prepared queries for connection %p.",
             (void*)other);
    close_db("PrepstufferCache", "other", &other);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(with(line).size(), 1u);
    /* A statement close has no reply: the server may count it a moment later. */
    long now = global_status(peer, "Prepared_stmt_count");
    // Waits at most 200 times 10 ms, about two seconds, and ends early once the count is right.
    for (int i = 0; i < 200 && now != stmts - 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = global_status(peer, "Prepared_stmt_count");
    }
    EXPECT_EQ(now, stmts - 3);
    /* The remaining connection keeps its statements. */
    long p = session_status(db, "Com_stmt_prepare");
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(distinct(900000 + k, db), 0);
    EXPECT_EQ(session_status(db, "Com_stmt_prepare"), p);
    // A count of 5 and a null connection are both refused with -1 and log the same line, hence two
    // matches below.
    EXPECT_EQ(db_prepstuffer_release_or_increase("t", "1", db, 5), -1);
    EXPECT_EQ(db_prepstuffer_release_or_increase("t", "1", nullptr, 0), -1);
    EXPECT_EQ(with("Invalid db_prepstuffer_release_or_increase call, callstack: "
                   "db_prepstuffer_release_or_increase,[1]:t")
                  .size(),
              2u);
}

TEST_F(PrepstufferCache, SameStatementOnSeveralConnectionsInParallel) {
    const int threads = 4, batches = 20, per = 100;
    std::vector<PsRow> rows = ps_rows(threads * batches * per, 1, 0);
    // Each worker writes only its own elements, so no lock is needed. A worker that cannot connect
    // leaves -100, which fails the check after the join.
    std::vector<long> results(threads * batches, -100);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            MYSQL* conn = open_db("worker", nullptr, QDL_ERR, 0);
            if (!conn)
                return;
            for (int b = 0; b < batches; b++) {
                // Batches do not overlap: t=1, b=3 is batch 23 and covers rows 2300 to 2399.
                PsRow* first = &rows[(size_t)(t * batches + b) * per];
                std::vector<T_stuff_db_columndata> cols = ps_columns(first);
                results[t * batches + b] =
                    db_prepstuffer(nullptr, "worker", "b", conn, sql_prep_insert_simple, 1, tt_ps,
                                   test_tables, (unsigned short)cols.size(), cols.data(), nullptr,
                                   per, nullptr, nullptr, 0, 1, 3, 0, nullptr);
            }
            close_db("worker", "end", &conn);
        });
    }
    for (std::thread& th : pool)
        th.join();
    for (long r : results)
        EXPECT_GE(r, 0);
    ps_check(peer, rows);
    ps_free(rows);
}

TEST_F(PrepstufferCache, BusyStatementPausesWithoutHoldingItsEntry) {
    ASSERT_TRUE(testdb_exec(peer, "CREATE TABLE IF NOT EXISTS ps_busy (a INT)"));
    const char* sql = "INSERT INTO ps_busy (a) VALUES (?)";
    int v = 7;
    T_stuff_db_columndata c = ps_col(TVT_NUM, 0, "a", &v, 0, 0);
    auto insert = [&](long* out, MYSQL* conn) {
        *out = db_prepstuffer(nullptr, "busy", "1", conn, sql, 0, nullptr, nullptr, 1, &c, nullptr,
                              1, nullptr, nullptr, 0, 0, 3, 1, nullptr);
    };
    // The table lock keeps the first insert waiting in the server, and so its statement slot
    // taken, until the test unlocks.
    ASSERT_TRUE(testdb_exec(peer, "LOCK TABLES ps_busy WRITE"));
    long first = -100, second = -100;
    /* Both runs use one connection: the second finds the statement taken. */
    std::thread a(insert, &first, db);
    /* The first run holds the statement (blocked by the table lock) before the second starts. */
    for (int i = 0; i < 500 && !slot_taken(sql, db); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(slot_taken(sql, db));
    // Started before the second run, so the measured time includes its whole pause.
    auto start = std::chrono::steady_clock::now();
    std::thread b(insert, &second, db);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    T_stuff_entry* e = entry_of(sql);
    ASSERT_NE(e, nullptr);
    // The second run is waiting by now. Getting matching_lock at once shows that it does not keep
    // the entry locked meanwhile, which would hold up runs of this text on other connections.
    EXPECT_EQ(pthread_mutex_trylock(&e->matching_lock), 0);
    pthread_mutex_unlock(&e->matching_lock);
    // Still the initial value: the second run has not returned.
    EXPECT_EQ(second, -100);
    ASSERT_TRUE(testdb_exec(peer, "UNLOCK TABLES"));
    a.join();
    b.join();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_GE(waited, PREPSTUFFER_BUSY_PAUSE);
    // Two rows: the run that had to wait was neither dropped nor executed twice.
    EXPECT_EQ(testdb_value(peer, "SELECT COUNT(*) FROM ps_busy"), "2");
    testdb_exec(peer, "DROP TABLE ps_busy");
}

} // namespace
