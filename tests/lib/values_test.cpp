/* values_test.cpp -- conversion between value types, rendering as SQL and
 * plain text, comparison and the small value helpers. */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "mem.h"
#include "qrv.h"
#include "value_show.h"
#include "values.h"

// Pins how typed values are converted, rendered as text, compared and measured, mostly by tables
// whose rows hold ready-made values. The small builders here zero the whole record and then set
// the type, payload and flags, so a row depends on nothing left unset. Conversions are checked
// through show(), which puts type and payload in one string and so catches a wrong type as well as
// a wrong number. Texts allocated by a call are freed by the test, while borrowed ones and those
// written to the caller's buffer are not.
static T_var_value num(int n, uint16_t flags = 0) {
    T_var_value v{};
    v.type = TVT_NUM;
    v.num = n;
    v.flags = flags;
    return v;
}
static T_var_value lng(long n, uint16_t flags = 0) {
    T_var_value v{};
    v.type = TVT_LONG;
    v.lnum = n;
    v.flags = flags;
    return v;
}
static T_var_value ulng(uint64_t n, uint16_t flags = 0) {
    T_var_value v{};
    v.type = TVT_ULONG;
    v.bnum = n;
    v.flags = flags;
    return v;
}
static T_var_value flo(double d) {
    T_var_value v{};
    v.type = TVT_FLO;
    v.real = d;
    return v;
}
static T_var_value sbool(int b) {
    T_var_value v{};
    v.type = TVT_SBOOL;
    v.num = b;
    return v;
}
// The text is borrowed, not copied, so it must outlive the value; VFLAG_STATIC is the default for
// that reason. The cast only fits the field's type.
static T_var_value str(const char* s, uint16_t flags = VFLAG_STATIC) {
    T_var_value v{};
    v.type = TVT_STR;
    v.str = const_cast<char*>(s);
    v.flags = flags;
    return v;
}
// A zeroed record has type TVT_NONE.
static T_var_value none() {
    return T_var_value{};
}

// One conversion: src goes to type to, and ret is the expected return code. A null expect marks a
// refused conversion, after which the destination must be untouched.
struct ConvCase {
    T_var_value src;
    T_valtype to;
    int parse_flags;
    int to_sql;
    int ret;
    const char* expect;
};

// Negative sources give their magnitude as TVT_ULONG: -5 becomes 5, and INT_MIN becomes
// 2147483648, which an int can't hold. In the other direction the bits are kept, so UINT64_MAX
// reads as -1. PF_STRICT_NUMBER refuses a sign, a leading blank or a null text, but doesn't affect
// a boolean target, where any nonempty text is true. A boolean becomes "nonempty" or "" as plain
// text, which the same rule reads back as true and false; with to_sql it becomes 1 or 0.
TEST(ConvertVarValue, TableOfConversions) {
    const ConvCase cases[] = {
        /* from int */
        {num(5), TVT_LONG, 0, 0, 0, "LONG:5"},
        {num(-5), TVT_ULONG, 0, 0, 0, "ULONG:5"},
        {num(INT_MIN), TVT_ULONG, 0, 0, 0, "ULONG:2147483648"},
        {num(7), TVT_FLO, 0, 0, 0, "FLO:7"},
        {num(-12), TVT_STR, 0, 0, 0, "STR:-12"},
        {num(3), TVT_SBOOL, 0, 0, 0, "SBOOL:1"},
        {num(0), TVT_SBOOL, 0, 0, 0, "SBOOL:0"},
        /* from long and unsigned long: low 32 bits / same 64 bits */
        {lng(0x100000005L), TVT_NUM, 0, 0, 0, "NUM:5"},
        {lng(-1), TVT_ULONG, 0, 0, 0, "ULONG:1"},
        {lng(LONG_MIN), TVT_ULONG, 0, 0, 0, "ULONG:9223372036854775808"},
        {lng(-9000000000L), TVT_STR, 0, 0, 0, "STR:-9000000000"},
        {ulng(UINT64_MAX), TVT_LONG, 0, 0, 0, "LONG:-1"},
        {ulng(UINT64_MAX), TVT_NUM, 0, 0, 0, "NUM:-1"},
        {ulng(UINT64_MAX), TVT_STR, 0, 0, 0, "STR:18446744073709551615"},
        {ulng(1ULL << 53), TVT_FLO, 0, 0, 0, "FLO:9007199254740992"},
        /* from text: the C library's reading, or refusal under strict numbers */
        {str("42"), TVT_NUM, 0, 0, 0, "NUM:42"},
        {str("  -17x"), TVT_NUM, 0, 0, 0, "NUM:-17"},
        {str("abc"), TVT_NUM, 0, 0, 0, "NUM:0"},
        {str(nullptr), TVT_NUM, 0, 0, 0, "NUM:0"},
        {str("-5"), TVT_NUM, 0, 0, 0, "NUM:-5"},
        {str("-5"), TVT_NUM, PF_STRICT_NUMBER, 0, QRV_EPARSE, nullptr},
        {str(" 5"), TVT_NUM, PF_STRICT_NUMBER, 0, QRV_EPARSE, nullptr},
        {str(nullptr), TVT_LONG, PF_STRICT_NUMBER, 0, QRV_EPARSE, nullptr},
        {str("5"), TVT_NUM, PF_STRICT_NUMBER, 0, 0, "NUM:5"},
        {str("99999999999"), TVT_NUM, 0, 0, 0, "NUM:2147483647"},
        {str("-99999999999"), TVT_NUM, 0, 0, 0, "NUM:-2147483648"},
        {str("99999999999"), TVT_LONG, 0, 0, 0, "LONG:99999999999"},
        {str("18446744073709551615"), TVT_ULONG, 0, 0, 0, "ULONG:18446744073709551615"},
        {str("-3"), TVT_ULONG, 0, 0, 0, "ULONG:3"},
        {str("1234567.89"), TVT_FLO, 0, 0, 0, "FLO:1234567.8899999999"},
        {str("x"), TVT_SBOOL, PF_STRICT_NUMBER, 0, 0, "SBOOL:1"},
        {str(""), TVT_SBOOL, 0, 0, 0, "SBOOL:0"},
        {str(nullptr), TVT_SBOOL, 0, 0, 0, "SBOOL:0"},
        /* from real: truncated toward zero, saturating */
        {flo(-2.7), TVT_ULONG, 0, 0, 0, "ULONG:2"},
        {flo(-2.7), TVT_NUM, 0, 0, 0, "NUM:-2"},
        {flo(2.7), TVT_LONG, 0, 0, 0, "LONG:2"},
        {flo(1e30), TVT_NUM, 0, 0, 0, "NUM:2147483647"},
        {flo(-1e30), TVT_LONG, 0, 0, 0, "LONG:-9223372036854775808"},
        {flo(NAN), TVT_NUM, 0, 0, 0, "NUM:0"},
        {flo(0.5), TVT_SBOOL, 0, 0, 0, "SBOOL:1"},
        {flo(1.5), TVT_STR, 0, 0, 0, "STR:1.500000"},
        /* from boolean */
        {sbool(1), TVT_STR, 0, 0, 0, "STR:nonempty"},
        {sbool(0), TVT_STR, 0, 0, 0, "STR:"},
        {sbool(1), TVT_STR, 0, 1, 0, "STR:1"},
        {sbool(0), TVT_STR, 0, 1, 0, "STR:0"},
        {sbool(1), TVT_FLO, 0, 0, 0, "FLO:1"},
        /* from nothing */
        {none(), TVT_NUM, 0, 0, 0, "NUM:0"},
        {none(), TVT_ULONG, 0, 0, 0, "ULONG:0"},
        {none(), TVT_STR, 0, 0, 0, "STR:(null)"},
    };
    for (const ConvCase& c : cases) {
        T_var_value dest{};
        // The wanted type is passed in through the destination, so it must be set before the call.
        dest.type = c.to;
        // A marker value: if a refused conversion wrote to the number, 4711 would be gone.
        dest.num = 4711;
        int ret = convert_var_value(&dest, &c.src, c.parse_flags, 0, 0, c.to_sql);
        SCOPED_TRACE(show(c.src) + " -> type " + std::to_string(c.to));
        EXPECT_EQ(ret, c.ret);
        if (c.expect) {
            EXPECT_EQ(show(dest), c.expect);
        } else {
            EXPECT_EQ(dest.type, c.to) << "a refused conversion changes nothing";
            EXPECT_EQ(dest.num, 4711);
        }
        // A text made from another type belongs to the caller and is freed here. For the row from
        // nothing to text the pointer is null.
        if (dest.type == TVT_STR && c.src.type != TVT_STR) {
            EXPECT_FALSE(dest.flags & (VFLAG_STATIC | VFLAG_CONST)) << "made texts are owned";
            quvlib_free(dest.str, nullptr);
        }
    }
}

TEST(ConvertVarValue, TextToTextIsCopiedOrBorrowed) {
    char text[] = "hello";
    // The source carries both flags so that the test can tell whether a copy wrongly inherits
    // them; a copy marked static would pass for borrowed text.
    T_var_value src = str(text, VFLAG_STATIC | VFLAG_CONST);

    T_var_value copy{};
    copy.type = TVT_STR;
    ASSERT_EQ(convert_var_value(&copy, &src, 0, 0, 0, 0), 0);
    EXPECT_NE(copy.str, text);
    EXPECT_STREQ(copy.str, "hello");
    EXPECT_FALSE(copy.flags & (VFLAG_STATIC | VFLAG_CONST));
    quvlib_free(copy.str, nullptr);

    T_var_value borrowed{};
    borrowed.type = TVT_STR;
    // With the source flags cleared, VFLAG_STATIC on the result can only come from the fourth
    // argument, which asks for borrowing. The result then shares the source's pointer and must not
    // be freed.
    src.flags = 0;
    ASSERT_EQ(convert_var_value(&borrowed, &src, 0, VFLAG_STATIC, 0, 0), 0);
    EXPECT_EQ(borrowed.str, text);
    EXPECT_TRUE(borrowed.flags & VFLAG_STATIC);

    T_var_value same{};
    same.type = TVT_LONG;
    T_var_value l = lng(99, VFLAG_UNIXTIME);
    ASSERT_EQ(convert_var_value(&same, &l, 0, 0, 0, 0), 0);
    EXPECT_EQ(same.lnum, 99);
    EXPECT_EQ(same.flags, VFLAG_UNIXTIME) << "same type copies the whole record";
}

// The size limit counts the terminating NUL: 4 leaves room for "123" out of 123456, and 3 for "ab"
// out of "abcdef". The cut is not an error, and the call still returns 0.
TEST(ConvertVarValue, MaxstrsizeGivesABufferOfThatSize) {
    T_var_value src = num(123456);
    T_var_value dest{};
    dest.type = TVT_STR;
    ASSERT_EQ(convert_var_value(&dest, &src, 0, 0, 4, 0), 0);
    EXPECT_STREQ(dest.str, "123");
    quvlib_free(dest.str, nullptr);

    T_var_value text = str("abcdef");
    // Resets the record, which still holds the freed pointer and the flags of the first
    // conversion.
    dest = T_var_value{};
    dest.type = TVT_STR;
    ASSERT_EQ(convert_var_value(&dest, &text, 0, 0, 3, 0), 0);
    EXPECT_STREQ(dest.str, "ab");
    quvlib_free(dest.str, nullptr);
}

TEST(ConvertVarValue, NullArgumentsAndNoneDestination) {
    T_var_value v = num(1);
    EXPECT_EQ(convert_var_value(nullptr, &v, 0, 0, 0, 0), QRV_EINVAL);
    EXPECT_EQ(convert_var_value(&v, nullptr, 0, 0, 0, 0), QRV_EINVAL);
    // A destination of type TVT_NONE asks for nothing: the call succeeds and leaves the 77 in
    // place.
    T_var_value dest{};
    dest.num = 77;
    EXPECT_EQ(convert_var_value(&dest, &v, 0, 0, 0, 0), 0);
    EXPECT_EQ(dest.type, TVT_NONE);
    EXPECT_EQ(dest.num, 77);
}

struct RenderCase {
    T_var_value v;
    // With convert_numeric off, numbers and reals yield a null pointer, while texts and booleans
    // are rendered anyway. escape adds quotes and backslashes to texts. sql_nullstr writes NULL
    // for a missing value and turns booleans into 1 or 0.
    int convert_numeric, escape, sql_nullstr;
    T_stat_target target;
    const char* expect; /* NULL: nothing rendered */
};

// A statistic loses bit 31, is divided by 100 and then has its target's offset taken off: 30050 is
// 300.50, less 274 for STAR_TEMP gives 26.50, and 0 less 300 for STAR_SIGSTR gives -300.00.
// Without bit 31 the value counts as absent and becomes NULL. A plain zero becomes NULL only with
// VFLAG_ZERO_IS_NULL, and that wins over VFLAG_UNIXTIME.
TEST(VarValueGetstring, TableOfRenderings) {
    const RenderCase cases[] = {
        {num(5), 0, 0, 0, STAR_NONE, nullptr},
        {num(5), 1, 0, 0, STAR_NONE, "5"},
        {num(0, VFLAG_ZERO_IS_NULL), 1, 0, 1, STAR_NONE, "NULL"},
        {num(0), 1, 0, 1, STAR_NONE, "0"},
        /* statistic values: bit 31 present, hundredths, offset removed */
        {num((int)(0x80000000u | 30050), VFLAG_STATVAL), 1, 0, 1, STAR_TEMP, "26.50"},
        {num((int)(0x80000000u | 1234), VFLAG_STATVAL), 1, 0, 1, STAR_NONE, "12.34"},
        {num((int)(0x80000000u | 0), VFLAG_STATVAL), 1, 0, 1, STAR_SIGSTR, "-300.00"},
        {num(30050, VFLAG_STATVAL), 1, 0, 1, STAR_TEMP, "NULL"},
        {lng(1700000000, VFLAG_UNIXTIME), 1, 1, 1, STAR_NONE, "FROM_UNIXTIME(1700000000)"},
        {lng(-42), 1, 0, 0, STAR_NONE, "-42"},
        {lng(0, VFLAG_ZERO_IS_NULL | VFLAG_UNIXTIME), 1, 0, 1, STAR_NONE, "NULL"},
        {lng(5), 0, 0, 0, STAR_NONE, nullptr},
        {ulng(UINT64_MAX), 1, 0, 0, STAR_NONE, "18446744073709551615"},
        {ulng(0, VFLAG_ZERO_IS_NULL), 1, 0, 1, STAR_NONE, "NULL"},
        {ulng(12, VFLAG_UNIXTIME), 1, 0, 1, STAR_NONE, "FROM_UNIXTIME(12)"},
        {flo(1.5), 1, 0, 0, STAR_NONE, "1.500000"},
        {flo(1.5), 0, 0, 0, STAR_NONE, nullptr},
        /* SQL has no literal for a real that is not finite */
        {flo(NAN), 1, 0, 1, STAR_NONE, "NULL"},
        {flo(INFINITY), 1, 0, 1, STAR_NONE, "NULL"},
        {flo(-INFINITY), 1, 1, 1, STAR_NONE, "NULL"},
        /* texts */
        {str("it's"), 0, 1, 1, STAR_NONE, "'it\\'s'"},
        {str("it's"), 0, 0, 1, STAR_NONE, "it's"},
        {str(nullptr), 0, 1, 1, STAR_NONE, "NULL"},
        {str(nullptr), 0, 0, 0, STAR_NONE, ""},
        {str(nullptr), 0, 1, 0, STAR_NONE, "''"},
        {str("a\\b\"c\nd\re\x1a"), 0, 1, 1, STAR_NONE, "'a\\\\b\\\"c\\nd\\re\\Z'"},
        {str("plain"), 0, 1, 0, STAR_NONE, "'plain'"},
        /* booleans */
        {sbool(1), 0, 0, 1, STAR_NONE, "1"},
        {sbool(0), 0, 0, 1, STAR_NONE, "0"},
        {sbool(1), 0, 0, 0, STAR_NONE, "nonempty"},
        {sbool(0), 0, 0, 0, STAR_NONE, ""},
        {none(), 1, 1, 1, STAR_NONE, nullptr},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(show(c.v));
        int len = -1;
        // A null buffer makes the call allocate the text, which the test then owns and frees
        // below.
        char* out = var_value_getstring(c.v, c.convert_numeric, c.escape, nullptr, 0, &len,
                                        c.sql_nullstr, c.target);
        if (!c.expect) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        // Stops the test here, since the string checks below need a real pointer.
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.expect);
        EXPECT_EQ(len, (int)strlen(c.expect));
        quvlib_free(out, nullptr);

        /* the same into a roomy caller's buffer, nothing allocated */
        char buf[128];
        // Passing null for the length shows that this output is optional.
        out = var_value_getstring(c.v, c.convert_numeric, c.escape, buf, sizeof buf, nullptr,
                                  c.sql_nullstr, c.target);
        EXPECT_EQ(out, buf);
        EXPECT_STREQ(buf, c.expect);
    }
}

TEST(VarValueGetstring, SmallBufferCutsAndCounts) {
    // The counter is shared by the whole process, so only its growth is checked, not its value.
    unsigned before = smallbuf_counters[SMBF_GETSTRING];
    char buf[6];
    int len = 0;
    // Six bytes hold five characters and the NUL. The reported length is that of the uncut text,
    // so a caller can detect a cut by comparing it with the buffer size.
    char* out = var_value_getstring(str("abcdefgh"), 0, 0, buf, sizeof buf, &len, 0, STAR_NONE);
    EXPECT_EQ(out, buf);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(len, 8) << "the length of the whole text";
    out = var_value_getstring(num(1234567), 1, 0, buf, sizeof buf, &len, 0, STAR_NONE);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(len, 7);
    // An exact fit: five characters and the NUL fill the buffer and nothing is lost. Hence the
    // counter rises by two for three calls.
    out = var_value_getstring(str("abcde"), 0, 0, buf, sizeof buf, &len, 0, STAR_NONE);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(smallbuf_counters[SMBF_GETSTRING], before + 2);
}

/* A cut SQL literal is still closed and never ends in half an escape. */
TEST(VarValueGetstring, CutSqlLiteralStaysWellFormed) {
    const char* text = "a'b\\c\nd";
    const std::string full = "'a\\'b\\\\c\\nd'";
    // The whole literal has 12 characters and needs 13 bytes, so sizes 3 to 12 must cut it and the
    // last two must not.
    for (int size = 3; size <= (int)full.size() + 2; size++) {
        char buf[32];
        // The filler keeps a stray zero byte from passing for the terminator that the call must
        // write.
        memset(buf, '#', sizeof buf);
        char* out = var_value_getstring(str(text), 0, 1, buf, size, nullptr, 1, STAR_NONE);
        ASSERT_EQ(out, buf);
        std::string s = buf;
        SCOPED_TRACE("size " + std::to_string(size) + ": " + s);
        EXPECT_LT((int)s.size(), size);
        // The checks below read the first and last character and subtract 1 from the size, so an
        // empty string must stop the test here.
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s.front(), '\'');
        EXPECT_EQ(s.back(), '\'');
        // The closing quote is left out of the comparison, because in a cut literal it stands
        // where the whole one goes on.
        EXPECT_EQ(full.compare(0, s.size() - 1, s, 0, s.size() - 1), 0) << "a prefix of the whole";
        size_t backslashes = 0;
        // Counts the backslashes just before the closing quote. Complete escapes come in pairs
        // there; an odd count would turn the quote into part of the text and leave the literal
        // open. At size 5, for example, four characters fit, but 'a\' would be such a broken
        // literal, so the escape has to be dropped whole.
        for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; i--)
            backslashes++;
        EXPECT_EQ(backslashes % 2, 0u) << "the closing quote is not escaped";
    }
}

TEST(VarValueGetstring, HugeRealIsRenderedWhole) {
    char* out = var_value_getstring(flo(1e300), 1, 0, nullptr, 0, nullptr, 0, STAR_NONE);
    ASSERT_NE(out, nullptr);
    // 1e300 has 301 digits before the point, and ".000000" adds 7, so the text is 308 characters
    // long. A short fixed-size scratch buffer could not hold it.
    EXPECT_EQ(strlen(out), 301u + 7u);
    EXPECT_EQ(std::string(out).substr(0, 2), "10");
    quvlib_free(out, nullptr);
}

// The expected result is exactly -1, 0 or 1. With strict set, equal numbers of different types no
// longer match: num(5) against flo(5.0) gives 0 loosely but -1 strictly.
struct CmpCase {
    T_var_value one, two;
    int strict;
    int expect;
};

// Text never equals a number here: "5" sorts below 5. Bytes compare as unsigned, so "\xff" comes
// after "a". The large rows fail if integers are compared as doubles, because 2^60 and 2^60+1
// round to the same one. They also fail if a signed value is simply cast, because -1 and
// UINT64_MAX share the same bits.
TEST(Vvcmp, TableOfComparisons) {
    // A named array gives both sides of one row the very same pointer.
    static char same[] = "same";
    const CmpCase cases[] = {
        {num(5), flo(5.0), 0, 0},
        {num(5), flo(5.0), 1, -1},
        {num(4), lng(5), 0, -1},
        {lng(6), num(5), 0, 1},
        {sbool(1), num(1), 0, 0},
        {num(0), none(), 0, 0},
        {str("5"), num(5), 0, -1},
        {num(5), str("5"), 0, 1},
        {str("abc"), str("abd"), 0, -1},
        {str("b"), str("a"), 1, 1},
        {str(same), str(same), 1, 0},
        {str(nullptr), str(nullptr), 0, 0},
        {str(nullptr), str("a"), 0, -1},
        {str("a"), str(nullptr), 0, 1},
        {str("\xff"), str("a"), 0, 1},
        /* integers beyond 2^53 stay distinct */
        {ulng((1ULL << 60) + 1), ulng(1ULL << 60), 0, 1},
        {lng((1L << 60) + 1), ulng(1ULL << 60), 0, 1},
        {lng(-1), ulng(UINT64_MAX), 0, -1},
        {ulng(UINT64_MAX), lng(LONG_MAX), 0, 1},
        {flo(2.5), lng(2), 0, 1},
    };
    for (const CmpCase& c : cases) {
        T_var_value a = c.one, b = c.two;
        EXPECT_EQ(vvcmp(&a, &b, c.strict), c.expect) << show(a) << " vs " << show(b);
    }
    T_var_value a = num(1);
    // A missing value sorts below any present one, and two missing values are equal.
    EXPECT_EQ(vvcmp(nullptr, nullptr, 0), 0);
    EXPECT_EQ(vvcmp(nullptr, &a, 0), -1);
    EXPECT_EQ(vvcmp(&a, nullptr, 0), 1);
}

TEST(ValueHelpers, WidthsWebCodesOffsetsAndConstText) {
    const struct {
        T_valtype t;
        // width and dbwidth are the sizes for a second argument of 0 and 1; they differ only for
        // TVT_SBOOL, with 1 and 4. A type without a size gives -1, as does the unknown type 9. Web
        // code 0 is shared by several types, so it can't be mapped back to one.
        int width, dbwidth, web;
    } types[] = {
        {TVT_NONE, -1, -1, 0}, {TVT_NUM, 4, 4, 1}, {TVT_LONG, 8, 8, 0},  {TVT_STR, 8, 8, 3},
        {TVT_SBOOL, 1, 4, 4},  {TVT_FLO, 8, 8, 2}, {TVT_ULONG, 8, 8, 0}, {(T_valtype)9, -1, -1, 0},
    };
    for (const auto& t : types) {
        EXPECT_EQ(taviklib_tvt_sizeof(t.t, 0), t.width) << t.t;
        EXPECT_EQ(taviklib_tvt_sizeof(t.t, 1), t.dbwidth) << t.t;
        EXPECT_EQ(convert_valtype_to_web(t.t), t.web) << t.t;
    }
    EXPECT_EQ(vvcs, 8);

    // A last argument of 1 takes the offset off and 0 adds it back: 300 - 274 = 26 and 26 + 274 =
    // 300. STAR_SIGSTR uses 300 instead, and STAR_VOLTAGE passes through unchanged.
    EXPECT_DOUBLE_EQ(stat_value_convert(STAR_TEMP, 300, 1), 26);
    EXPECT_DOUBLE_EQ(stat_value_convert(STAR_TEMP, 26, 0), 300);
    EXPECT_DOUBLE_EQ(stat_value_convert(STAR_SIGSTR, 230, 1), -70);
    EXPECT_DOUBLE_EQ(stat_value_convert(STAR_SIGSTR, -70, 0), 230);
    EXPECT_DOUBLE_EQ(stat_value_convert(STAR_VOLTAGE, 12.5, 1), 12.5);

    T_var_value s = str("x"), n = num(1), nul = str(nullptr);
    EXPECT_STREQ(var_value_getconststring(&s, 0), "x");
    EXPECT_STREQ(var_value_getconststring(&n, 0), "");
    EXPECT_STREQ(var_value_getconststring(nullptr, 0), "");
    // Only a text value whose pointer is null can return null, and a nonzero second argument turns
    // that into "". A missing value or one of another type gives "" even without it.
    EXPECT_EQ(var_value_getconststring(&nul, 0), nullptr);
    EXPECT_STREQ(var_value_getconststring(&nul, 1), "");
}
