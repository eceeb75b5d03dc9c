/* values_sql_test.cpp -- texts rendered as SQL literals survive a round trip
 * through the real server unchanged, however hostile, and match the client
 * library's own escaping. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem.h"
#include "testdb.h"
#include "values.h"

// Turns texts into quoted SQL literals and lets a real server read them back, which shows that the
// escaping matches what the server parses. Each test opens its own connection, creates a temporary
// table where it needs one, and closes the connection at the end, which also drops that table. Two
// tests get whole literals from this helper, which copies the allocated result before freeing it;
// the last renders into a buffer of its own to force cuts.
static std::string sql_literal(const std::string& text) {
    T_var_value v{};
    v.type = TVT_STR;
    v.str = const_cast<char*>(text.c_str());
    v.flags = VFLAG_STATIC;
    char* lit = var_value_getstring(v, 1, 1, nullptr, 0, nullptr, 1, STAR_NONE);
    std::string out = lit;
    quvlib_free(lit, nullptr);
    return out;
}

static std::vector<std::string> hostile_texts() {
    std::vector<std::string> t = {
        "it's",
        "'; DROP TABLE esc; --",
        "\\' OR 1=1 -- ",
        "trailing backslash \\",
        "\\\\\\",
        "' '' '''",
        "\"double\" \"\" quotes\"",
        "line\nbreak\r\nwindows\rold mac",
        "ctrl-z \x1a end",
        "tab\tbell\abackspace\b",
        "/* comment */ ; SELECT 1; #",
        "%_ wildcards stay",
        "utf8 \xc3\xbc"
        "n\xc3\xaf\xc3\xa7\xc3\xb6"
        "d\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
        "",
    };
    // Starts at 1 because the value carries a C string, which a NUL would end early.
    std::string ascii;
    for (int c = 1; c < 128; c++)
        ascii += (char)c;
    t.push_back(ascii);
    // Seven characters a round, six of which need a backslash: 14000 bytes grow to 26000, plus two
    // quotes.
    std::string long_one;
    for (int i = 0; i < 2000; i++)
        long_one += "a'\\\"\n\r\x1a";
    t.push_back(long_one);
    return t;
}

TEST(SqlRendering, HostileTextsRoundTripThroughTheServer) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    // The binary collation makes the comparison below tell upper from lower case and accented from
    // plain letters.
    ASSERT_TRUE(testdb_exec(db, "CREATE TEMPORARY TABLE esc (id INT PRIMARY KEY, "
                                "t MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)"));
    std::vector<std::string> texts = hostile_texts();
    for (size_t i = 0; i < texts.size(); i++) {
        std::string lit = sql_literal(texts[i]);
        // Cut to 80 characters, as the longest literal has 26002.
        SCOPED_TRACE(lit.substr(0, 80));
        ASSERT_TRUE(testdb_exec(db, "INSERT INTO esc (id, t) VALUES (" + std::to_string(i) + ", " +
                                        lit + ")"));
        EXPECT_EQ(testdb_value(db, "SELECT t FROM esc WHERE id = " + std::to_string(i)), texts[i]);
        EXPECT_EQ(
            testdb_value(db, "SELECT " + lit + " = t FROM esc WHERE id = " + std::to_string(i)),
            "1")
            << "the literal also compares equal in a condition";

        /* the same escaping as the client library's */
        std::string esc(2 * texts[i].size() + 1, '\0');
        // Escaping at most doubles each byte and adds a NUL, hence the buffer of 2n+1. The
        // returned length leaves the NUL out.
        unsigned long n =
            mysql_real_escape_string(db, esc.data(), texts[i].data(), texts[i].size());
        esc.resize(n);
        EXPECT_EQ(lit, "'" + esc + "'");
    }
    // A text that broke out of its literal could have added or removed rows.
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM esc"), std::to_string(texts.size()));
    mysql_close(db);
}

/* Every byte but NUL, over a binary connection into a binary column. */
TEST(SqlRendering, AllBytesRoundTripIntoABlob) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    // Without this the server could treat bytes from 128 up as malformed characters of the
    // connection's character set.
    ASSERT_EQ(mysql_set_character_set(db, "binary"), 0) << mysql_error(db);
    ASSERT_TRUE(testdb_exec(db, "CREATE TEMPORARY TABLE escb (b BLOB)"));
    std::string bytes;
    for (int c = 1; c < 256; c++)
        bytes += (char)c;
    bytes += bytes;
    ASSERT_TRUE(testdb_exec(db, "INSERT INTO escb (b) VALUES (" + sql_literal(bytes) + ")"));
    EXPECT_EQ(testdb_value(db, "SELECT b FROM escb"), bytes);
    mysql_close(db);
}

/* A literal cut to a small buffer is still one closed literal. */
TEST(SqlRendering, CutLiteralIsValidSql) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    const std::string text = "ab'c\\d'e";
    // Size 3 just holds two quotes and the NUL. The whole literal is 13 characters, so sizes 3 to
    // 13 cut it and 14 upward hold it all.
    for (int size = 3; size < 20; size++) {
        T_var_value v{};
        v.type = TVT_STR;
        v.str = const_cast<char*>(text.c_str());
        v.flags = VFLAG_STATIC;
        char buf[32];
        var_value_getstring(v, 1, 1, buf, size, nullptr, 1, STAR_NONE);
        std::string got = testdb_value(db, std::string("SELECT ") + buf);
        // What the server reads back must be a prefix of the text; a result longer than the text
        // fails too.
        EXPECT_EQ(text.compare(0, got.size(), got), 0) << buf << " read as " << got;
    }
    mysql_close(db);
}
