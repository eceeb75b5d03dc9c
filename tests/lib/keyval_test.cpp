/* keyval_test.cpp -- the KEY=value parser: typing of values at the number
 * boundaries, quotes, blanks, syntax errors, where keys and texts are put
 * (line, caller's buffers, copies), and the line trimmer. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mem.h"
#include "qrv.h"
#include "value_show.h"
#include "values.h"

/* Releases what parse_keyval allocated for a call without buffers. */
static void release(char* line, char* key, T_var_value* val) {
    // The parser may have put a terminator after the key, which makes the line shorter than it
    // was. A key inside the line still starts at or before that point, so an address outside the
    // range means an allocated copy.
    size_t n = strlen(line);
    if (key && (key < line || key > line + n))
        quvlib_free(key, nullptr);
    if (val) {
        // Only a text without VFLAG_STATIC belongs to the record. Numbers carry no text, and a
        // static one lies in the line or in shared storage. The record itself was allocated and is
        // freed in either case.
        if (val->type == TVT_STR && !(val->flags & VFLAG_STATIC))
            quvlib_free(val->str, nullptr);
        quvlib_free(val, nullptr);
    }
}

// One line with its flags and outcome. The value is written as show() prints it, type first, so
// "NUM:5" and "STR:5" are told apart. Refused lines have neither key nor value.
struct LineCase {
    const char* line;
    int flags;
    int ret;
    const char* key;
    const char* value;
};

TEST(ParseKeyval, TableOfLines) {
    // NUM and LONG stop one short of their type's maximum: 2147483646 is NUM but 2147483647 is
    // LONG, and 9223372036854775807 is already ULONG. PF_ALLWAYSSTRING turns the number reading
    // off, and PF_FILLBYSTRINGS makes an empty value an empty text instead of NONE. With
    // PF_LINE_POLISHED the caller vouches for a trimmed line, so "text  " keeps its blanks while
    // "5  " is still read as a number.
    const LineCase cases[] = {
        /* numbers at the type boundaries */
        {"A=5", 0, 0, "A", "NUM:5"},
        {"A=-5", 0, 0, "A", "NUM:-5"},
        {"A=007", 0, 0, "A", "NUM:7"},
        {"A=2147483646", 0, 0, "A", "NUM:2147483646"},
        {"A=2147483647", 0, 0, "A", "LONG:2147483647"},
        {"A=-2147483647", 0, 0, "A", "NUM:-2147483647"},
        {"A=-2147483648", 0, 0, "A", "LONG:-2147483648"},
        {"A=9223372036854775806", 0, 0, "A", "LONG:9223372036854775806"},
        {"A=9223372036854775807", 0, 0, "A", "ULONG:9223372036854775807"},
        {"A=18446744073709551615", 0, 0, "A", "ULONG:18446744073709551615"},
        {"A=-9223372036854775808", 0, 0, "A", "LONG:-9223372036854775808"},
        /* beyond 64 bits: kept as the text, not clamped */
        {"A=18446744073709551616", 0, 0, "A", "STR:18446744073709551616"},
        {"A=-9223372036854775809", 0, 0, "A", "STR:-9223372036854775809"},
        /* reals, read at double precision */
        {"A=1.5", 0, 0, "A", "FLO:1.5"},
        {"A=1.", 0, 0, "A", "FLO:1"},
        {"A=-0.25", 0, 0, "A", "FLO:-0.25"},
        {"A=1234567.89", 0, 0, "A", "FLO:1234567.8899999999"},
        /* texts that look like numbers */
        {"A=1.5.3", 0, 0, "A", "STR:1.5.3"},
        {"A=1 2", 0, 0, "A", "STR:1 2"},
        {"A=-", 0, 0, "A", "STR:-"},
        {"A=.5", 0, 0, "A", "STR:.5"},
        {"A=5x", 0, 0, "A", "STR:5x"},
        {"A=0x10", 0, 0, "A", "STR:0x10"},
        {"A= 5", 0, 0, "A", "STR: 5"},
        {"A=\"5\"", 0, 0, "A", "STR:5"},
        {"A=5", PF_ALLWAYSSTRING, 0, "A", "STR:5"},
        /* quotes */
        {"A=\"quoted text\"", 0, 0, "A", "STR:quoted text"},
        {"A='single'", 0, 0, "A", "STR:single"},
        {"A=\"open", 0, 0, "A", "STR:\"open"},
        {"A=\"mixed'", 0, 0, "A", "STR:\"mixed'"},
        {"A=\"", 0, 0, "A", "STR:\""},
        {"A=\"a\"b\"", 0, 0, "A", "STR:a\"b"},
        {"A=x=y", 0, 0, "A", "STR:x=y"},
        /* empty values */
        {"A=", 0, 0, "A", "NONE"},
        {"A=\"\"", 0, 0, "A", "NONE"},
        {"A=", PF_FILLBYSTRINGS, 0, "A", "STR:"},
        {"A=''", PF_FILLBYSTRINGS, 0, "A", "STR:"},
        {"A=", PF_ALLWAYSSTRING | PF_FILLBYSTRINGS, 0, "A", "STR:"},
        /* blanks */
        {"  KEY_1=x  ", 0, 0, "KEY_1", "STR:x"},
        {"\tB=5\t\n", 0, 0, "B", "NUM:5"},
        {"B=5  ", PF_LINE_POLISHED, 0, "B", "NUM:5"},
        {"B=text  ", PF_LINE_POLISHED, 0, "B", "STR:text  "},
        {"B=\"in side\"  ", 0, 0, "B", "STR:in side"},
        /* syntax errors */
        {"A =5", 0, QRV_EPARSE, nullptr, nullptr},
        {"=5", 0, QRV_EPARSE, nullptr, nullptr},
        {"", 0, QRV_EPARSE, nullptr, nullptr},
        {"   ", 0, QRV_EPARSE, nullptr, nullptr},
        {"# comment=1", 0, QRV_EPARSE, nullptr, nullptr},
        {"A-B=1", 0, QRV_EPARSE, nullptr, nullptr},
        {"NOEQUALS", 0, QRV_EPARSE, nullptr, nullptr},
    };
    for (const LineCase& c : cases) {
        // Each line is parsed twice, once where the parser may write into it and once read-only
        // with a copied key. Key and value have to come out the same.
        for (int extra : {0, PF_LINE_READONLY | PF_KEY_DUPLICATE}) {
            SCOPED_TRACE(std::string("line [") + c.line + "] flags " +
                         std::to_string(c.flags | extra));
            // A new copy for each pass, since a successful parse of a writable line may leave
            // terminators in it.
            char line[128];
            snprintf(line, sizeof line, "%s", c.line);
            char* key = nullptr;
            T_var_value* val = nullptr;
            int ret = parse_keyval(nullptr, line, &key, nullptr, 0, &val, nullptr, nullptr, 0,
                                   c.flags | extra);
            EXPECT_EQ(ret, c.ret);
            if (ret != 0) {
                EXPECT_EQ(key, nullptr);
                EXPECT_EQ(val, nullptr);
                EXPECT_STREQ(line, c.line) << "a refused line is left alone";
                // Nothing was allocated for a refused line, so there is nothing to release.
                continue;
            }
            ASSERT_NE(key, nullptr);
            ASSERT_NE(val, nullptr);
            EXPECT_STREQ(key, c.key);
            EXPECT_EQ(show(*val), c.value);
            if (extra & PF_LINE_READONLY) {
                EXPECT_STREQ(line, c.line) << "a read-only line is never written";
            }
            // Comes last because key and text may point into the line and are still read by the
            // checks above.
            release(line, key, val);
        }
    }
}

/* Where key and text end up, by flags and by the line's state. */
TEST(ParseKeyval, KeysAndTextsPointIntoTheLineWhenAllowed) {
    // An array and not a pointer to a literal, because the parser writes its terminators into it.
    char line[] = "HOST=\"router one\"";
    char* key = nullptr;
    T_var_value* val = nullptr;
    ASSERT_EQ(parse_keyval(nullptr, line, &key, nullptr, 0, &val, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(key, line) << "terminated in place";
    EXPECT_STREQ(key, "HOST");
    // Offset 6 is the first character after HOST=" and so skips the opening quote.
    EXPECT_EQ(val->str, line + 6);
    EXPECT_STREQ(val->str, "router one") << "closing quote overwritten";
    // Static without the constant flag: the text is borrowed from a line that may be written. Only
    // the record is freed below, not the key or the text.
    EXPECT_EQ(val->flags, VFLAG_STATIC);
    quvlib_free(val, nullptr);

    /* read-only: the key is copied, an unquoted text is borrowed as constant */
    char ro[] = "HOST=router";
    key = nullptr;
    val = nullptr;
    ASSERT_EQ(
        parse_keyval(nullptr, ro, &key, nullptr, 0, &val, nullptr, nullptr, 0, PF_LINE_READONLY),
        0);
    EXPECT_NE(key, ro);
    // Offset 5 follows the equals sign. An unquoted text already ends where the line ends, so it
    // can be borrowed without writing a terminator.
    EXPECT_EQ(val->str, ro + 5);
    EXPECT_EQ(val->flags, VFLAG_STATIC | VFLAG_CONST);
    EXPECT_STREQ(ro, "HOST=router");
    release(ro, key, val);

    /* read-only and quoted: the text must be copied to lose its quote */
    char roq[] = "HOST=\"router\"";
    key = nullptr;
    val = nullptr;
    ASSERT_EQ(
        parse_keyval(nullptr, roq, &key, nullptr, 0, &val, nullptr, nullptr, 0, PF_LINE_READONLY),
        0);
    EXPECT_STREQ(val->str, "router");
    EXPECT_EQ(val->flags, 0) << "owned copy";
    EXPECT_STREQ(roq, "HOST=\"router\"");
    release(roq, key, val);

    /* trailing blanks: parsed from a trimmed copy, so both are copies */
    char blanks[] = "HOST=router  ";
    key = nullptr;
    val = nullptr;
    // No flag asks for copies here. The blanks alone cause them, so a caller cannot tell from the
    // flags whether the key lies in its line and has to compare addresses, as release() does.
    ASSERT_EQ(parse_keyval(nullptr, blanks, &key, nullptr, 0, &val, nullptr, nullptr, 0, 0), 0);
    EXPECT_NE(key, blanks);
    EXPECT_STREQ(val->str, "router");
    EXPECT_EQ(val->flags, 0);
    EXPECT_STREQ(blanks, "HOST=router  ");
    release(blanks, key, val);

    /* duplicate flags */
    char dup[] = "HOST=router";
    key = nullptr;
    val = nullptr;
    ASSERT_EQ(parse_keyval(nullptr, dup, &key, nullptr, 0, &val, nullptr, nullptr, 0,
                           PF_KEY_DUPLICATE | PF_STR_DUPLICATE),
              0);
    EXPECT_NE(key, dup);
    EXPECT_EQ(val->flags, 0);
    EXPECT_STREQ(dup, "HOST=router");
    release(dup, key, val);

    /* an empty text in line is the shared read-only empty text */
    char empty[] = "HOST=";
    // A record supplied by the caller takes the place of an allocated one. The key lies in the
    // writable line, so this case leaves nothing to release.
    T_var_value rec{};
    ASSERT_EQ(
        parse_keyval(nullptr, empty, &key, nullptr, 0, nullptr, &rec, nullptr, 0, PF_FILLBYSTRINGS),
        0);
    EXPECT_EQ(rec.str, glob_readonly_emptystr);
    EXPECT_EQ(rec.flags, VFLAG_STATIC | VFLAG_CONST);
}

TEST(ParseKeyval, CallersBuffers) {
    // Room for 64 characters of key and 128 of text, each with its terminator.
    char keybuf[65], strbuf[129];
    T_var_value rec{};

    char line[] = "NAME=\"value\"";
    // The text loses its quotes while being copied to the buffer, so the read-only line stays
    // whole. VFLAG_STATIC tells that the buffer is the caller's and must not be freed through the
    // record.
    ASSERT_EQ(parse_keyval(nullptr, line, nullptr, keybuf, sizeof keybuf, nullptr, &rec, strbuf,
                           sizeof strbuf, PF_LINE_READONLY),
              0);
    EXPECT_STREQ(keybuf, "NAME");
    EXPECT_EQ(rec.str, strbuf);
    EXPECT_STREQ(strbuf, "value");
    EXPECT_EQ(rec.flags, VFLAG_STATIC);

    // PF_STRBUFDYNAMIC changes only the ownership: the text is in the same buffer, but without
    // VFLAG_STATIC the record counts as its owner. Here the buffer is on the stack, so this record
    // must not be released.
    ASSERT_EQ(parse_keyval(nullptr, line, nullptr, keybuf, sizeof keybuf, nullptr, &rec, strbuf,
                           sizeof strbuf, PF_LINE_READONLY | PF_STRBUFDYNAMIC),
              0);
    EXPECT_EQ(rec.str, strbuf);
    EXPECT_EQ(rec.flags, 0);

    char empty[] = "NAME=";
    // Leaves something in the buffer, so that the check for an empty text cannot pass by chance.
    strbuf[0] = 'x';
    ASSERT_EQ(parse_keyval(nullptr, empty, nullptr, keybuf, sizeof keybuf, nullptr, &rec, strbuf,
                           sizeof strbuf, PF_FILLBYSTRINGS),
              0);
    EXPECT_EQ(rec.str, strbuf);
    EXPECT_STREQ(strbuf, "") << "the buffer is emptied";
}

TEST(ParseKeyval, BufferLimits) {
    // Each pair is the longest content that fits and one character more.
    const std::string k64(64, 'K'), k65(65, 'K'), t128(128, 't'), t129(129, 't');
    // PF_SMALLBUFFFAIL turns a buffer that is too small into QRV_EFULL instead of a cut or a copy.
    const int cfg = PF_LINE_READONLY | PF_FILLBYSTRINGS | PF_SMALLBUFFFAIL;
    const struct {
        std::string line;
        int flags;
        int ret;
    } cases[] = {
        {k64 + "=1", cfg, 0},           {k65 + "=1", cfg, QRV_EFULL},
        {"K=" + t128, cfg, 0},          {"K=" + t129, cfg, QRV_EFULL},
        {"K=\"" + t128 + "\"", cfg, 0}, {"K=\"" + t129 + "\"", cfg, QRV_EFULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.size());
        char keybuf[65], strbuf[129];
        memset(keybuf, '#', sizeof keybuf);
        memset(strbuf, '#', sizeof strbuf);
        T_var_value rec{};
        // A marker for the record, like the '#' in the buffers: a refused call must change none of
        // the three.
        rec.num = 99;
        // A writable copy, as the parser takes a pointer to non-constant text.
        std::string line = c.line;
        int ret = parse_keyval(nullptr, line.data(), nullptr, keybuf, sizeof keybuf, nullptr, &rec,
                               strbuf, sizeof strbuf, c.flags);
        EXPECT_EQ(ret, c.ret);
        if (ret < 0) {
            EXPECT_EQ(keybuf[0], '#') << "nothing written on failure";
            EXPECT_EQ(strbuf[0], '#');
            EXPECT_EQ(rec.num, 99);
        }
    }

    /* without the fail flag: a lone key buffer holds the cut key, a key slot
     * gets the whole key as a copy, a long text falls back to a copy */
    char keybuf[65], strbuf[129];
    T_var_value rec{};
    std::string line = k65 + "=" + t129;
    // The return code stays 0 although the key was cut from 65 to 64 characters, so without the
    // fail flag the caller is not told. The text of 129 characters goes to allocated memory
    // instead of strbuf and has to be freed.
    ASSERT_EQ(parse_keyval(nullptr, line.data(), nullptr, keybuf, sizeof keybuf, nullptr, &rec,
                           strbuf, sizeof strbuf, PF_LINE_READONLY | PF_STR_DUPLICATE),
              0);
    EXPECT_EQ(std::string(keybuf), k64);
    EXPECT_EQ(std::string(rec.str), t129);
    EXPECT_NE(rec.str, strbuf);
    quvlib_free(rec.str, nullptr);

    char* key = nullptr;
    // With both a slot and a buffer for the key, the slot wins when the buffer is too small: all
    // 65 characters arrive in an allocated copy, which the caller frees.
    ASSERT_EQ(parse_keyval(nullptr, line.data(), &key, keybuf, sizeof keybuf, nullptr, &rec, strbuf,
                           sizeof strbuf, PF_LINE_READONLY),
              0);
    EXPECT_EQ(std::string(key), k65);
    EXPECT_EQ(rec.flags, VFLAG_STATIC | VFLAG_CONST) << "unquoted text borrowed from the line";
    quvlib_free(key, nullptr);
}

TEST(ParseKeyval, MissingTargets) {
    char line[] = "A=1";
    char keybuf[8];
    T_var_value rec{};
    char* key;
    T_var_value* val;
    // A call needs a line, a slot or a buffer for the key, and a slot or a record for the value.
    // Each refused call lacks one of these.
    EXPECT_EQ(parse_keyval(nullptr, nullptr, &key, nullptr, 0, &val, nullptr, nullptr, 0, 0),
              QRV_EINVAL);
    EXPECT_EQ(parse_keyval(nullptr, line, nullptr, nullptr, 0, &val, nullptr, nullptr, 0, 0),
              QRV_EINVAL);
    EXPECT_EQ(parse_keyval(nullptr, line, nullptr, keybuf, sizeof keybuf, nullptr, nullptr, nullptr,
                           0, 0),
              QRV_EINVAL);
    // The smallest set that works. No text buffer is needed, since the value is a number and is
    // kept in the record.
    EXPECT_EQ(
        parse_keyval(nullptr, line, nullptr, keybuf, sizeof keybuf, nullptr, &rec, nullptr, 0, 0),
        0);
}

TEST(PolishLine, TrimsBothEnds) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"}, {"\t\r\nx\r\n", "x"}, {"", ""}, {"   ", ""}, {"nochange", "nochange"},
    };
    for (const auto& c : cases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.in);
        char* r = polish_line(buf);
        EXPECT_STREQ(r, c.out) << "[" << c.in << "]";
        // Leading blanks are skipped by returning a later address in the same buffer. A caller
        // that allocated the buffer must therefore keep the original pointer for freeing it.
        EXPECT_GE(r, buf);
    }
    EXPECT_EQ(polish_line(nullptr), nullptr);
}
