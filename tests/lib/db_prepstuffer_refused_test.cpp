/* db_prepstuffer_refused_test.cpp -- the bulk executor with rows the server
 * refuses for their content (strict mode): every other row of the batch is
 * stored in the same run, each refused row is logged once with its table,
 * column and device and counts as written, for the insert, insert-or-update
 * and update templates, on their own and inside a caller's transaction; a
 * secret column's value stays out of the log. */
#include <cstddef>
#include <functional>

#include "db_test_util.h"

namespace {

/* A row with a number wider than its INT column can be, and a date as text. */
struct BadRow {
    int id_device;
    long num;
    const char* str;
    const char* when;
    const char* lnum; /* a number as text, into a BIGINT */
};

// The columns hold pointers into rows, so the caller's array must stay in place until the run has
// finished. id_device comes first; the update case below depends on that when it takes cols[0] out
// as the where column.
std::vector<T_stuff_db_columndata> bad_columns(BadRow* rows) {
    size_t s = sizeof(BadRow);
    T_stuff_db_columndata str = ps_col(TVT_STR, offsetof(BadRow, str), "str", rows, 0, s);
    T_stuff_db_columndata when = ps_col(TVT_STR, offsetof(BadRow, when), "utime", rows, 0, s);
    T_stuff_db_columndata lnum = ps_col(TVT_STR, offsetof(BadRow, lnum), "lnum", rows, 0, s);
    // The rows carry no text lengths, so the client library has to find the end of each string by
    // its terminating zero.
    str.indicator = when.indicator = lnum.indicator = STMT_INDICATOR_NTS;
    return {ps_col(TVT_NUM, offsetof(BadRow, id_device), "id_device", rows, 0, s),
            ps_col(TVT_LONG, offsetof(BadRow, num), "num", rows, 0, s), str, when, lnum};
}

// This lives at namespace scope because the spoiled row keeps nothing but the c_str() pointer,
// which must still be valid when the batch is sent.
const std::string too_long(300, 'x');

// One way to make a row unacceptable. apply changes a single field of an otherwise good row;
// column and err are what the log line must then name.
struct Spoil {
    const char* name;
    const char* column;
    int err;
    std::function<void(BadRow&)> apply;
};
// Each value passes through the client and fails at the server. 1L << 40 is 1099511627776, far
// above the INT maximum of 2147483647; in the UTF-8 case \xc3 opens a two-byte sequence, but \x28
// is not a continuation byte; the date has month 13.
const Spoil spoils[] = {
    {"text over its column", "str", 1406, [](BadRow& r) { r.str = too_long.c_str(); }},
    {"invalid UTF-8", "str", 1366, [](BadRow& r) { r.str = "bad\xc3\x28host"; }},
    {"number out of range", "num", 1264, [](BadRow& r) { r.num = 1L << 40; }},
    {"bad date", "utime", 1292, [](BadRow& r) { r.when = "2026-13-45 00:00:00"; }},
    {"number text with letters", "lnum", 1265, [](BadRow& r) { r.lnum = "12abc"; }},
};

// prefilled also decides what a refused row leaves behind: its old content if the row was there
// before, nothing at all if the run should have created it.
struct Template {
    const char* name;
    const char* sql;
    bool prefilled; /* the rows exist before the run */
};
const Template templates[] = {
    {"insert", sql_prep_insert_simple, false},
    {"insert-or-update", sql_prep_insert_ondupkey, true},
    {"update", sql_prep_update_simple, true},
};

class PrepstufferRefused : public DbTest {};

// Runs 3 templates with 5 kinds of bad value, each with and without a transaction, so 30 rounds
// over the same table.
TEST_F(PrepstufferRefused, RefusedRowsAreLoggedAndTheOthersStored) {
    const int n = 40;
    // These are zero-based entries, while the log counts rows from 1: entries 0 and 17 are
    // reported as rows 1 and 18, which are also their id_device values.
    const int bad[] = {0, 17}; /* first and in the middle */
    for (const Template& t : templates)
        for (const Spoil& sp : spoils)
            for (int txn = 0; txn <= 1; txn++) {
                SCOPED_TRACE(std::string(t.name) + ", " + sp.name + (txn ? ", transaction" : ""));
                // Every round compares the whole table, so it must start empty.
                ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE prepstuffer_test_table"));
                for (int i = 0; t.prefilled && i < n; i++) {
                    ASSERT_TRUE(testdb_exec(
                        peer, "INSERT INTO prepstuffer_test_table (id_device, num, str) "
                              "VALUES (" +
                                  std::to_string(i + 1) + ", -1, 'old')"));
                }
                // texts owns the strings that rows points to. Both vectors get their full size
                // here, because growing texts later could move short strings and leave the
                // pointers dangling.
                std::vector<std::string> texts(n);
                std::vector<BadRow> rows(n);
                for (int i = 0; i < n; i++) {
                    texts[i] = "row " + std::to_string(i + 1);
                    rows[i] = {i + 1, i * 10, texts[i].c_str(), "2026-01-02 03:04:05", "7"};
                }
                // Spoiling comes after the fill, which would otherwise overwrite the bad value.
                for (int b : bad)
                    sp.apply(rows[b]);
                std::vector<T_stuff_db_columndata> cols = bad_columns(rows.data());
                // The log keeps growing over the rounds, so the lines of this round are those
                // after the current count.
                size_t logged = with("Row refused by the server").size();

                if (txn) {
                    // With autocommit off the run becomes part of a transaction that the test
                    // itself ends. A rollback inside the executor would lose the good rows and
                    // show up in the table comparison.
                    ASSERT_EQ(mysql_autocommit(db, 0), 0);
                }
                long r;
                // The pointers are compared, not the texts, which works because the table above
                // stores this same pointer. The update template takes id_device as its where
                // column, so it is copied first and then removed from the columns to set.
                if (t.sql == sql_prep_update_simple) {
                    T_stuff_db_columndata where = cols[0];
                    cols.erase(cols.begin());
                    r = run(t.sql, cols, n, nullptr, &where);
                } else {
                    r = run(t.sql, cols, n);
                }
                // A negative result would mean failure; two refused rows must not turn the whole
                // batch into one.
                EXPECT_GE(r, 0);
                if (txn) {
                    // The commit must precede the check through peer, and autocommit must be back
                    // on before the next round.
                    EXPECT_EQ(mysql_commit(db), 0);
                    ASSERT_EQ(mysql_autocommit(db, 1), 0);
                }

                // IFNULL is needed because one NULL makes the whole concatenated row NULL, and
                // GROUP_CONCAT skips such rows. A kept old row, which has no utime or lnum, would
                // vanish from the result.
                std::string got =
                    testdb_value(peer, "SELECT GROUP_CONCAT(id_device, ':', num, ':', str, ':', "
                                       "IFNULL(utime, 'NULL'), ':', IFNULL(lnum, 'NULL') ORDER BY "
                                       "id_device) FROM prepstuffer_test_table");
                std::string want;
                // Builds the same text from the input. Entry 1 gives "2:10:row 2:2026-01-02
                // 03:04:05:7"; the refused entry 17 gives "18:-1:old:NULL:NULL" when prefilled and
                // is left out for the plain insert.
                for (int i = 0; i < n; i++) {
                    bool refused = i == bad[0] || i == bad[1];
                    if (refused && !t.prefilled)
                        continue;
                    want += (want.empty() ? "" : ",") + std::to_string(i + 1) + ":" +
                            (refused ? "-1:old:NULL:NULL"
                                     : std::to_string(i * 10) + ":" + texts[i] +
                                           ":2026-01-02 03:04:05:7");
                }
                EXPECT_EQ(got, want);

                std::vector<std::string> lines = with("Row refused by the server");
                // Exactly one line for each refused row, without repeats from a second attempt.
                // This has to be an ASSERT since the loop below indexes the new lines.
                ASSERT_EQ(lines.size(), logged + 2);
                // The lines are expected in row order, which matches bad because its entries
                // ascend.
                for (int k = 0; k < 2; k++) {
                    const std::string& l = lines[logged + k];
                    EXPECT_NE(l.find("table prepstuffer_test_table, column " +
                                     std::string(sp.column) + ", row " +
                                     std::to_string(bad[k] + 1) +
                                     " of 40 (id_device=" + std::to_string(bad[k] + 1) +
                                     "): Error(" + std::to_string(sp.err) + ")"),
                              std::string::npos)
                        << l;
                }
            }
    /* Counted as written: no failure towards re-preparation, nothing fatal. */
    EXPECT_EQ(with("Attempting to re-prepare").size(), 0u);
}

TEST_F(PrepstufferRefused, SecretValueStaysOutOfTheLog) {
    ASSERT_TRUE(testdb_exec(peer, "DELETE FROM devices"));
    // Device 2 is the refused one: the bytes 0xff and 0xfe never occur in valid UTF-8.
    struct Dev {
        int id_device;
        const char* token;
    } devs[3] = {{1, "0123456789abcdef0123456789abcdef"}, {2, "\xff\xfe"}, {3, "tok3"}};
    T_stuff_db_columndata token =
        ps_col(TVT_STR, offsetof(Dev, token), "device_token", devs, 0, sizeof(Dev));
    token.indicator = STMT_INDICATOR_NTS;
    std::vector<T_stuff_db_columndata> cols = {
        ps_col(TVT_NUM, offsetof(Dev, id_device), "id_device", devs, 0, sizeof(Dev)), token};
    const int tt_dev[] = {TT_DEVICES};
    EXPECT_GE(db_prepstuffer(nullptr, "DbTest", "secret", db, sql_prep_insert_simple, 1, tt_dev,
                             test_tables, 2, cols.data(), nullptr, 3, nullptr, nullptr, 0, 0, 3, 0,
                             nullptr),
              0);
    // The neighbours on both sides of the refused row are stored.
    EXPECT_EQ(testdb_value(peer, "SELECT GROUP_CONCAT(id_device ORDER BY id_device) FROM devices"),
              "1,3");
    std::vector<std::string> lines = with("Row refused by the server");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("table devices, column device_token, row 2 of 3 (id_device=2): "
                            "Error(1366) [22007] value not shown."),
              std::string::npos)
        << lines[0];
    // The server quotes invalid bytes as \xFF in its own error text, so passing that message on
    // unchanged would reveal the value too.
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("xFF"), std::string::npos) << l;
    ASSERT_TRUE(testdb_exec(peer, "DELETE FROM devices"));

    /* An SNMP community string is a credential too. */
    ASSERT_TRUE(testdb_exec(peer, "DELETE FROM snmp_requests"));
    // This row has no id_device column, so the log line has nothing to identify the row by and its
    // parentheses stay empty.
    struct Snmp {
        const char* address;
        const char* community;
    } reqs[2] = {{"10.0.0.1", "\xff\xfepublic"}, {"10.0.0.2", "private"}};
    std::vector<T_stuff_db_columndata> scols = {
        ps_col(TVT_STR, offsetof(Snmp, address), "address", reqs, 0, sizeof(Snmp)),
        ps_col(TVT_STR, offsetof(Snmp, community), "community_string", reqs, 0, sizeof(Snmp))};
    for (T_stuff_db_columndata& c : scols)
        c.indicator = STMT_INDICATOR_NTS;
    // A table list of its own, from which tt_snmp picks entry 1.
    const char* snmp_tables[] = {"", "snmp_requests"};
    const int tt_snmp[] = {1};
    EXPECT_GE(db_prepstuffer(nullptr, "DbTest", "secret", db, sql_prep_insert_simple, 1, tt_snmp,
                             snmp_tables, 2, scols.data(), nullptr, 2, nullptr, nullptr, 0, 0, 3, 0,
                             nullptr),
              0);
    EXPECT_EQ(testdb_value(peer, "SELECT GROUP_CONCAT(address) FROM snmp_requests"), "10.0.0.2");
    lines = with("Row refused by the server");
    // The line about the devices table is still in the log, so the new one is the second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("table snmp_requests, column community_string, row 1 of 2 (): "
                            "Error(1366) [22007] value not shown."),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[1].find("xFF"), std::string::npos) << lines[1];
    ASSERT_TRUE(testdb_exec(peer, "DELETE FROM snmp_requests"));
}

TEST_F(PrepstufferRefused, FlatValueRefusedForAllItsRows) {
    std::vector<PsRow> rows = ps_rows(5, 1, 0);
    std::vector<T_stuff_db_columndata> cols = ps_columns(rows.data());
    ASSERT_GE(run(sql_prep_insert_simple, cols, 5), 0);
    T_devid ids[] = {2, 4};
    // The columns keep a pointer to this variable, so it must live until the run returns.
    long wide = 1L << 40; /* beyond the INT column */
    T_stuff_db_columndata set = ps_col(TVT_LONG, 0, "num", &wide, 0, 0);
    // No array here: in flat mode the device ids come from the list passed to run.
    T_stuff_db_columndata in = ps_col(TVT_NUM, 0, "id_device", nullptr);
    EXPECT_GE(run(sql_prep_update_flat_where_in, {set, in}, 2, ids, nullptr, 1), 0);
    std::vector<std::string> lines = with("Row refused by the server");
    // One statement covers both devices, so the refusal is logged once and not per device.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("column num, row 1 of 1 (one value for 2 rows): Error(1264)"),
              std::string::npos)
        << lines[0];
    ps_free(rows);
}

} // namespace
