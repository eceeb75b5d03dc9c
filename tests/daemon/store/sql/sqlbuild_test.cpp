/* sqlbuild_test.cpp -- statement and list shapes of the SQL builder, the
 * refusal of unescaped texts that are more than literals, timing vectors and
 * the log copies of statements. No server: texts that need escaping are in
 * sqlbuild_db_test. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../lib/logfile.h"
#include "dberr.h"
#include "ldtest.h"
#include "sqlbuild.h"
#include "sqltext.h"
#include "timing.h"

namespace {

// The item is known by its key alone: altname stays null from the value initialisation, so the
// builder has to find the column through the key, as KEY_HOSTNAME ends up as hostname. The value
// type is copied from the key's G_keydata entry.
T_linked_data keyed(T_key_uids key) {
    T_linked_data ld{};
    ld.key = key;
    ld.value.type = G_keydata[key].dstype;
    return ld;
}

// Takes ownership of a builder result: the text is copied first and then freed with quvlib_free,
// so a caller must not keep or free the pointer. A null result becomes "<NULL>", which lets
// refusals be compared like other texts and avoids making a std::string from a null pointer.
std::string take(char* s) {
    if (!s)
        return "<NULL>";
    std::string out = s;
    quvlib_free(s, nullptr);
    return out;
}

} // namespace

// Numbers and column names need no escaping, so a null connection is enough here. The wanted texts
// also fix where ';' appears: listed conditions end the statement with it, while the automatic
// id_device condition alone does not.
TEST(SqlBuild, StatementShapes) {
    T_linked_data two[] = {col("id"), col("fwfname", TVT_STR)};
    T_linked_data upd[] = {num("int_ping", 10), num("smallcycles", 5)};
    T_linked_data id7[] = {num("id", 7)};
    T_linked_data one[] = {col("id_device")};
    // The names are empty because these items supply row values only. With one column listed, each
    // value gets its own parentheses: (1), (2), (3).
    T_linked_data three[] = {num("", 1), num("", 2), num("", 3)};
    T_linked_data ab[] = {num("a", 1), num("b", 2)};
    T_linked_data conds[] = {num("x", 1), num("y", 2)};
    T_linked_data order = col("id_device");
    T_linked_data orderkey = keyed(KEY_HOSTNAME);
    T_linked_data ordertext = text("", "id_device, value_id DESC");
    // With neither a key nor an altname, the builder uses the item's text as the ORDER BY list.
    // That is how "value_id DESC" gets in, which a single column name could not express.
    ordertext.altname = nullptr;

    // The got texts are built while the table is being initialised, so the statements have all
    // been made before the first comparison, and what names the failing case.
    struct Case {
        const char* what;
        std::string got;
        const char* want;
    } cases[] = {
        {"select, no where",
         take(buildsql(nullptr, SC_SELECT, DT_FWFNAMES, two, 2, 1, 0, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, nullptr, 0)),
         "SELECT id, fwfname FROM fw_firmware_names"},
        {"select, automatic device condition, no ';'",
         take(buildsql(nullptr, SC_SELECT, DT_DEVICES, two, 2, 1, 17, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, nullptr, 0)),
         "SELECT id, fwfname FROM devices WHERE id_device=17"},
        {"select, two listed conditions end in ';'",
         take(buildsql(nullptr, SC_SELECT, DT_ALERTS, one, 1, 1, 0, conds, 2, nullptr, 1, nullptr,
                       0, 1, nullptr, 0)),
         "SELECT id_device FROM alerts WHERE x=1 AND y=2;"},
        {"update, one condition",
         take(buildsql(nullptr, SC_UPDATE, DT_APROF, upd, 2, 1, 0, id7, 1, nullptr, 1, nullptr, 0,
                       1, nullptr, 0)),
         "UPDATE agent_profiles SET int_ping = 10, smallcycles = 5 WHERE id=7;"},
        {"insert, one row per value",
         take(buildsql(nullptr, SC_INSERT, DT_DEVNOTES, one, 1, 1, 0, nullptr, 0, nullptr, 1, three,
                       3, 1, nullptr, 0)),
         "INSERT INTO device_notes (id_device) VALUES (1), (2), (3)"},
        {"insert, one row, duplicate key update",
         take(buildsql(nullptr, SC_INSERT_ONEVALS, DT_MODELS, ab, 2, 1, 0, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, nullptr, 1)),
         "INSERT INTO device_models (a, b) VALUES (1, 2) ON DUPLICATE KEY UPDATE a = VALUES(a), b "
         "= VALUES(b)"},
        {"select, order by a column",
         take(buildsql(nullptr, SC_SELECT, DT_HISTORY_INT, one, 1, 1, 0, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, &order, 0)),
         "SELECT id_device FROM device_history ORDER BY id_device"},
        {"order by a key's column",
         take(buildsql(nullptr, SC_SELECT, DT_DEVICES, one, 1, 1, 0, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, &orderkey, 0)),
         "SELECT id_device FROM devices ORDER BY hostname"},
        {"order by its own text",
         take(buildsql(nullptr, SC_SELECT, DT_HISTORY_INT, one, 1, 1, 0, nullptr, 0, nullptr, 1,
                       nullptr, 0, 1, &ordertext, 0)),
         "SELECT id_device FROM device_history ORDER BY id_device, value_id DESC"},
        {"';' goes after ORDER BY",
         take(buildsql(nullptr, SC_SELECT, DT_ALERTS, one, 1, 1, 0, id7, 1, nullptr, 1, nullptr, 0,
                       1, &order, 0)),
         "SELECT id_device FROM alerts WHERE id=7 ORDER BY id_device;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// The same three columns go through select, update and insert. The database-only id is read but
// never written, and it is also left out of the duplicate key list. The time column is wrapped in
// opposite directions for reading and writing.
TEST(SqlBuild, TimeColumnsAndDatabaseOnlyColumns) {
    // No time flag is set on this item, so the UNIX_TIMESTAMP wrapping has to follow from the key
    // itself.
    T_linked_data reg = keyed(KEY_REGTIME);
    T_linked_data when = col("last_seen_date", TVT_LONG, VFLAG_UNIXTIME);
    // A select ignores this value and uses only the name; the update and the insert below write it
    // inside FROM_UNIXTIME.
    when.value.lnum = 1700000000;
    T_linked_data cols[] = {col("id", TVT_NUM, VFLAG_FROMDB_ONLY), num("device_last_seen", 5),
                            when};
    EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_DEVICES, &reg, 1, 1, 0, nullptr, 0, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "SELECT UNIX_TIMESTAMP(registered) FROM devices");
    EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_SIM_CARDS, cols, 3, 1, 0, nullptr, 0, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "SELECT id, device_last_seen, UNIX_TIMESTAMP(last_seen_date) FROM sim_cards")
        << "a select lists database-only columns and reads times as Unix seconds";
    EXPECT_EQ(
        take(buildsql(nullptr, SC_UPDATE, DT_SIM_CARDS, cols, 3, 1, 0, nullptr, 0, nullptr, 1,
                      nullptr, 0, 1, nullptr, 0)),
        "UPDATE sim_cards SET device_last_seen = 5, last_seen_date = FROM_UNIXTIME(1700000000)");
    // In the update part the column is set to plain VALUES(last_seen_date), because VALUES()
    // refers to the value the insert has already converted. A second FROM_UNIXTIME would convert
    // it twice.
    EXPECT_EQ(take(buildsql(nullptr, SC_INSERT_ONEVALS, DT_SIM_CARDS, cols, 3, 1, 0, nullptr, 0,
                            nullptr, 1, nullptr, 0, 1, nullptr, 1)),
              "INSERT INTO sim_cards (device_last_seen, last_seen_date) VALUES (5, "
              "FROM_UNIXTIME(1700000000)) ON DUPLICATE KEY UPDATE device_last_seen = "
              "VALUES(device_last_seen), last_seen_date = VALUES(last_seen_date)");
}

// A zero flagged VFLAG_ZERO_IS_NULL stands for NULL. An explicit SQLREL_EQ turns it into IS NULL
// and SQLREL_GT into IS NOT NULL. Without a relation list the default '=' is written as it is, and
// in SQL a comparison with NULL is true for no row.
TEST(SqlBuild, ZeroAsNullConditions) {
    T_linked_data zero[] = {num("os_ver", 0, VFLAG_ZERO_IS_NULL)};
    T_linked_data c[] = {col("id")};
    struct {
        // Holds one relation per condition; a null pointer means '=' for each of them.
        const T_sql_relation* rels;
        const char* want;
    } cases[] = {
        {(const T_sql_relation[]){SQLREL_EQ}, "SELECT id FROM devices WHERE os_ver IS NULL;"},
        {(const T_sql_relation[]){SQLREL_GT}, "SELECT id FROM devices WHERE os_ver IS NOT NULL;"},
        {nullptr, "SELECT id FROM devices WHERE os_ver=NULL;"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_DEVICES, c, 1, 1, 0, zero, 1, k.rels, 1,
                                nullptr, 0, 1, nullptr, 0)),
                  k.want);
    T_linked_data gt[] = {num("id", 40), num("id", 43), num("source", 2)};
    // Relations pair with conditions by index, and the same column may appear twice. Here id>40
    // and id<=43 select the ids 41, 42 and 43, further limited to source 2.
    const T_sql_relation rels[] = {SQLREL_GT, SQLREL_LE, SQLREL_EQ};
    EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_EVENTS, c, 1, 1, 0, gt, 3, rels, 1, nullptr, 0,
                            1, nullptr, 0)),
              "SELECT id FROM log_events WHERE id>40 AND id<=43 AND source=2;");
}

/* The verbatim path takes what the daemon builds from its own numbers. */
TEST(SqlBuild, VerbatimListsOfNumbers) {
    // The IN list brings its own parentheses, since the builder puts only the operator before it.
    // The 0 after the relations in the call asks for the text to be used unescaped.
    T_linked_data in[] = {text("id_device", "(3, 5, 7)")};
    const T_sql_relation rel[] = {SQLREL_IN};
    T_linked_data set[] = {num("livetime_class", 2)};
    EXPECT_EQ(take(buildsql(nullptr, SC_UPDATE, DT_DEVSTATS, set, 1, 1, 0, in, 1, rel, 0, nullptr,
                            0, 1, nullptr, 0)),
              "UPDATE device_stats SET livetime_class = 2 WHERE id_device IN (3, 5, 7);");
    T_linked_data cols[] = {col("id"), col("active")};
    // Rows for SC_INSERT come without parentheses and the builder adds them, so "5, 1" becomes (5,
    // 1).
    T_linked_data rows[] = {text("", "5, 1"), text("", "6, 0")};
    EXPECT_EQ(take(buildsql(nullptr, SC_INSERT, DT_NETDEVS, cols, 2, 1, 0, nullptr, 0, nullptr, 1,
                            rows, 2, 0, nullptr, 1)),
              "INSERT INTO device_netdevs (id, active) VALUES (5, 1), (6, 0) ON DUPLICATE KEY "
              "UPDATE id = VALUES(id), active = VALUES(active)");
    // Rows for SC_INSERT_PREPVALS already carry their parentheses and are only joined by commas.
    // Passing them as SC_INSERT rows would wrap them a second time.
    T_linked_data prep[] = {text("", "(3, 0, 1, 1, NULL)"),
                            text("", "(4, 2, 0, 1, FROM_UNIXTIME(17))")};
    T_linked_data acols[] = {col("id"), col("counter"), col("triggered"), col("active"),
                             col("last_trigger_time")};
    EXPECT_EQ(
        take(buildsql(nullptr, SC_INSERT_PREPVALS, DT_ALERTS, acols, 5, 1, 0, nullptr, 0, nullptr,
                      1, prep, 2, 0, nullptr, 0)),
        "INSERT INTO alerts (id, counter, triggered, active, last_trigger_time) VALUES (3, 0, "
        "1, 1, NULL), (4, 2, 0, 1, FROM_UNIXTIME(17))");
}

/* Anything more than literals is refused wherever a text would go in
 * unescaped, and the statement is not built. */
TEST_F(LogFileTest, UnescapedTextsThatAreNotLiteralsAreRefused) {
    // The checks at the end look for the refusal lines in the log, so the level of this area is
    // set before the first statement is built.
    debuglevels[QDAL_DBQ] = QDL_ERR;
    // Some entries are valid SQL on their own, such as 0x41 or CHAR(65), but lie outside the
    // accepted literal forms. Others break the nesting: "1)" would close a parenthesis opened by
    // the builder, and "(1, 2" would leave one open.
    const char* hostile[] = {
        "1) OR (1=1",  "' OR 1=1 --", "1; DROP TABLE devices",
        "1 -- x",      "(SELECT 1)",  "1 /* x */",
        "0x41",        "1 OR 1",      "'unterminated",
        "a'b",         "(1, 2",       "1)",
        "1 # comment", "`id`",        "@@version",
        "CHAR(65)",
    };
    T_linked_data c[] = {col("id")};
    const T_sql_relation rel[] = {SQLREL_IN};
    for (const char* h : hostile) {
        SCOPED_TRACE(h);
        // One item serves as condition, as inserted row and as assignment, so each text is tried
        // on three unescaped paths before the ORDER BY one.
        T_linked_data w[] = {text("id", h)};
        EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_DEVICES, c, 1, 1, 0, w, 1, rel, 0, nullptr,
                                0, 1, nullptr, 0)),
                  "<NULL>")
            << "where";
        EXPECT_EQ(take(buildsql(nullptr, SC_INSERT, DT_DEVNOTES, c, 1, 1, 0, nullptr, 0, nullptr, 1,
                                w, 1, 0, nullptr, 0)),
                  "<NULL>")
            << "values";
        EXPECT_EQ(take(prep_sqllist(nullptr, QCF_KEYVALS, w, 1, 0, 0, US_AUTO, STAR_NONE)),
                  "<NULL>")
            << "column = value";
        T_linked_data ob = text("", h);
        // Clearing the name makes the builder take the text itself, which is then checked as an
        // order list and not as literals.
        ob.altname = nullptr;
        EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_DEVICES, c, 1, 1, 0, nullptr, 0, nullptr, 1,
                                nullptr, 0, 1, &ob, 0)),
                  "<NULL>")
            << "order by";
    }
    // The literal check and the ORDER BY check log different lines, so finding both shows that
    // each of them refused something.
    EXPECT_FALSE(with("Refusing unescaped SQL text").empty());
    EXPECT_FALSE(with("Refusing ORDER BY text").empty());
}

// Each text is put to three separate checks, and passing one says little about the others: "12"
// passes as literal and as order list but not as a name, while "a.b ASC, c desc" passes only as an
// order list.
TEST(SqlText, LiteralOrderAndNameChecks) {
    struct {
        const char* text;
        int literals; /* without a connection: no quoted literals */
        // Accepts a comma list of names or plain numbers, each name with at most one dot and an
        // optional ASC or DESC in either case. A trailing comma or an empty text fails.
        int order;
        // Accepts exactly one column name, optionally qualified once: a.b passes, a.b.c and "a."
        // do not.
        int name;
    } cases[] = {
        {"(1, 2, 3)", 1, 0, 0},
        {"-5, 2.5, 1e3", 1, 0, 0},
        {"NULL, null", 1, 1, 0},
        {"FROM_UNIXTIME(17)", 1, 0, 0},
        {"((1), (2))", 1, 0, 0},
        {"", 1, 0, 0},
        {"'x'", 0, 0, 0},
        {"\"x\"", 0, 0, 0},
        {"FROM_UNIXTIME", 0, 1, 1},
        {"id_device", 0, 1, 1},
        {"a.b", 0, 1, 1},
        {"a.b ASC, c desc", 0, 1, 0},
        {"12", 1, 1, 0},
        {"a b", 0, 0, 0},
        {"a,", 0, 0, 0},
        {"1--1", 0, 0, 0},
        {"a; b", 0, 0, 0},
        {"a.b.c", 0, 0, 0},
        {"a.", 0, 0, 0},
        {"`id`", 0, 0, 0},
        {"1a", 0, 0, 0},
        {"id=1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql_literals_only(nullptr, c.text), c.literals) << c.text;
        EXPECT_EQ(sql_order_list(c.text), c.order) << c.text;
        EXPECT_EQ(sql_identifier(c.text), c.name) << c.text;
    }
    EXPECT_EQ(sql_identifier(nullptr), 0);
    // Null is refused, unlike the empty text in the table above, which counts as literals.
    EXPECT_EQ(sql_literals_only(nullptr, nullptr), 0);
    EXPECT_EQ(sql_order_list(nullptr), 0);
    /* Literal ends in both escaping modes. */
    EXPECT_STREQ(sql_literal_end("'a\\'b' x", 0), " x");
    // The second argument 1 makes the backslash an ordinary character, so the quote right after it
    // closes the literal. With 0 the same quote is escaped, and the last check below finds no end
    // and gets null.
    EXPECT_STREQ(sql_literal_end("'a\\' x", 1), " x");
    // A doubled quote stands for one quote inside the literal, so the scan goes on to the quote
    // after the s.
    EXPECT_STREQ(sql_literal_end("'it''s' x", 0), " x");
    EXPECT_EQ(sql_literal_end("'a\\'", 0), nullptr);
}

TEST(SqlBuild, ListsAndTheirFailures) {
    // The database-only column comes first on purpose: skipping it must leave neither a stray
    // comma nor a missing opening parenthesis.
    T_linked_data abc[] = {col("a", TVT_NUM, VFLAG_FROMDB_ONLY), col("b"), col("c")};
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_COLS, abc, 3, 1, 0, US_AUTO, STAR_NONE)),
              "(b, c)")
        << "the parenthesis opens before the first item written";
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_COLS, abc, 3, 1, 1, US_USER, STAR_NONE)),
              "(a, b, c)");
    // With a count of 1 only the skipped column remains. The result is null and not "()", so a
    // caller can tell that there is nothing to write.
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_COLS, abc, 1, 1, 0, US_AUTO, STAR_NONE)),
              "<NULL>")
        << "nothing left to list";
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_COLS, abc, 0, 1, 0, US_AUTO, STAR_NONE)),
              "<NULL>");
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_COLS, nullptr, 3, 1, 0, US_AUTO, STAR_NONE)),
              "<NULL>");
    EXPECT_EQ(take(prep_sqllist(nullptr, (T_dbformat)6, abc, 3, 1, 0, US_AUTO, STAR_NONE)),
              "<NULL>");

    T_linked_data vals[] = {num("a", 0, VFLAG_ZERO_IS_NULL), num("b", -3), text("c", nullptr)};
    // Retyping b as a boolean replaces its -3, so the lists show 1. The null text in c is written
    // as NULL even without a connection, because there is nothing to escape.
    vals[1].value.type = TVT_SBOOL;
    vals[1].value.num = 1;
    struct {
        T_dbformat f;
        const char* want;
    } cases[] = {
        {QCF_LIST_COLS_NOPAR, "a, b, c"},           {QCF_LIST_VALS, "(NULL, 1, NULL)"},
        {QCF_LIST_VALS_NOPAR, "NULL, 1, NULL"},     {QCF_LIST_VALS_EACHPAR, "(NULL), (1), (NULL)"},
        {QCF_KEYVALS, "a = NULL, b = 1, c = NULL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(prep_sqllist(nullptr, c.f, vals, 3, 1, 0, US_AUTO, STAR_NONE)), c.want);

    // The cast is needed because a number with the top bit set exceeds the positive int range.
    // With VFLAG_STATVAL and STAR_TEMP the list shows the converted reading with two decimals, not
    // the stored integer.
    T_linked_data stat = num("temperature", (int)(0x80000000u | 29900u), VFLAG_STATVAL);
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_VALS_NOPAR, &stat, 1, 1, 0, US_AUTO, STAR_TEMP)),
              "25.00");
}

TEST_F(LogFileTest, ColumnItemWithoutNameFailsWithItsPosition) {
    T_linked_data cols[] = {col("a"), col(nullptr)};
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_COLS, cols, 2, 1, 0, US_AUTO, STAR_NONE)),
              "<NULL>");
    // Positions in the message count from 1, so cols[1] is no.2. The line is counted before
    // buildsql runs on the same columns, which ties it to this one call.
    EXPECT_EQ(with("prep_sqllist: called with argument no.2 with no key and no altname.").size(),
              1u);
    // A failed column list fails the whole statement; the select is not built from the columns
    // that were usable.
    EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_DEVICES, cols, 2, 1, 0, nullptr, 0, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "<NULL>");
}

/* A condition that cannot be written fails the statement instead of widening it. */
TEST_F(LogFileTest, UnusableConditionsFailTheStatement) {
    debuglevels[QDAL_DBQ] = QDL_WARN;
    // If a bad condition were simply dropped, this update would set active to 0 in every row of
    // the table. That is why the cases below must return null.
    T_linked_data set[] = {num("active", 0)};
    T_linked_data none[] = {col("id", TVT_NONE)};
    EXPECT_EQ(take(buildsql(nullptr, SC_UPDATE, DT_NETDEVS, set, 1, 1, 0, none, 1, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "<NULL>");
    // The message speaks of skipping, yet the statement as a whole has been given up, as the null
    // result above shows.
    EXPECT_EQ(with("Empty value type when building SQL query. Skipping.").size(), 1u);
    T_linked_data id[] = {num("id", 1)};
    // SQLREL_MAX is not a usable relation, and it must not fall back to '='.
    const T_sql_relation bad[] = {SQLREL_MAX};
    EXPECT_EQ(take(buildsql(nullptr, SC_UPDATE, DT_NETDEVS, set, 1, 1, 0, id, 1, bad, 1, nullptr, 0,
                            1, nullptr, 0)),
              "<NULL>");
    T_linked_data nocol[] = {num(nullptr, 1)};
    EXPECT_EQ(take(buildsql(nullptr, SC_UPDATE, DT_NETDEVS, set, 1, 1, 0, nocol, 1, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "<NULL>");
    EXPECT_EQ(take(buildsql(nullptr, SC_SELECT, DT_NONE, set, 1, 1, 0, nullptr, 0, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "<NULL>");
    // A command number the builder does not handle gives null, just as the missing table does
    // above.
    EXPECT_EQ(take(buildsql(nullptr, (T_sqlcmd)5, DT_DEVICES, set, 1, 1, 0, nullptr, 0, nullptr, 1,
                            nullptr, 0, 1, nullptr, 0)),
              "<NULL>");
    T_linked_data t[] = {text("hostname", "x")};
    EXPECT_EQ(take(prep_sqllist(nullptr, QCF_LIST_VALS, t, 1, 1, 0, US_AUTO, STAR_NONE)), "<NULL>")
        << "escaping needs the connection";
}

// Each entry shows the microseconds since the previous stamp, followed by the label of the later
// one. Three characters come first: '!' in the first place reports lost stamps, '!' in the second
// a cut entry.
TEST(TimingVector, RenderingFlagsAndTotal) {
    T_timevec tv;
    timevec_init(&tv, 4);
    const uint64_t at[] = {1000, 1012, 1512, 101512};
    const char* labels[] = {"", "sct", "", "toolong"};
    for (int i = 0; i < 4; i++) {
        timevec_stamp(&tv, labels[i]);
        // The stamp call records the label and takes the slot; its clock time is then replaced by
        // a fixed one. The differences are therefore 12, 500 and 100000, and "toolong" is shown as
        // "tool".
        tv.usec[i] = at[i];
    }
    char buf[TIMEVEC_TEXT_SIZE(4)];
    EXPECT_STREQ(timevec_render(&tv, buf, sizeof(buf)), "   12-sct,500,100000-tool,");
    // The total is last minus first: 101512 - 1000 = 100512.
    EXPECT_EQ(timevec_total(&tv), 100512);

    // The four slots are full, so a fifth stamp is only counted in lost. Earlier entries stay as
    // they were, and just the first character of the text changes.
    timevec_stamp(&tv, "lost");
    EXPECT_EQ(tv.used, 4);
    EXPECT_EQ(tv.lost, 1);
    EXPECT_STREQ(timevec_render(&tv, buf, sizeof(buf)), "!  12-sct,500,100000-tool,");

    /* An entry of more than 17 characters is cut to 17. */
    timevec_init(&tv, 2);
    timevec_stamp(&tv, "");
    timevec_stamp(&tv, "abcd");
    tv.usec[0] = 0;
    // The 15 digits, the dash and one letter of the label fill the 17 characters, so "bcd" and the
    // closing comma are dropped. The '!' for lost stamps is gone, since timevec_init cleared the
    // count.
    tv.usec[1] = 123456789012345ull;
    EXPECT_STREQ(timevec_render(&tv, buf, sizeof(buf)), " ! 123456789012345-a");
    EXPECT_EQ(strlen(buf) - 3, (size_t)TIMEVEC_ENTRY_MAX);

    timevec_init(&tv, 1);
    // A single stamp has nothing to be measured against, so only the three leading characters
    // remain and the total is 0.
    timevec_stamp(&tv, "");
    EXPECT_STREQ(timevec_render(&tv, buf, sizeof(buf)), "   ");
    EXPECT_EQ(timevec_total(&tv), 0);
}

// Once a statement names a secret column, each quoted literal in it is masked, so the harmless url
// value is hidden too while the number in id=1 stays. Names match whole and in upper case as well:
// SSH_PWD counts, passwords does not. An escaped quote does not end a literal, and an unterminated
// one is masked to the end of the text.
TEST(SqlLog, SecretColumnsHideTheirLiterals) {
    struct {
        const char* sql;
        int secret;
        const char* shown;
    } cases[] = {
        {"UPDATE tunnels SET password = 'hunter2', url = 'u' WHERE id=1;", 1,
         "UPDATE tunnels SET password = '***', url = '***' WHERE id=1;"},
        {"INSERT INTO t (device_token) VALUES ('ab\\'cd'), ('x')", 1,
         "INSERT INTO t (device_token) VALUES ('***'), ('***')"},
        {"SELECT a.SSH_PWD FROM auth_profiles a WHERE x = 'q", 1,
         "SELECT a.SSH_PWD FROM auth_profiles a WHERE x = '***'"},
        {"UPDATE t SET passwords = 'p', hostname = 'h'", 0,
         "UPDATE t SET passwords = 'p', hostname = 'h'"},
        /* A name inside a literal errs on the safe side. */
        {"UPDATE t SET hostname = 'password'", 1, "UPDATE t SET hostname = '***'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql_names_secret(c.sql), c.secret) << c.sql;
        // The 0 leaves the decision to the column names found in the statement.
        EXPECT_EQ(take(sql_log_copy(nullptr, c.sql, 0, nullptr)), c.shown);
    }
    // The 1 forces masking although no column is named. Empty literals get the same three stars,
    // so the copy does not reveal the length of a value.
    EXPECT_EQ(take(sql_log_copy(nullptr, "'' '' ''", 1, nullptr)), "'***' '***' '***'");
    // A null statement yields an empty string that must still be freed, not a null pointer;
    // otherwise take would return "<NULL>".
    EXPECT_EQ(take(sql_log_copy(nullptr, nullptr, 1, nullptr)), "");
}
