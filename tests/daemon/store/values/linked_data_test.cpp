/* linked_data_test.cpp -- lookups on linked-data vectors, column expressions,
 * the dump and database rows turned into vectors. */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "../../../lib/logfile.h"
#include "linked_data.h"

namespace {

// The rest of the item starts zeroed: no altname, no flags, select_desire 0. A TVT_STR item made
// here and left as it is therefore holds a NULL text, which several tests below use.
T_linked_data item(T_key_uids key, T_valtype type) {
    T_linked_data ld{};
    ld.key = key;
    ld.value.type = type;
    return ld;
}

T_linked_data num_item(T_key_uids key, int v) {
    T_linked_data ld = item(key, TVT_NUM);
    ld.value.num = v;
    return ld;
}

// VFLAG_STATIC marks the text as borrowed, so free_vector leaves it alone. The caller's array must
// outlive the item.
T_linked_data str_item(T_key_uids key, char* text) {
    T_linked_data ld = item(key, TVT_STR);
    ld.value.str = text;
    ld.value.flags = VFLAG_STATIC;
    return ld;
}

// Releases a vector made by buildvalues. The owned texts go first, as they are reached through the
// array. The count is the number of items made, not of template columns: 17 for 20 columns with 3
// skipped.
void free_vector(T_linked_data* v, int elems) {
    for (int i = 0; i < elems; i++)
        if (v[i].value.type == TVT_STR && !(v[i].value.flags & VFLAG_STATIC))
            quvlib_free(v[i].value.str, nullptr);
    quvlib_free(v, nullptr);
}

} // namespace

TEST(LinkedDataLookup, FirstMatchAndErrors) {
    T_linked_data v[] = {num_item(KEY_TIME, 1), num_item(KEY_TEMPER, 2), num_item(KEY_TEMPER, 3)};
    EXPECT_EQ(ld_lockeyidx(v, 3, KEY_TIME), 0);
    // KEY_TEMPER sits at 1 and 2; the lower index wins.
    EXPECT_EQ(ld_lockeyidx(v, 3, KEY_TEMPER), 1);
    EXPECT_EQ(ld_lockeyidx(v, 3, KEY_HOSTNAME), QRV_ENOMATCH);
    EXPECT_EQ(ld_lockeyidx(v, 1, KEY_TEMPER), QRV_ENOMATCH) << "only the counted items";
    // Nothing to search is told apart from a key not found: a NULL vector or a count of 0 gives
    // QRV_EEMPTY, even though KEY_TIME is present in v.
    EXPECT_EQ(ld_lockeyidx(nullptr, 3, KEY_TIME), QRV_EEMPTY);
    EXPECT_EQ(ld_lockeyidx(v, 0, KEY_TIME), QRV_EEMPTY);
}

// Runs the int and the double lookup over one vector with an item of each type, so that the
// conversion rules of both can be compared key by key.
TEST(LinkedDataLookup, ToNumbers) {
    char text[] = "5";
    T_linked_data v[] = {num_item(KEY_TIME, -3),       item(KEY_VOLTAGE, TVT_FLO),
                         item(KEY_REGTIME, TVT_LONG),  item(KEY_SIGS, TVT_ULONG),
                         str_item(KEY_HOSTNAME, text), item(KEY_REBOOT, TVT_SBOOL),
                         item(KEY_CUSTOM, TVT_NONE)};
    v[1].value.real = 7.9;
    // 2^32 + 17 = 4294967313. Read as an int it keeps the low 32 bits, 17; a double holds it
    // whole.
    v[2].value.lnum = (1L << 32) + 17;
    // All 64 bits are set, so the low 32 bits read as the int -1. As a double the value rounds to
    // 2^64, and the literal in the table rounds the same way, which makes the exact comparison
    // valid.
    v[3].value.bnum = 18446744073709551615ull;
    v[5].value.num = 1;

    const struct {
        T_key_uids key;
        int rc_int;
        int as_int;
        int rc_real;
        double as_real;
    } cases[] = {
        {KEY_TIME, 0, -3, 0, -3.0},
        {KEY_VOLTAGE, 0, 7, 0, 7.9},                  /* truncated towards zero */
        {KEY_REGTIME, 0, 17, 0, 4294967313.0},        /* low 32 bits */
        {KEY_SIGS, 0, -1, 0, 18446744073709551615.0}, /* unsigned as real */
        {KEY_HOSTNAME, QRV_EDATATYPE, 99, QRV_EDATATYPE, 99.0},
        {KEY_REBOOT, 0, 1, 0, 1.0},
        {KEY_CUSTOM, QRV_EFAIL, 99, QRV_EFAIL, 99.0},
        {KEY_MACHID, QRV_ENOMATCH, 99, QRV_ENOMATCH, 99.0},
    };
    for (const auto& c : cases) {
        // 99 is no value in the vector. Where a lookup fails the table expects 99 again, so a
        // failed call must leave the caller's variable as it was.
        int i = 99;
        double d = 99.0;
        EXPECT_EQ(ld_getkeyval(v, 7, c.key, &i), c.rc_int) << c.key;
        EXPECT_EQ(i, c.as_int) << c.key;
        EXPECT_EQ(ld_getkeyval(v, 7, c.key, &d), c.rc_real) << c.key;
        EXPECT_EQ(d, c.as_real) << c.key;
    }
    // The casts choose the overload, as a bare nullptr would fit several of them.
    EXPECT_EQ(ld_getkeyval(v, 7, KEY_TIME, (int*)nullptr), QRV_EINVAL);
    EXPECT_EQ(ld_getkeyval(v, 7, KEY_TIME, (double*)nullptr), QRV_EINVAL);
    // The missing output is reported before the empty vector: the result is QRV_EINVAL, not the
    // QRV_EEMPTY that ld_lockeyidx gives for NULL.
    EXPECT_EQ(ld_getkeyval(nullptr, 0, KEY_TIME, (T_var_value*)nullptr), QRV_EINVAL);
}

/* Reals without an int or a 64-bit value read as the nearest limit: a cast
 * out of range would be undefined. */
TEST(LinkedDataLookup, RealsOutOfRangeSaturate) {
    // Truncation comes before the limit matters: 2147483647.5 gives 2147483647, which is INT_MAX
    // itself, and -2147483648.9 gives INT_MIN. NaN has no nearest limit and reads as 0.
    const struct {
        double real;
        int as_int;
    } cases[] = {
        {1e10, INT_MAX},         {-1e10, INT_MIN},         {HUGE_VAL, INT_MAX}, {NAN, 0},
        {2147483647.5, INT_MAX}, {-2147483648.9, INT_MIN}, {-7.9, -7},
    };
    for (const auto& c : cases) {
        T_linked_data v[] = {item(KEY_VOLTAGE, TVT_FLO)};
        v[0].value.real = c.real;
        int i = 99;
        // The result is 0 for saturated values too, so a caller cannot tell from it that the real
        // was out of range.
        EXPECT_EQ(ld_getkeyval(v, 1, KEY_VOLTAGE, &i), 0) << c.real;
        EXPECT_EQ(i, c.as_int) << c.real;
    }
}

TEST(LinkedDataLookup, ValueIsAShallowCopy) {
    char text[] = "host";
    T_linked_data v[] = {str_item(KEY_HOSTNAME, text)};
    T_var_value out{};
    EXPECT_EQ(ld_getkeyval(v, 1, KEY_HOSTNAME, &out), 0);
    // The same pointer comes back, so the text still belongs to the vector: it must not be freed
    // through out, nor used once the vector's text is gone.
    EXPECT_EQ(out.str, text);
    EXPECT_EQ(ld_getkeyval(v, 1, KEY_SERNO, &out), QRV_ENOMATCH);
}

// One out pointer goes through all the lookups. Since a call releases what out holds, it has to be
// NULL or an allocated text beforehand; an uninitialised pointer or a borrowed text would be
// freed.
TEST(LinkedDataLookup, ToNewText) {
    char text[] = "router-1";
    T_linked_data v[] = {str_item(KEY_HOSTNAME, text), item(KEY_REBOOT, TVT_SBOOL),
                         item(KEY_CUSTOM, TVT_SBOOL), item(KEY_SERNO, TVT_STR),
                         num_item(KEY_TIME, 4)};
    v[2].value.num = 1;

    char* out = nullptr;
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_HOSTNAME, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, text);
    EXPECT_STREQ(out, "router-1");

    /* The held text is released before every lookup. */
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_REBOOT, &out), 0);
    // A boolean is given as a text whose emptiness is the answer: "" for false, "nonempty" for
    // true. This matches construct_var_value, which takes a boolean from the length of a text.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_CUSTOM, &out), 0);
    EXPECT_STREQ(out, "nonempty");
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_MACHID, &out), QRV_ENOMATCH);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_SERNO, &out), 0);
    EXPECT_EQ(out, nullptr) << "a NULL text gives NULL";
    // Numbers are not formatted by this lookup. The KEY_SERNO lookup before it already left out at
    // NULL, so the test has no text to free at the end.
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_TIME, &out), QRV_EDATATYPE);
    EXPECT_EQ(ld_getkeyval(nullptr, v, 5, KEY_TIME, (char**)nullptr), QRV_EINVAL);
}

TEST(KeyColumn, NamesAndTimeStamps) {
    T_linked_data regtime = item(KEY_REGTIME, TVT_LONG);
    T_linked_data change = item(KEY_NONE, TVT_LONG);
    // With KEY_NONE there is no key to name the column, so altname does.
    change.altname = "change_timestamp";
    // The flag makes the column a time stamp to be wrapped in UNIX_TIMESTAMP(). In the table this
    // holds for US_USER but not for US_AUTO, while KEY_REGTIME is wrapped for both without having
    // the flag.
    change.value.flags = VFLAG_UNIXTIME;
    T_linked_data plain_alt = item(KEY_NONE, TVT_LONG);
    plain_alt.altname = "id";
    T_linked_data desired = item(KEY_HOSTNAME, TVT_STR);
    // Selects the key's "_desired" column in place of the reported one.
    desired.select_desire = 1;
    T_linked_data desired_fw = item(KEY_FWVER, TVT_NUM);
    desired_fw.select_desire = 1;

    const struct {
        T_linked_data ld;
        T_upd_source src;
        const char* expr;
    } cases[] = {
        {regtime, US_USER, "UNIX_TIMESTAMP(registered)"},
        {regtime, US_AUTO, "UNIX_TIMESTAMP(registered)"},
        {change, US_USER, "UNIX_TIMESTAMP(change_timestamp)"},
        {change, US_AUTO, "change_timestamp"},
        {plain_alt, US_USER, "id"},
        {desired, US_USER, "hostname_desired"},
        {desired, US_DEVICE, ""}, /* a device has no desired values */
        {desired_fw, US_AUTO, "os_ver_desired"},
        {item(KEY_HOSTNAME, TVT_STR), US_USER, "hostname"},
        {item(KEY_TUNNEL, TVT_NUM), US_USER, ""}, /* no column */
        {item((T_key_uids)99, TVT_NUM), US_USER, ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        // Starting values that no call should leave behind, so the checks prove that both were
        // written.
        int dealloc = 7, len = -1;
        // With a caller's buffer the result is the buffer itself, even for an empty expression.
        // The length leaves out the NUL and there is nothing to free.
        EXPECT_EQ(get_keyd_dbattr(c.ld, &dealloc, c.src, buf, sizeof(buf), &len), buf);
        EXPECT_STREQ(buf, c.expr);
        EXPECT_EQ(len, (int)strlen(c.expr));
        EXPECT_EQ(dealloc, 0);

        // Without a buffer the text is allocated and the caller frees it, as dealloc says. The
        // length now counts the NUL: "hostname" gives 8 in the buffer form and 9 here.
        char* made = get_keyd_dbattr(c.ld, &dealloc, c.src, nullptr, 0, &len);
        ASSERT_NE(made, nullptr);
        EXPECT_STREQ(made, c.expr);
        EXPECT_EQ(len, (int)strlen(c.expr) + 1) << "a made text's size includes the NUL";
        EXPECT_EQ(dealloc, 1);
        quvlib_free(made, nullptr);
    }
    char buf[8];
    // With no place to report ownership or length the call gives NULL, although a buffer is there.
    EXPECT_EQ(get_keyd_dbattr(regtime, nullptr, US_USER, buf, sizeof(buf), nullptr), nullptr);
}

TEST(KeyColumn, CutIntoASmallBufferIsCounted) {
    T_linked_data host = item(KEY_HOSTNAME, TVT_STR); /* "hostname": 8 characters */
    // The NUL needs a place in the buffer. Size 5 leaves room for 4 characters, "host"; size 8 is
    // one short and gives "hostnam"; size 9 is the first that holds all 8.
    const struct {
        int size;
        const char* text;
        unsigned cut;
    } cases[] = {{5, "host", 1}, {8, "hostnam", 1}, {9, "hostname", 0}};
    for (const auto& c : cases) {
        char buf[16];
        int dealloc, len = -1;
        // The counter is global and other calls may have raised it, so the difference is compared.
        unsigned before = smallbuf_counters[SMBF_KEYD];
        get_keyd_dbattr(host, &dealloc, US_USER, buf, c.size, &len);
        EXPECT_STREQ(buf, c.text);
        // The full length is reported even when the text was cut, so a length not below the buffer
        // size tells the caller of the cut.
        EXPECT_EQ(len, 8);
        EXPECT_EQ(smallbuf_counters[SMBF_KEYD] - before, c.cut) << c.size;
    }
}

TEST(KeyName, ForLogs) {
    T_linked_data alt = item(KEY_HOSTNAME, TVT_STR);
    alt.altname = "devid";
    // An altname wins over the key's own name, even for a known key.
    EXPECT_STREQ(get_keyd_name(alt, US_AUTO), "devid");
    EXPECT_STREQ(get_keyd_name(item(KEY_SIGRSSI, TVT_NUM), US_AUTO), "KEY_SIGRSSI");
}

class BuildValues : public LogFileTest {};

// Template item j describes row[j], and the first 3 columns are skipped, so column j becomes item
// j - 3: the boolean in column 9 is v[6], and 20 columns make 17 items.
TEST_F(BuildValues, SkipsTemplateColumnsAndParsesByType) {
    /* 20 columns: the first three are read by the caller itself. */
    T_linked_data tmpl[20];
    for (int j = 0; j < 20; j++)
        tmpl[j] = item(KEY_NONE, TVT_NUM);
    tmpl[3] = item(KEY_TIME, TVT_NUM);
    tmpl[4] = item(KEY_REGTIME, TVT_LONG);
    tmpl[4].value.flags = VFLAG_UNIXTIME;
    tmpl[5] = item(KEY_SIGS, TVT_ULONG);
    tmpl[6] = item(KEY_VOLTAGE, TVT_FLO);
    tmpl[7] = item(KEY_HOSTNAME, TVT_STR);
    tmpl[7].value.flags = VFLAG_STATIC; /* a template's text flag never makes a copy borrowed */
    tmpl[8] = item(KEY_HOSTNAME, TVT_STR);
    tmpl[8].select_desire = 1;
    tmpl[9] = item(KEY_REBOOT, TVT_SBOOL);
    tmpl[10] = item(KEY_CUSTOM, TVT_SBOOL);
    // The loop above left this column as KEY_NONE and TVT_NUM; the altname is its one
    // identification and has to be carried into the result.
    tmpl[11].altname = "deleted";

    char c0[] = "9", c3[] = "-12", c4[] = "1700000000", c5[] = "18446744073709551615",
         c6[] = "12.25", c7[] = "gw-1", c9[] = "3", c10[] = "0", c11[] = "1";
    char* row[20] = {c0, c0, c0, c3, c4, c5, c6, c7, nullptr, c9, c10, c11};
    for (int j = 12; j < 20; j++)
        row[j] = nullptr;

    T_linked_data* v = buildvalues(nullptr, row, tmpl, 20, 3, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0].key, KEY_TIME);
    EXPECT_EQ(v[0].value.num, -12) << "item 0 comes from column 3";
    EXPECT_EQ(v[1].value.lnum, 1700000000);
    EXPECT_EQ(v[1].value.flags, VFLAG_UNIXTIME);
    EXPECT_EQ(v[2].value.bnum, 18446744073709551615ull);
    EXPECT_EQ(v[3].value.real, 12.25);
    ASSERT_NE(v[4].value.str, nullptr);
    // The text is a copy, so the vector stays valid after the row is gone.
    EXPECT_NE(v[4].value.str, c7);
    EXPECT_STREQ(v[4].value.str, "gw-1");
    EXPECT_EQ(v[4].value.flags & VFLAG_STATIC, 0);
    EXPECT_EQ(v[5].select_desire, 1);
    EXPECT_EQ(v[5].value.str, nullptr) << "a NULL column gives a NULL text";
    // A boolean column is parsed as a number and reduced to 0 or 1: "3" gives 1 and "0" gives 0.
    // Its text length does not count here, unlike in construct_var_value.
    EXPECT_EQ(v[6].value.num, 1);
    EXPECT_EQ(v[7].value.num, 0);
    EXPECT_STREQ(v[8].altname, "deleted");
    EXPECT_EQ(v[8].value.num, 1);
    EXPECT_EQ(v[16].value.num, 0) << "a NULL number column gives 0";
    free_vector(v, 17);
    // NULL columns are not parse errors: columns 12 to 19 read as 0 without a log line.
    EXPECT_TRUE(with("Cannot parse").empty());
}

// Trailing characters do not fail the row. The number read so far is kept, the rest is reported,
// and the vector is returned as usual.
TEST_F(BuildValues, UnparsableNumbersKeepTheirPrefixAndAreLogged) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_ERR);
    T_linked_data tmpl[] = {item(KEY_TIME, TVT_NUM), item(KEY_REGTIME, TVT_LONG),
                            item(KEY_SIGS, TVT_ULONG), item(KEY_VOLTAGE, TVT_FLO)};
    // In c even one trailing space counts as unparsed text and gets its line.
    char a[] = "12abc", b[] = "77x", c[] = "5 ", d[] = "1.5V";
    char* row[] = {a, b, c, d};
    T_linked_data* v = buildvalues(nullptr, row, tmpl, 4, 0, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0].value.num, 12);
    EXPECT_EQ(v[1].value.lnum, 77);
    EXPECT_EQ(v[2].value.bnum, 5u);
    EXPECT_EQ(v[3].value.real, 1.5);
    free_vector(v, 4);
    EXPECT_EQ(with("Cannot parse integer value from DB value '12abc'.").size(), 1u);
    EXPECT_EQ(with("Cannot parse long integer value from DB value '77x'.").size(), 1u);
    EXPECT_EQ(with("Cannot parse unsigned 64bit integer value from DB value '5 '.").size(), 1u);
    EXPECT_EQ(with("Cannot parse double value from DB value '1.5V'.").size(), 1u);
}

TEST_F(BuildValues, UnknownTypeGivesNullAndLeavesNothing) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_ERR);
    // TVT_NONE comes last on purpose: two texts have been copied by the time the build fails.
    T_linked_data tmpl[] = {item(KEY_HOSTNAME, TVT_STR), item(KEY_SERNO, TVT_STR),
                            item(KEY_CUSTOM, TVT_NONE)};
    char a[] = "x", b[] = "y", c[] = "z";
    char* row[] = {a, b, c};
    /* The texts copied before the failing item are released (the leak checker sees it). */
    EXPECT_EQ(buildvalues(nullptr, row, tmpl, 3, 0, 0), nullptr);
    EXPECT_EQ(with("Buildvalues: unhandled data type").size(), 1u);
    // Skipping 2 of 2 columns leaves nothing to build, so a NULL result does not by itself mean an
    // error.
    EXPECT_EQ(buildvalues(nullptr, row, tmpl, 2, 2, 0), nullptr) << "no items";
}

class DumpLdv : public LogFileTest {};

TEST_F(DumpLdv, OneLinePerItemWithLineFeedsShown) {
    // The dump is debug output and is silent at lower levels, as SilentBelowDebug checks.
    quvlib_debug_area_set_level(QDA_GENERIC, QDL_SUPERDEBUG);
    char first[] = "line\n", second[] = "plain";
    T_linked_data v[] = {str_item(KEY_HOSTNAME, first), str_item(KEY_SERNO, second),
                         num_item(KEY_TIME, -4),        item(KEY_REBOOT, TVT_SBOOL),
                         item(KEY_CUSTOM, TVT_NONE),    item(KEY_MACHID, TVT_STR)};
    dump_ldv(v, 6);
    EXPECT_EQ(with("Dumping linked data vector with 6 items:").size(), 1u);
    // The line feed is shown as 'N' to keep the item on one line, and the note after the value
    // explains the letter.
    EXPECT_EQ(with("Key: KEY_HOSTNAME, type: TVT_STR, value: \"lineN\" (NL$ -> 'N')").size(), 1u);
    EXPECT_EQ(with("Key: KEY_SERNO, type: TVT_STR, value: \"plain\"").size(), 1u);
    EXPECT_TRUE(with("\"plain\" (NL$").empty());
    EXPECT_EQ(with("Key: KEY_TIME, type: TVT_NUM, value: -4.").size(), 1u);
    EXPECT_EQ(with("Key: KEY_REBOOT, type: TVT_SBOOL, value: false").size(), 1u);
    // An item of unknown type gets a message of its own and does not end the dump: KEY_MACHID,
    // which follows it, is still written.
    EXPECT_EQ(with("dump_ldv: Unknown value type 0 for key KEY_CUSTOM.").size(), 1u);
    EXPECT_EQ(with("Key: KEY_MACHID, type: TVT_STR, value: \"NULL!\"").size(), 1u);
}

TEST_F(DumpLdv, LongTextIsCut) {
    quvlib_debug_area_set_level(QDA_GENERIC, QDL_SUPERDEBUG);
    dbgbuf_allow_dynamic = 1; /* the writer itself would cut at its short line */
    // 20006 bytes with the line feed at the very end. The cut falls before it, so the line must
    // have the "(cut)" mark but no line feed note.
    std::string text = "start" + std::string(20000, 'x') + "\n";
    T_linked_data v[] = {str_item(KEY_HOSTNAME, text.data())};
    dump_ldv(v, 1);
    std::vector<std::string> got = with("Key: KEY_HOSTNAME, type: TVT_STR, value: \"startxxx");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].size(), 512u);
    EXPECT_NE(got[0].find("\" (cut)"), std::string::npos);
    EXPECT_EQ(got[0].find("NL$"), std::string::npos);
}

TEST_F(DumpLdv, SilentBelowDebug) {
    quvlib_debug_area_set_level(QDA_GENERIC, QDL_INFO);
    T_linked_data v[] = {item(KEY_CUSTOM, TVT_NONE)};
    dump_ldv(v, 1);
    // Below the debug level neither the heading nor the complaint about the item's type appears.
    EXPECT_TRUE(with("Dumping").empty());
    EXPECT_TRUE(with("Unknown value type").empty());
}
