/* sqlbuild_db_test.cpp -- statements built from vectors for each statement
 * kind, run against the private server and read back; hostile texts through
 * every path that builds SQL text, in both escaping modes of the server; the
 * schema; database error reports and the statements shown in the log. */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../../lib/logfile.h"
#include "dberr.h"
#include "ldtest.h"
#include "sqlbuild.h"
#include "sqltext.h"
#include "testdb.h"

namespace {

// Runs what buildsql and prep_sqllist produce on the server and judges it mostly by what the
// tables hold afterwards; exact statement text is compared where the wording itself matters.
// Column vectors are made with col, num, text and the time helper here, and their texts are
// borrowed, so the sources must outlive the build. run() and value_of() take over a built string,
// execute it and free it. Each test has its own connection, so a changed sql_mode ends with it,
// while tables are shared and several tests first clear the rows they depend on.
T_linked_data utime(const char* name, long t) {
    T_linked_data ld = col(name, TVT_LONG, VFLAG_UNIXTIME);
    ld.value.lnum = t;
    return ld;
}

/* Texts that break hand-made or mode-blind escaping. A NUL cannot be inside a
 * C text at all; its escape sequence (backslash, zero) is. */
std::vector<std::string> hostile_texts() {
    // The entries must differ from one another, because the condition check expects text i to find
    // row i + 1. The two long ones fill 255 characters: the first takes 1020 bytes, the second
    // takes 509 and puts its quote in the very last position, where a limit counted in bytes or
    // applied after escaping would show.
    return {
        "it's",
        "\\",
        "\\'",
        "' OR 1=1 --",
        "\\' OR 1=1 -- ",
        "'; DROP TABLE config_key_groups; --",
        "a\\0b",
        "''",
        "\"double\" quotes",
        "line\nbreak\r\n",
        "ctrl-z \x1a",
        "%_ wildcards",
        repeat("\xf0\x9f\x98\x80", 255), /* 255 four-byte characters: the column's length */
        repeat("\xc3\xa9", 254) + "'",
        "",
    };
}

class SqlDb : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        db = testdb_connect();
        // If this fails, the test body is skipped but TearDown still runs, hence the null check
        // there.
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
    }
    /* Builds, runs and frees one statement. */
    void run(char* sql) {
        // Leaves run() alone and not the calling test, which goes on with its next step; the
        // failure is still recorded.
        ASSERT_NE(sql, nullptr);
        EXPECT_TRUE(testdb_exec(db, sql)) << sql;
        // Freed after the check above, which prints the statement when the server rejects it.
        quvlib_free(sql, nullptr);
    }
    /* First column of the first row of a built statement. */
    std::string value_of(char* sql) {
        // A function that returns a value can't use a fatal assertion, so a refused statement
        // comes back as a visible text that fails the caller's comparison.
        if (!sql)
            return "<NULL>";
        std::string v = testdb_value(db, sql);
        quvlib_free(sql, nullptr);
        return v;
    }
};

// The same connection handling as SqlDb, but on top of LogFileTest, so that with() can search the
// log lines. The connection is closed before the base class is torn down.
class SqlDbLog : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        LogFileTest::SetUp();
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
        LogFileTest::TearDown();
    }
};

} // namespace

TEST_F(SqlDb, SchemaHoldsEveryTableAndItsSeedRows) {
    // Walks the table ids from DT_DEVICES up to DT_COUNT, so a table added to the enumeration also
    // needs its name in G_dbtbl and its place in the schema. DT_NONE lies outside the walk and has
    // an empty name.
    for (int t = DT_DEVICES; t < DT_COUNT; t++) {
        SCOPED_TRACE(G_dbtbl[t]);
        EXPECT_EQ(
            testdb_value(db, std::string("SELECT COUNT(*) FROM information_schema.TABLES "
                                         "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
                                 G_dbtbl[t] + "'"),
            "1");
    }
    EXPECT_EQ(G_dbtbl[DT_NONE][0], '\0');
    // Nine names in id order; adding, renaming or renumbering a seed row that passes the filter
    // changes this text. Rows with NULL in one of the three log columns don't pass IN.
    EXPECT_EQ(
        testdb_value(db, "SELECT GROUP_CONCAT(name ORDER BY id SEPARATOR '|') FROM data_atom "
                         "WHERE log_stream IN (0, 1) AND log_db IN (0, 1) AND log_file IN (0, 1)"),
        "Selected SIM card|Temperature|Allocable memory|RootFS free space|Reboot "
        "counter|Firmware version|Agent version|Synchronization status|Signal Strength");
    // Profile 1 is the seeded system profile. The profile test relies on it when it expects a new
    // id above 1 and system = 0 for its own row.
    EXPECT_EQ(testdb_value(db, "SELECT system FROM agent_profiles WHERE id = 1"), "1");
    EXPECT_EQ(
        testdb_value(db, "SELECT COUNT(*) FROM product_flags WHERE id = 'user_devchg_version'"),
        "1");
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM product_conf WHERE name = 'LocalPort'"), "1");
    EXPECT_EQ(testdb_value(db, "SELECT MIN(id) FROM monitoring_groups"), "1");
}

/* Insert-or-update by ICCID, and the read back of a time as Unix seconds. */
TEST_F(SqlDb, InsertOrUpdateOneRowAndSelectWithTextCondition) {
    ASSERT_TRUE(testdb_exec(db, "DELETE FROM sim_cards"));
    const char* iccid = "8944000000000000001";
    // The first pass inserts, the second meets the same ICCID and updates. Count 1 with the values
    // 2 and 1700000002 shows that the second pass replaced the first.
    for (int pass = 1; pass <= 2; pass++) {
        T_linked_data cols[] = {col("id", TVT_NUM, VFLAG_FROMDB_ONLY), text("iccid", iccid),
                                num("device_last_seen", pass),
                                utime("last_seen_date", 1700000000L + pass)};
        // The id column is marked VFLAG_FROMDB_ONLY and stays out of the insert, so the duplicate
        // is found by the ICCID. The last argument, 1, asks for the update on a duplicate key.
        run(buildsql(db, SC_INSERT_ONEVALS, DT_SIM_CARDS, cols, 4, 1, 0, nullptr, 0, nullptr, 1,
                     nullptr, 0, 1, nullptr, 1));
    }
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM sim_cards"), "1");
    // When read, a VFLAG_UNIXTIME column is wrapped in UNIX_TIMESTAMP(); the 0 given here is just
    // a filler, since a select doesn't use the item's value.
    T_linked_data read[] = {col("device_last_seen"), utime("last_seen_date", 0)};
    T_linked_data where[] = {text("iccid", iccid)};
    char* sql = buildsql(db, SC_SELECT, DT_SIM_CARDS, read, 2, 1, 0, where, 1, nullptr, 1, nullptr,
                         0, 1, nullptr, 0);
    ASSERT_NE(sql, nullptr);
    EXPECT_STREQ(sql,
                 "SELECT device_last_seen, UNIX_TIMESTAMP(last_seen_date) FROM sim_cards WHERE "
                 "iccid = '8944000000000000001';");
    // testdb_value gives back a single column, so the two-column result goes into a temporary
    // table first. The second column there is named after its expression, hence the backquotes
    // below. The table vanishes with the connection.
    ASSERT_TRUE(testdb_exec(db, std::string("CREATE TEMPORARY TABLE r AS ") + sql));
    quvlib_free(sql, nullptr);
    EXPECT_EQ(
        testdb_value(
            db, "SELECT CONCAT(device_last_seen, '@', `UNIX_TIMESTAMP(last_seen_date)`) FROM r"),
        "2@1700000002");
}

/* The active-flag path: rows rendered as value lists, then one insert with
 * one row per value that updates on a duplicate key. */
TEST_F(SqlDb, RowsPerValueWithDuplicateKeyUpdate) {
    ASSERT_TRUE(testdb_exec(db, "DELETE FROM device_netdevs"));
    ASSERT_TRUE(testdb_exec(db, "INSERT INTO device_netdevs (id, id_device, active) VALUES "
                                "(11, 1, 1), (12, 1, 1), (13, 2, 0)"));
    // Pairs of id and new active flag: 11 is switched off, 12 stays on and 13 is switched on.
    const int flags[][2] = {{11, 0}, {12, 1}, {13, 1}};
    std::vector<char*> rows;
    T_linked_data vals[3];
    for (int i = 0; i < 3; i++) {
        T_linked_data r[] = {num("id", flags[i][0]), num("active", flags[i][1])};
        // Rendered without parentheses, because SC_INSERT puts its own around each value; with
        // both, the row would be nested.
        rows.push_back(prep_sqllist(db, QCF_LIST_VALS_NOPAR, r, 2, 1, 0, US_AUTO, STAR_NONE));
        ASSERT_NE(rows.back(), nullptr);
        // The item borrows the rendered row, so the rows are freed only after the statement has
        // been built and run.
        vals[i] = text("", rows.back());
    }
    T_linked_data cols[] = {col("id"), col("active")};
    // The 0 after the value count inserts the row texts as they are; quoting them would turn two
    // values into one text. id_device isn't among the columns, so the existing rows keep theirs:
    // 11 ends as 11:1:0.
    run(buildsql(db, SC_INSERT, DT_NETDEVS, cols, 2, 1, 0, nullptr, 0, nullptr, 1, vals, 3, 0,
                 nullptr, 1));
    for (char* r : rows)
        quvlib_free(r, nullptr);
    EXPECT_EQ(
        testdb_value(db, "SELECT GROUP_CONCAT(CONCAT(id, ':', id_device, ':', active) ORDER BY id) "
                         "FROM device_netdevs"),
        "11:1:0,12:1:1,13:2:1");
}

/* The alert write-back path: finished rows with times and NULLs. */
TEST_F(SqlDb, PreparedRowsInsertAndUpdate) {
    ASSERT_TRUE(testdb_exec(db, "DELETE FROM alerts"));
    ASSERT_TRUE(testdb_exec(db, "INSERT INTO alerts (id, name, enabled) VALUES (3, 'keep', 1)"));
    struct {
        int id, counter, triggered;
        long t;
    } alerts[] = {{3, 4, 1, 1700000100L}, {5, 0, 0, 0}};
    std::vector<char*> rows;
    T_linked_data vals[2];
    for (int i = 0; i < 2; i++) {
        T_linked_data r[] = {num("id", alerts[i].id), num("counter", alerts[i].counter),
                             num("triggered", alerts[i].triggered), num("active", 1),
                             utime("last_trigger_time", alerts[i].t)};
        // Alert 5 has the time 0, which this flag stores as NULL instead of a date; alert 3 keeps
        // 1700000100. The flag is added with |= because VFLAG_UNIXTIME from utime() must stay set.
        r[4].value.flags |= VFLAG_ZERO_IS_NULL;
        // Here each row carries its own parentheses, as SC_INSERT_PREPVALS expects finished rows.
        rows.push_back(prep_sqllist(db, QCF_LIST_VALS, r, 5, 1, 0, US_AUTO, STAR_NONE));
        vals[i] = text("", rows.back());
    }
    // The order must match the items in r, since the finished rows hold values without names. The
    // time column needs no time flag here: its conversion is already part of the row text.
    T_linked_data cols[] = {col("id"), col("counter"), col("triggered"), col("active"),
                            col("last_trigger_time")};
    run(buildsql(db, SC_INSERT_PREPVALS, DT_ALERTS, cols, 5, 1, 0, nullptr, 0, nullptr, 1, vals, 2,
                 0, nullptr, 1));
    for (char* r : rows)
        quvlib_free(r, nullptr);
    // The second row shows five fields instead of six because CONCAT_WS skips its NULL name; the
    // time is also NULL but made visible by IFNULL. Row 3 keeps the name and enabled flag it had,
    // since the insert lists neither.
    EXPECT_EQ(
        testdb_value(db,
                     "SELECT GROUP_CONCAT(CONCAT_WS(':', id, name, enabled, counter, triggered, "
                     "IFNULL(UNIX_TIMESTAMP(last_trigger_time), 'NULL')) ORDER BY id) FROM alerts"),
        "3:keep:1:4:1:1700000100,5:0:0:0:NULL")
        << "the existing row keeps its other columns; the new one gets the defaults";
}

/* Insert of a profile (database id left out), update by id, automatic device condition. */
TEST_F(SqlDb, InsertUpdateAndSelectByDevice) {
    // The id is marked as coming from the database, so both the insert and the later update leave
    // it out; the server assigns it.
    T_linked_data prof[] = {col("id", TVT_NUM, VFLAG_FROMDB_ONLY), text("profile_name", "fast's"),
                            num("int_ping", 5), num("int_regular", 60)};
    run(buildsql(db, SC_INSERT_ONEVALS, DT_APROF, prof, 4, 1, 0, nullptr, 0, nullptr, 1, nullptr, 0,
                 1, nullptr, 0));
    // Read before the next statement, which would replace the connection's last insert id.
    int id = (int)mysql_insert_id(db);
    ASSERT_GT(id, 1);
    prof[1] = text("profile_name", "slow \\ one");
    prof[3] = num("int_regular", 3600);
    T_linked_data where[] = {num("id", id)};
    // The device argument is 0, so the row is chosen by the listed id alone. Items 1 and 3 carry
    // new values while int_ping is sent again with 5.
    run(buildsql(db, SC_UPDATE, DT_APROF, prof, 4, 1, 0, where, 1, nullptr, 1, nullptr, 0, 1,
                 nullptr, 0));
    EXPECT_EQ(
        testdb_value(db, "SELECT CONCAT_WS('|', profile_name, int_ping, int_regular, system) FROM "
                         "agent_profiles WHERE id = " +
                             std::to_string(id)),
        "slow \\ one|5|3600|0");

    ASSERT_TRUE(testdb_exec(db, "DELETE FROM devices WHERE id_device IN (7, 8)"));
    ASSERT_TRUE(testdb_exec(
        db, "INSERT INTO devices (id_device, hostname) VALUES (7, 'seven'), (8, 'eight')"));
    // This item names its column by key and not by altname: KEY_HOSTNAME must lead the builder to
    // the hostname column.
    T_linked_data host[1] = {};
    host[0].key = KEY_HOSTNAME;
    host[0].value.type = TVT_STR;
    // There is no where vector; the device argument 8 alone supplies the condition. The item's
    // text may still be null, because a select needs just its column.
    EXPECT_EQ(value_of(buildsql(db, SC_SELECT, DT_DEVICES, host, 1, 1, 8, nullptr, 0, nullptr, 1,
                                nullptr, 0, 1, nullptr, 0)),
              "eight");
    host[0].value.str = const_cast<char*>("renamed");
    // Marks the text as borrowed: it is a literal and must not be freed.
    host[0].value.flags = VFLAG_STATIC;
    // Again the condition comes from the device argument, now 7, and device 8 must keep its name.
    run(buildsql(db, SC_UPDATE, DT_DEVICES, host, 1, 1, 7, nullptr, 0, nullptr, 1, nullptr, 0, 1,
                 nullptr, 0));
    EXPECT_EQ(testdb_value(db,
                           "SELECT GROUP_CONCAT(hostname ORDER BY id_device) FROM devices WHERE "
                           "id_device IN (7, 8)"),
              "renamed,eight");
}

/* Every path that puts a text into SQL, both with backslash escapes and with
 * NO_BACKSLASH_ESCAPES (where hand-made backslash escaping would be an
 * injection). */
TEST_F(SqlDb, HostileTextsSurviveEveryPathInBothModes) {
    std::vector<std::string> texts = hostile_texts();
    for (int nbe = 0; nbe <= 1; nbe++) {
        SCOPED_TRACE(nbe ? "NO_BACKSLASH_ESCAPES" : "backslash escapes");
        if (nbe) {
            // The mode is added to the existing ones and stays for the rest of the connection,
            // which is why the pass with backslash escapes runs first.
            ASSERT_TRUE(testdb_exec(db, "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, "
                                        "',NO_BACKSLASH_ESCAPES')"));
        }
        // The mode was changed by plain SQL on an open connection; escaping would be wrong if the
        // builder still went by the mode found at connect time.
        EXPECT_EQ(sql_no_backslash_escapes(db), nbe);
        // The second pass uses the same ids as the first and inserts without the duplicate-key
        // update, so leftover rows would make it fail.
        ASSERT_TRUE(testdb_exec(db, "DELETE FROM config_key_groups"));
        ASSERT_TRUE(testdb_exec(db, "DELETE FROM snmp_requests"));
        int n = (int)texts.size();
        // Looks a row up by number, so the check doesn't depend on the text escaping under test.
        auto stored = [&](int id) {
            return testdb_value(db, "SELECT group_name FROM config_key_groups WHERE id = " +
                                        std::to_string(id));
        };
        for (int i = 0; i < n; i++) {
            const char* t = texts[i].c_str();
            SCOPED_TRACE(texts[i].substr(0, 40));
            /* one row */
            T_linked_data row[] = {num("id", i + 1), text("group_name", t)};
            run(buildsql(db, SC_INSERT_ONEVALS, DT_CONF_GROUPS, row, 2, 1, 0, nullptr, 0, nullptr,
                         1, nullptr, 0, 1, nullptr, 0));
            EXPECT_EQ(stored(i + 1), texts[i]) << "insert";
            /* the condition finds exactly that row */
            T_linked_data idcol[] = {col("id")};
            T_linked_data where[] = {text("group_name", t)};
            // Escaping in a condition is tested apart from escaping in a value: a text stored
            // correctly but compared wrongly would give another id or no row.
            EXPECT_EQ(value_of(buildsql(db, SC_SELECT, DT_CONF_GROUPS, idcol, 1, 1, 0, where, 1,
                                        nullptr, 1, nullptr, 0, 1, nullptr, 0)),
                      std::to_string(i + 1))
                << "where";
            /* update in place, and insert-or-update */
            T_linked_data set[] = {text("group_name", "x")};
            T_linked_data byid[] = {num("id", i + 1)};
            // The row already holds the text from the insert. Writing "x" first makes the next
            // update do real work; otherwise an update that changed nothing would pass.
            run(buildsql(db, SC_UPDATE, DT_CONF_GROUPS, set, 1, 1, 0, byid, 1, nullptr, 1, nullptr,
                         0, 1, nullptr, 0));
            set[0] = text("group_name", t);
            run(buildsql(db, SC_UPDATE, DT_CONF_GROUPS, set, 1, 1, 0, byid, 1, nullptr, 1, nullptr,
                         0, 1, nullptr, 0));
            EXPECT_EQ(stored(i + 1), texts[i]) << "update";
            T_linked_data other[] = {num("id", i + 1), text("group_name", "y")};
            // Puts "y" in place for the same reason, this time through the duplicate-key path,
            // before the real text is written over it.
            run(buildsql(db, SC_INSERT_ONEVALS, DT_CONF_GROUPS, other, 2, 1, 0, nullptr, 0, nullptr,
                         1, nullptr, 0, 1, nullptr, 1));
            run(buildsql(db, SC_INSERT_ONEVALS, DT_CONF_GROUPS, row, 2, 1, 0, nullptr, 0, nullptr,
                         1, nullptr, 0, 1, nullptr, 1));
            EXPECT_EQ(stored(i + 1), texts[i]) << "duplicate key update";
        }
        /* one row per value, and rows prepared by prep_sqllist, all in one statement each */
        std::vector<T_linked_data> vals, prepped;
        std::vector<char*> rows;
        for (int i = 0; i < n; i++) {
            vals.push_back(text("", texts[i].c_str()));
            // Ids from 100 keep clear of the ids 1 to 15 used above; the list of texts must stay
            // below 100 entries for that.
            T_linked_data r[] = {num("id", 100 + i), text("group_name", texts[i].c_str())};
            rows.push_back(prep_sqllist(db, QCF_LIST_VALS, r, 2, 1, 0, US_AUTO, STAR_NONE));
            ASSERT_NE(rows.back(), nullptr);
            prepped.push_back(text("", rows.back()));
        }
        T_linked_data addr[] = {col("address", TVT_STR)};
        // The 1 after the count has the builder quote and escape each raw text as a row of its
        // own.
        run(buildsql(db, SC_INSERT, DT_SNMP_REQS, addr, 1, 1, 0, nullptr, 0, nullptr, 1,
                     vals.data(), n, 1, nullptr, 0));
        T_linked_data cols[] = {col("id"), col("group_name", TVT_STR)};
        // The 0 takes the rows as they are: prep_sqllist has already escaped the texts, and a
        // second round would change them.
        run(buildsql(db, SC_INSERT_PREPVALS, DT_CONF_GROUPS, cols, 2, 1, 0, nullptr, 0, nullptr, 1,
                     prepped.data(), n, 0, nullptr, 0));
        for (char* r : rows)
            quvlib_free(r, nullptr);
        EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM snmp_requests"), std::to_string(n));
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(texts[i].substr(0, 40));
            EXPECT_EQ(stored(100 + i), texts[i]) << "prepared rows";
            T_linked_data one[] = {col("address", TVT_STR)};
            T_linked_data where[] = {text("address", texts[i].c_str())};
            // The text serves as condition and as expected result, so this covers both the stored
            // address and the comparison with it.
            EXPECT_EQ(value_of(buildsql(db, SC_SELECT, DT_SNMP_REQS, one, 1, 1, 0, where, 1,
                                        nullptr, 1, nullptr, 0, 1, nullptr, 0)),
                      texts[i])
                << "one row per value";
        }
        // With 15 texts there are 15 single rows and 15 prepared ones, 30 in all; a text that
        // ended its literal early could add or remove rows.
        EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM config_key_groups"), std::to_string(2 * n))
            << "no text reached beyond its own row";
    }
}

/* What the builder refuses or narrows, each as the statement it builds, and
 * what the built ones do on the server: no statement reaches rows beyond its
 * device, and no text names a column the caller did not name itself. */
TEST_F(SqlDbLog, NoStatementIsWidenedOrTakesForeignText) {
    debuglevels[QDAL_DBQ] = QDL_ERR;
    ASSERT_TRUE(testdb_exec(db, "DELETE FROM devices WHERE id_device IN (7, 8)"));
    ASSERT_TRUE(testdb_exec(
        db, "INSERT INTO devices (id_device, hostname) VALUES (7, 'seven'), (8, 'eight')"));
    /* Under ANSI_QUOTES a double-quoted text is a column, not a literal. */
    ASSERT_TRUE(testdb_exec(db, "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, "
                                "',ANSI_QUOTES')"));
    // Copies the statement before freeing it and turns a refusal into "<NULL>", so that built and
    // refused cases share one comparison.
    auto take = [](char* sql) {
        std::string out = sql ? sql : "<NULL>";
        quvlib_free(sql, nullptr);
        return out;
    };
    auto real = [](const char* name, double v) {
        T_linked_data ld = col(name, TVT_FLO);
        ld.value.real = v;
        return ld;
    };
    T_linked_data host[] = {text("hostname", "WIDENED")};
    T_linked_data hostcol[] = {col("hostname", TVT_STR)};
    // Passed with a count of 0, this is a vector that is present but empty, unlike the nullptr
    // used where a call has no where vector.
    T_linked_data nowhere[1] = {};
    T_linked_data seven[] = {text("hostname", "seven")};
    // With ANSI_QUOTES the quoted word is the column itself, so id_device IN ("id_device") would
    // hold for each row with an id.
    T_linked_data quoted_in[] = {text("id_device", "(\"id_device\")")};
    // In the same mode "hostname" would be read as a column reference and not as the text of the
    // new row.
    T_linked_data quoted_row[] = {text("", "(9, \"hostname\")")};
    T_linked_data idhost[] = {col("id_device"), col("hostname", TVT_STR)};
    // Pasted in as a column name, this would give 1=1 OR id_device=8, which is true for the whole
    // table.
    T_linked_data expr_where[] = {num("1=1 OR id_device", 8)};
    // As a listed column this would read from another table than the one the statement is for.
    T_linked_data expr_col[] = {col("(SELECT password FROM tunnels)", TVT_STR)};
    T_linked_data expr_order = col("IF(1, id_device, hostname)");
    // A dot between table and column is still a plain name, so the check on names must let these
    // three through.
    T_linked_data qual_col[] = {col("devices.hostname", TVT_STR)};
    T_linked_data qual_where[] = {num("devices.id_device", 8)};
    T_linked_data qual_order = col("devices.id_device");
    T_linked_data volt[] = {real("voltage", NAN)};
    // NaN and the infinities have no SQL number literal, so NULL takes their place, while 2.5 is
    // written with six decimals.
    T_linked_data reals[] = {real("", NAN), real("", INFINITY), real("", -INFINITY), real("", 2.5)};
    // Used together with the 0 that follows it in the call, which puts the condition's text into
    // the statement verbatim, without quotes.
    const T_sql_relation in[] = {SQLREL_IN};

    // All statements are built while this array is initialised, before the first one runs. The
    // wanted texts are exact down to the semicolon: it follows listed conditions and ORDER BY, but
    // not a lone device condition or a select without one. The list of reals isn't run because it
    // is a fragment, not a statement.
    struct Case {
        const char* what;
        std::string got;
        const char* want;
        bool run; /* a statement the server must take */
    } cases[] = {
        {"an empty where vector with a device gets the device condition",
         take(buildsql(db, SC_UPDATE, DT_DEVICES, host, 1, 1, 7, nowhere, 0, nullptr, 1, nullptr, 0,
                       1, nullptr, 0)),
         "UPDATE devices SET hostname = 'WIDENED' WHERE id_device=7", true},
        {"an empty where vector without a device is refused",
         take(buildsql(db, SC_UPDATE, DT_DEVICES, host, 1, 1, 0, nowhere, 0, nullptr, 1, nullptr, 0,
                       1, nullptr, 0)),
         "<NULL>", false},
        {"a select with an empty where vector reads the whole table",
         take(buildsql(db, SC_SELECT, DT_DEVICES, hostcol, 1, 1, 0, nowhere, 0, nullptr, 1, nullptr,
                       0, 1, nullptr, 0)),
         "SELECT hostname FROM devices", true},
        {"listed conditions keep the device condition",
         take(buildsql(db, SC_UPDATE, DT_DEVICES, host, 1, 1, 8, seven, 1, nullptr, 1, nullptr, 0,
                       1, nullptr, 0)),
         "UPDATE devices SET hostname = 'WIDENED' WHERE id_device=8 AND hostname = 'seven';", true},
        {"a double-quoted text in a verbatim condition is refused",
         take(buildsql(db, SC_SELECT, DT_DEVICES, hostcol, 1, 1, 0, quoted_in, 1, in, 0, nullptr, 0,
                       1, nullptr, 0)),
         "<NULL>", false},
        {"a double-quoted text in verbatim rows is refused",
         take(buildsql(db, SC_INSERT_PREPVALS, DT_DEVICES, idhost, 2, 1, 0, nullptr, 0, nullptr, 1,
                       quoted_row, 1, 0, nullptr, 0)),
         "<NULL>", false},
        {"a condition's column that is an expression is refused",
         take(buildsql(db, SC_UPDATE, DT_DEVICES, host, 1, 1, 0, expr_where, 1, nullptr, 1, nullptr,
                       0, 1, nullptr, 0)),
         "<NULL>", false},
        {"a listed column that is an expression is refused",
         take(buildsql(db, SC_SELECT, DT_DEVICES, expr_col, 1, 1, 8, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, nullptr, 0)),
         "<NULL>", false},
        {"an ORDER BY column that is an expression is refused",
         take(buildsql(db, SC_SELECT, DT_DEVICES, hostcol, 1, 1, 0, nullptr, 0, nullptr, 1, nullptr,
                       0, 1, &expr_order, 0)),
         "<NULL>", false},
        {"qualified column names are names",
         take(buildsql(db, SC_SELECT, DT_DEVICES, qual_col, 1, 1, 0, qual_where, 1, nullptr, 1,
                       nullptr, 0, 1, &qual_order, 0)),
         "SELECT devices.hostname FROM devices WHERE devices.id_device=8 ORDER BY "
         "devices.id_device;",
         true},
        {"a real that is not finite is NULL",
         take(buildsql(db, SC_UPDATE, DT_DEVSTATS, volt, 1, 1, 7, nullptr, 0, nullptr, 1, nullptr,
                       0, 1, nullptr, 0)),
         "UPDATE device_stats SET voltage = NULL WHERE id_device=7", true},
        {"reals that are not finite are NULL in lists",
         take(prep_sqllist(db, QCF_LIST_VALS, reals, 4, 1, 0, US_AUTO, STAR_NONE)),
         "(NULL, NULL, NULL, 2.500000)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
        // A statement that differs from the wanted text is never sent, so a wrongly widened update
        // can't touch the shared tables.
        if (c.run && c.got == c.want) {
            EXPECT_TRUE(testdb_exec(db, c.got.c_str())) << c.what;
        }
    }
    // The first update renames device 7. The one for device 8 also asks for the hostname 'seven',
    // which device 8 doesn't have, so it changes nothing.
    EXPECT_EQ(testdb_value(db, "SELECT GROUP_CONCAT(hostname ORDER BY id_device) FROM devices "
                               "WHERE id_device IN (7, 8)"),
              "WIDENED,eight")
        << "each update reached its own device only";
}

TEST_F(SqlDbLog, ErrorReports) {
    debuglevels[QDAL_DBQ] = QDL_ERR;
    // Fails on the unknown column while carrying a password, so the report has to quote the query
    // without its texts.
    const char* bad = "UPDATE tunnels SET password = 'hunter2' WHERE nosuchcolumn = 'x'";
    // Sent directly, so that the connection holds a server error for mysql_err to pick up.
    ASSERT_NE(mysql_query(db, bad), 0);
    // Starts with a held text to show that a report replaces what is there. It is allocated
    // because the pointer is later released with quvlib_free.
    char* msg = quvlib_strdup("old message", nullptr);
    EXPECT_EQ(mysql_err(nullptr, db, bad, &msg), 0);
    ASSERT_NE(msg, nullptr);
    std::string m = msg;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(m.rfind("MySQL error: \"", 0), 0u) << m;
    EXPECT_NE(m.find("nosuchcolumn"), std::string::npos) << m;
    // Each quoted text is masked, the harmless 'x' included, while the column names stay readable
    // for finding the mistake.
    EXPECT_NE(m.find("Query producing the error was: UPDATE tunnels SET password = '***' WHERE "
                     "nosuchcolumn = '***'"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << "the password stays out: " << m;

    // No statement has run in between, so the connection still holds the same error; a null query
    // is reported with a fixed sentence in its place.
    EXPECT_EQ(mysql_err(nullptr, db, nullptr, &msg), 0) << "replaces the held text";
    EXPECT_NE(std::string(msg).find("Query producing the error was: No query string provided."),
              std::string::npos);

    // Remembers the address, not the content: the refused call must neither free nor replace the
    // caller's text, which is still the caller's to free.
    char* kept = msg;
    EXPECT_EQ(mysql_err(nullptr, nullptr, bad, &msg), QRV_EINVAL);
    EXPECT_EQ(msg, kept) << "without a connection retmsg is not touched";
    quvlib_free(msg, nullptr);
    EXPECT_EQ(with("No DB connection.").size(), 1u);

    ASSERT_NE(mysql_query(db, "SELECT nosuchcolumn FROM devices"), 0);
    // With no place for the text, the report goes to the log alone. This query has no quoted text,
    // so it appears there unchanged.
    EXPECT_EQ(mysql_err(nullptr, db, "SELECT nosuchcolumn FROM devices", nullptr), 0);
    EXPECT_EQ(with("Query producing the error was: SELECT nosuchcolumn FROM devices").size(), 1u);
    // Looks over the whole log and so covers the earlier reports as well.
    EXPECT_TRUE(with("hunter2").empty());
}

/* Statements shown in the log keep the values of secret columns out of it. */
TEST_F(SqlDbLog, BuiltStatementsInTheLogHideSecrets) {
    // At debug level the builder writes its statements and lists to the log, which is the output
    // under test here.
    debuglevels[QDAL_DBQ] = QDL_DEBUG;
    T_linked_data set[] = {text("password", "hunter2"), text("url", "https://x/")};
    T_linked_data byid[] = {num("id", 1)};
    char* sql = buildsql(db, SC_UPDATE, DT_WEBTUNNELS, set, 2, 1, 0, byid, 1, nullptr, 1, nullptr,
                         0, 1, nullptr, 0);
    ASSERT_NE(sql, nullptr);
    // Masking applies to the logged copy; the string handed back must keep the real values or the
    // update would store asterisks.
    EXPECT_STREQ(sql, "UPDATE tunnels SET password = 'hunter2', url = 'https://x/' WHERE id=1;")
        << "the statement itself is whole";
    quvlib_free(sql, nullptr);
    T_linked_data vals[] = {num("id", 1), text("password", "hunter2")};
    sql = prep_sqllist(db, QCF_LIST_VALS, vals, 2, 1, 0, US_AUTO, STAR_NONE);
    EXPECT_STREQ(sql, "(1, 'hunter2')");
    quvlib_free(sql, nullptr);

    // The url is masked along with the password, while the number in the condition stays.
    EXPECT_EQ(with("Built SQL [up to 1024 chars]: UPDATE tunnels SET password = '***', url = '***' "
                   "WHERE id=1;")
                  .size(),
              1u);
    // Exactly one, because buildsql has been called once so far and prep_sqllist doesn't log this
    // line. The check must stay ahead of the inserts below, which call buildsql again.
    EXPECT_EQ(with("SQL build took: ").size(), 1u);
    EXPECT_EQ(with("list with format 2 from 2 elements built: (1, '***')").size(), 1u);

    /* Value lists of an INSERT name no columns: the statement's columns decide. */
    T_linked_data cols[] = {col("id"), col("password", TVT_STR)};
    // The finished row is one nameless text, so nothing in it tells that its second value is a
    // password; that follows from the second entry of cols.
    T_linked_data rows[] = {text("", "(1, 'hunter2')")};
    T_linked_data pw[] = {col("password", TVT_STR)};
    T_linked_data pws[] = {text("", "hunter2")};
    // Both statements are built while the array is initialised, and neither is run. The first
    // takes a finished row, the second a single raw value that the builder quotes, and each logs
    // its list in a format of its own.
    const struct {
        char* sql;
        const char* list_line;
    } inserts[] = {
        {buildsql(db, SC_INSERT_PREPVALS, DT_WEBTUNNELS, cols, 2, 1, 0, nullptr, 0, nullptr, 1,
                  rows, 1, 0, nullptr, 0),
         "list with format 3 from 1 elements built: (1, '***')"},
        {buildsql(db, SC_INSERT, DT_WEBTUNNELS, pw, 1, 1, 0, nullptr, 0, nullptr, 1, pws, 1, 1,
                  nullptr, 0),
         "list with format 4 from 1 elements built: ('***')"},
    };
    for (const auto& i : inserts) {
        // Not fatal, so the loop goes on to free the other statement and check its log line.
        EXPECT_NE(i.sql, nullptr);
        quvlib_free(i.sql, nullptr);
        EXPECT_EQ(with(i.list_line).size(), 1u) << i.list_line;
    }
    // A last search over everything logged at debug level, so a line that none of the checks above
    // names can't carry the password either.
    EXPECT_TRUE(with("hunter2").empty());
}
