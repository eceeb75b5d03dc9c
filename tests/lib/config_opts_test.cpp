/* config_opts_test.cpp -- options in layers: defaults, limits, levels,
 * clamping on entry and at evaluation, the getters and the JSON document. */
#include <json.h>

#include <string>
#include <vector>

#include "config_test_util.h"

namespace {

// One configuration line applied at one level. In the rows below rc is 0 for a line taken as it
// stands, 1 when a limit acts on its number, and a QRV_ code when the line is refused.
struct Step {
    T_quvex_option_levels level;
    const char* line;
    int rc; /* expected result */
};

// The steps run in the order given, and some rows differ only in that order. The marker -1 for no
// user value works as long as no row expects a negative one.
struct LayerCase {
    const char* name;
    std::vector<Step> steps;
    T_quvex_option_id option;
    int actual;
    int user; /* -1: no user value */
};

// Worked example, "tavikw.ini limit inside base_defs limit": base_defs sets the maximum to 1000,
// so the 2000 from tavikw.ini is cut to 1000 (rc 1), and the value 1500 is then cut to 1000 as
// well (rc 1). A user value is treated differently: it stays as entered and only the actual value
// is clamped, so 10 gives user 10 and actual 30.
const LayerCase layer_cases[] = {
    {"compiled-in default", {}, QOPT_DEVDATA_DEFINTERVAL, 260, -1},
    {"base_defs value",
     {{QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT=400", 0}},
     QOPT_DEVDATA_DEFINTERVAL,
     400,
     -1},
    {"tavikw.ini beats base_defs",
     {{QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT=400", 0},
      {QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=500", 0}},
     QOPT_DEVDATA_DEFINTERVAL,
     500,
     -1},
    {"tavikw.ini value below the minimum is stored clamped",
     {{QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=10", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     30,
     -1},
    {"user value kept unclamped, actual clamped",
     {{QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=10", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     30,
     10},
    {"user value beats the layers",
     {{QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=500", 0},
      {QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=300", 0}},
     QOPT_DEVDATA_DEFINTERVAL,
     300,
     300},
    {"maximum in base_defs binds the user value",
     {{QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT_MAX=100", 0},
      {QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=200", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     100,
     200},
    {"limit clamped into the compiled-in range",
     {{QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT_MIN=5", 1},
      {QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=20", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     30,
     20},
    {"later site limit narrows an earlier tavikw.ini value",
     {{QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=500", 0},
      {QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT_MAX=300", 0}},
     QOPT_DEVDATA_DEFINTERVAL,
     300,
     -1},
    {"later site limit narrows an earlier tavikw.ini limit",
     {{QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT_MAX=1000", 0},
      {QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT_MAX=500", 0},
      {QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=800", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     500,
     800},
    {"tavikw.ini limit inside base_defs limit",
     {{QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT_MAX=1000", 0},
      {QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT_MAX=2000", 1},
      {QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=1500", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     1000,
     -1},
    {"limit after the value of the same file",
     {{QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=500", 0},
      {QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT_MAX=100", 0}},
     QOPT_DEVDATA_DEFINTERVAL,
     100,
     -1},
    {"limit before the value of the same file",
     {{QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT_MAX=100", 0},
      {QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=500", 1}},
     QOPT_DEVDATA_DEFINTERVAL,
     100,
     -1},
    {"not settable in base_defs",
     {{QOF_LVL_DEFS, "DCL_DB_RETENTION=3", QRV_ENOTEXIST}},
     QOPT_DCL_DB_RETENTION,
     5,
     -1},
    {"not settable by the user",
     {{QOF_LVL_USER, "SERVICE_TTL=30", QRV_ENOTEXIST}},
     QOPT_TTL,
     24,
     -1},
    {"no limits from the user",
     {{QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT_MIN=100", QRV_ENOTEXIST},
      {QOF_LVL_USER, "SERVICE_TTL_MIN=3", QRV_ENOTEXIST}},
     QOPT_DEVDATA_DEFINTERVAL,
     260,
     -1},
    {"empty boolean is off", {{QOF_LVL_CONFIG, "DCL_FILEEXPORT=", 0}}, QOPT_DCL_EXP_FILE, 0, -1},
    {"text boolean is on", {{QOF_LVL_CONFIG, "DCL_FILEEXPORT=yes", 0}}, QOPT_DCL_EXP_FILE, 1, -1},
    {"firmware download preset on, switched off",
     {{QOF_LVL_CONFIG, "FIRMWARE_AUTODOWNLOAD=", 0}},
     QOPT_FW_DOWNLOAD,
     0,
     -1},
    {"firmware download preset on", {}, QOPT_FW_DOWNLOAD, 1, -1},
    {"number beyond int reaches the maximum",
     {{QOF_LVL_CONFIG, "LISTENER_THREADS=99999999999", 1}},
     QOPT_LIS_THREADS,
     32,
     -1},
    {"number far beyond int reaches the maximum",
     {{QOF_LVL_CONFIG, "LISTENER_THREADS=18446744073709551615", 1}},
     QOPT_LIS_THREADS,
     32,
     -1},
    {"text is no number", {{QOF_LVL_CONFIG, "SERVICE_TTL=abc", QRV_EDATATYPE}}, QOPT_TTL, 24, -1},
    {"signed text is no number",
     {{QOF_LVL_CONFIG, "SERVICE_TTL=\"-5\"", QRV_EDATATYPE}},
     QOPT_TTL,
     24,
     -1},
    {"real is truncated", {{QOF_LVL_CONFIG, "SERVICE_TTL=30.9", 0}}, QOPT_TTL, 30, -1},
};

// Joins the option store fixture to the table, so each row runs as a test of its own under its own
// name.
class Layers : public ConfigStore, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(Layers, ActualValue) {
    const LayerCase& c = GetParam();
    // A wrong result does not stop the row: the remaining steps still run and the final values are
    // still compared.
    for (const Step& s : c.steps)
        EXPECT_EQ(line(s.level, s.line), s.rc) << s.line;
    EXPECT_EQ(actual(c.option), c.actual);
    // Without a user value the type is what tells, as the number of an unset value means nothing.
    if (c.user < 0) {
        EXPECT_EQ(user(c.option).type, TVT_NONE);
    } else {
        EXPECT_EQ(user(c.option).num, c.user);
    }
}

INSTANTIATE_TEST_SUITE_P(Config, Layers, ::testing::ValuesIn(layer_cases),
                         [](const ::testing::TestParamInfo<LayerCase>& i) {
                             // googletest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so "real is truncated" becomes
                             // real_is_truncated. Two rows whose names differ only in punctuation
                             // would collide.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

using Options = ConfigStore;

TEST_F(Options, KeysAndLevels) {
    // An unknown key of 64 characters gives the length error and not QRV_ENOTEXIST, so the length
    // is judged before the name is looked up.
    EXPECT_EQ(line(QOF_LVL_CONFIG, (std::string(64, 'K') + "=1").c_str()), QRV_ERANGE);
    EXPECT_EQ(line(QOF_LVL_CONFIG, "NO_SUCH_OPTION=1"), QRV_ENOTEXIST);
    // The same kind of unknown name that is refused at the tavikw.ini level is accepted at this
    // one.
    EXPECT_EQ(line(QOF_LVL_DEFS, "CFGTEST_UNKNOWN=1"), 0); /* a legacy variable */
    /* The first option whose key begins the name decides: no later one is tried. */
    EXPECT_EQ(line(QOF_LVL_CONFIG, "SERVICE_TTLX=5"), QRV_ENOTEXIST);
    EXPECT_EQ(line(QOF_LVL_CONFIG, "=5"), QRV_EPARSE);
    // This text is no number either, yet the answer is QRV_EFULL and not QRV_EDATATYPE: at 129
    // characters the length decides first.
    EXPECT_EQ(line(QOF_LVL_CONFIG, ("SERVICE_TTL=" + std::string(129, 'a')).c_str()), QRV_EFULL);

    // Preset to an id that none of the calls below should return, so a call that left it alone
    // would show.
    T_quvex_option_id id = QOPT_LEGACY_QD_OPTION;
    T_var_value v = {TVT_NUM, {300}, 0};
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT", &v, &id), 0);
    EXPECT_EQ(id, QOPT_DEVDATA_DEFINTERVAL);
    // A refused key also sets the id, to QOPT_MAX. That is no valid option, so a caller has to
    // look at the result before using the id as an index.
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_USER, "SERVICE_TTL", &v, &id), QRV_ENOTEXIST);
    EXPECT_EQ(id, QOPT_MAX);
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT_MAX", &v, &id),
              QRV_ENOTEXIST);
    EXPECT_EQ(id, QOPT_MAX);
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_CONFIG, nullptr, &v, &id), QRV_EINVAL);
    // A null value is an error at this level, while at the user level it removes the user's
    // setting, as the next test shows.
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_CONFIG, "SERVICE_TTL", nullptr, &id), QRV_EINVAL);
}

// Removing the user value brings back the layer beneath it: the actual value goes from 300 to the
// 500 of tavikw.ini, not to the compiled-in 260.
TEST_F(Options, UserValueRemoved) {
    ASSERT_EQ(line(QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT=500"), 0);
    ASSERT_EQ(line(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=300"), 0);
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT", nullptr, nullptr), 0);
    EXPECT_EQ(user(QOPT_DEVDATA_DEFINTERVAL).type, TVT_NONE);
    EXPECT_EQ(actual(QOPT_DEVDATA_DEFINTERVAL), 500);
    /* An unset value below the user level changes nothing. */
    T_var_value none = {TVT_NONE, {0}, 0};
    // The result is 0 although nothing is stored, so success here does not mean that a value was
    // set.
    EXPECT_EQ(process_cfg_keyval(QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT", &none, nullptr), 0);
    EXPECT_EQ(actual(QOPT_DEVDATA_DEFINTERVAL), 500);
}

// The last argument picks the limit: 1 for the minimum, 0 for the maximum. With no site limit the
// compiled-in one is returned, here 30; of the two maxima 1000 and 900 the narrower one counts.
TEST_F(Options, MinMaxNumeric) {
    int r = 0;
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_DEVDATA_DEFINTERVAL, &r, 1), 0);
    EXPECT_EQ(r, 30);
    ASSERT_EQ(line(QOF_LVL_DEFS, "DEVICE_INTERVAL_DEFAULT_MAX=1000"), 0);
    ASSERT_EQ(line(QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT_MAX=900"), 0);
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_DEVDATA_DEFINTERVAL, &r, 0), 0);
    EXPECT_EQ(r, 900);
    // A boolean has no numeric limits here, although the JSON document shows a maximum of 1 for
    // this same option.
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_DCL_EXP_FILE, &r, 0), QRV_EDATATYPE);
    // The legacy placeholder, an id past the end and a null result pointer all give the same code,
    // so a caller cannot tell them apart.
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_LEGACY_QD_OPTION, &r, 0), QRV_EINVDATA);
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_MAX, &r, 0), QRV_EINVDATA);
    EXPECT_EQ(cfgval_get_opt_minmax_numeric(QOPT_TTL, nullptr, 0), QRV_EINVDATA);
}

// The result counts the limits that acted. In the inverted range 5 is first raised to 10 and then
// lowered to 3, which gives 2 and shows that the maximum is applied last and wins. A limit of type
// TVT_NONE sets no bound, and one of another type than the value is an error that leaves the value
// alone.
TEST(ConfigClamp, Numbers) {
    struct {
        T_var_value dest, min, max;
        int rc;
        long expect;
    } cases[] = {
        {{TVT_NUM, {5}, 0}, {TVT_NUM, {10}, 0}, {TVT_NUM, {20}, 0}, 1, 10},
        {{TVT_NUM, {25}, 0}, {TVT_NUM, {10}, 0}, {TVT_NUM, {20}, 0}, 1, 20},
        {{TVT_NUM, {15}, 0}, {TVT_NUM, {10}, 0}, {TVT_NUM, {20}, 0}, 0, 15},
        {{TVT_NUM, {5}, 0}, {TVT_NONE, {0}, 0}, {TVT_NUM, {3}, 0}, 1, 3},
        {{TVT_NUM, {5}, 0}, {TVT_NUM, {10}, 0}, {TVT_NUM, {3}, 0}, 2, 3}, /* inverted range */
        {{TVT_NUM, {5}, 0}, {TVT_LONG, {0}, 0}, {TVT_NONE, {0}, 0}, QRV_EDATATYPE, 5},
    };
    for (auto& c : cases) {
        EXPECT_EQ(cfgval_apply_min_max(&c.dest, &c.min, &c.max), c.rc);
        EXPECT_EQ(c.dest.num, c.expect);
    }
    T_var_value big = {TVT_ULONG, {0}, 0}, lo = {TVT_ULONG, {0}, 0}, hi = {TVT_ULONG, {0}, 0};
    big.bnum = 18446744073709551615ull;
    hi.bnum = 9223372036854775808ull;
    // The result 1 is the real proof. Read as signed, the value would be -1 and the maximum the
    // lowest negative number; both limits would act and leave the very same bits, but the result
    // would be 2.
    EXPECT_EQ(cfgval_apply_min_max(&big, &lo, &hi), 1); /* compared unsigned */
    EXPECT_EQ(big.bnum, 9223372036854775808ull);

    T_var_value none = {TVT_NONE, {0}, 0};
    // The limits may be null here because the value is rejected first: one without a type as bad
    // data, a null one as a bad argument.
    EXPECT_EQ(cfgval_apply_min_max(&none, nullptr, nullptr), QRV_EINVDATA);
    EXPECT_EQ(cfgval_apply_min_max(nullptr, nullptr, nullptr), QRV_EINVAL);
}

// For texts the lengths of the limits count: "abc" asks for at least three characters and "abcdef"
// allows at most six.
TEST(ConfigClamp, TextsByLength) {
    char minstr[] = "abc", maxstr[] = "abcdef";
    // VFLAG_STATIC marks a text that the value does not own. These point to arrays on the stack,
    // which must never be freed.
    T_var_value min = {TVT_STR, {0}, VFLAG_STATIC}, max = {TVT_STR, {0}, VFLAG_STATIC};
    min.str = minstr;
    max.str = maxstr;

    // Without the flag the value owns its heap text. After the cut to six characters it still
    // does, and the caller frees it.
    T_var_value owned = {TVT_STR, {0}, 0};
    owned.str = quvlib_strdup("abcdefghij", nullptr);
    EXPECT_EQ(cfgval_apply_min_max(&owned, &min, &max), 1);
    EXPECT_STREQ(owned.str, "abcdef");
    quvlib_free(owned.str, nullptr);

    char borrowed_text[] = "abcdefghij";
    // A borrowed text cannot be shortened without writing into memory that belongs to someone
    // else, so the value loses its pointer and the array stays whole. The result is 1 as for the
    // owned text, so callers must be ready for a null str after a clamp.
    T_var_value borrowed = {TVT_STR, {0}, VFLAG_STATIC};
    borrowed.str = borrowed_text;
    EXPECT_EQ(cfgval_apply_min_max(&borrowed, &min, &max), 1);
    EXPECT_EQ(borrowed.str, nullptr);
    EXPECT_STREQ(borrowed_text, "abcdefghij");

    // A text that is too short cannot be lengthened and is dropped. The pointer is null
    // afterwards, so the test has nothing left to free.
    T_var_value shorty = {TVT_STR, {0}, 0};
    shorty.str = quvlib_strdup("ab", nullptr);
    EXPECT_EQ(cfgval_apply_min_max(&shorty, &min, &max), 1);
    EXPECT_EQ(shorty.str, nullptr);
}

using Getters = ConfigStore;

// The type follows from how the value parses, but the text stays exactly as written: 000123 is a
// number and keeps its zeros, which matters for keys and passwords made of digits. A number too
// long to hold, such as the last one, is kept as a text.
TEST_F(Getters, LegacyTextIsKept) {
    const struct {
        const char* line;
        T_qd_varnames var;
        const char* text;
        T_valtype type;
    } cases[] = {
        {"DBPASS=12345", QD_DBPWD, "12345", TVT_NUM},
        {"SCDKEY=000123", QD_SCDKEY, "000123", TVT_NUM},
        {"SERVID=1.50", QD_SERVID, "1.50", TVT_FLO},
        {"DOMAIN=example.org", QD_DOMAIN, "example.org", TVT_STR},
        {"EXTERNURL=\"http://x\"", QD_EXTERNURL, "http://x", TVT_STR},
        {"PORT_OFFSET=99999999999999999999999", QD_OFFSET, "99999999999999999999999", TVT_STR},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(line(QOF_LVL_DEFS, c.line), 0) << c.line;
        EXPECT_STREQ(get_config_conststring(QOPT_LEGACY_QD_OPTION, c.var), c.text) << c.line;
        EXPECT_EQ(get_config_constvalue(QOPT_LEGACY_QD_OPTION, c.var)->type, c.type) << c.line;
        T_quvexopt_str s;
        EXPECT_EQ(get_config_string(QOPT_LEGACY_QD_OPTION, c.var, s, 0), 0);
        EXPECT_STREQ(s, c.text);
    }
    // Still set from the first row, as every row uses a variable of its own. Number and text are
    // both available for one value.
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_DBPWD, -1), 12345);
}

// The second line must replace text and number together; a leftover of the first would still
// answer first.txt.
TEST_F(Getters, LaterDefinitionReplaces) {
    ASSERT_EQ(line(QOF_LVL_DEFS, "SFN_DATA=first.txt"), 0);
    ASSERT_EQ(line(QOF_LVL_DEFS, "SFN_DATA=2"), 0);
    EXPECT_STREQ(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SFN_DATA), "2");
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_SFN_DATA, -1), 2);
}

TEST_F(Getters, IntConversions) {
    // No row expects this number, so a failed conversion cannot pass for a converted value.
    const int F = -999; /* the failure value */
    // Quoting matters: a bare -5 is a number and converts, while "-5" in quotes is a text, and a
    // text with a sign fails. Texts give their leading digits, so 8090abc is 8090, and reals are
    // cut towards zero. The lowest int is written as a subtraction because 2147483648 does not fit
    // an int.
    const struct {
        const char* line;
        int expect;
    } cases[] = {
        {"TAVIKW_PORT=8090", 8090},
        {"TAVIKW_PORT=8090abc", 8090},
        {"TAVIKW_PORT=abc", F},
        {"TAVIKW_PORT=\"-5\"", F},
        {"TAVIKW_PORT=-5", -5},
        {"TAVIKW_PORT=2.9", 2},
        {"TAVIKW_PORT=-2.9", -2},
        {"TAVIKW_PORT=", F},
        /* What int cannot hold fails rather than wrapping. */
        {"TAVIKW_PORT=2147483647", 2147483647},
        {"TAVIKW_PORT=-2147483648", -2147483647 - 1},
        {"TAVIKW_PORT=3000000000", F},
        {"TAVIKW_PORT=-3000000000", F},
        {"TAVIKW_PORT=9223372036854775807", F},
        {"TAVIKW_PORT=99999999999999999999", F},
        {"TAVIKW_PORT=\"3000000000\"", F},
    };
    // All rows define the same variable, so each also proves that the one before is gone: abc must
    // fail and not repeat 8090. Storing succeeds for every row; only reading as int can fail.
    for (const auto& c : cases) {
        ASSERT_EQ(line(QOF_LVL_DEFS, c.line), 0) << c.line;
        EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_LISTENPORT, F), c.expect) << c.line;
    }
}

// These names are legacy variables and option keys at once. A read under the legacy name is passed
// on to the option, so it also finds compiled-in defaults such as 22 and 260, which no line has
// set.
TEST_F(Getters, OptionsAnswerTheirLegacyNames) {
    ASSERT_EQ(line(QOF_LVL_DEFS, "LISTENER_THREADS=5"), 0);
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_LISTENERS, -1), 5);
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_SERVSSHPORT, -1), 22);
    EXPECT_EQ(get_config_constvalue(QOPT_LEGACY_QD_OPTION, QD_DEVDEFI)->num, 260);
    /* Not a text, and not stored among the legacy variables. */
    EXPECT_STREQ(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_LISTENERS), "");
    T_var_value v;
    // Unlike get_config_int() and get_config_constvalue(), this getter does not pass the name on
    // to the option, so the same variable that answered 5 above does not exist here.
    EXPECT_EQ(get_config_value(QOPT_LEGACY_QD_OPTION, &v, QD_LISTENERS), QRV_ENOTEXIST);
    T_quvexopt_str s;
    EXPECT_EQ(get_config_string(QOPT_LEGACY_QD_OPTION, QD_LISTENERS, s, 0), 0);
    EXPECT_STREQ(s, "5");
}

// The last argument of get_config_string() chooses the form of a boolean: 1 gives the digit, 0 the
// word nonempty, in line with the rule that an empty value is off.
TEST_F(Getters, OptionTexts) {
    T_quvexopt_str s;
    ASSERT_EQ(line(QOF_LVL_CONFIG, "DCL_FILEEXPORT=1"), 0);
    EXPECT_EQ(get_config_string(QOPT_DCL_EXP_FILE, QD_MAX, s, 1), 0);
    EXPECT_STREQ(s, "1");
    EXPECT_EQ(get_config_string(QOPT_DCL_EXP_FILE, QD_MAX, s, 0), 0);
    EXPECT_STREQ(s, "nonempty");
    EXPECT_EQ(get_config_string(QOPT_TTL, QD_MAX, s, 0), 0);
    EXPECT_STREQ(s, "24");
    // This getter hands out stored text only and does not format numbers, so a numeric option
    // gives an empty string, never null.
    EXPECT_STREQ(get_config_conststring(QOPT_TTL, QD_MAX), "");
    EXPECT_EQ(get_config_string(QOPT_TTL, QD_MAX, nullptr, 0), QRV_EFAIL);
}

// Two flags guard the two stores: g_config_read the options, g_config_legacy_read the legacy
// variables. Until its flag is set, a store answers with the caller's default, empty_value or
// QRV_ENOTREADY.
TEST_F(Getters, NotReadyAndBadArguments) {
    g_config_read = 0;
    EXPECT_EQ(get_config_int(QOPT_TTL, QD_MAX, -7), -7);
    EXPECT_EQ(get_config_constvalue(QOPT_TTL, QD_MAX), &empty_value);
    T_var_value v;
    EXPECT_EQ(get_config_value(QOPT_TTL, &v, QD_MAX), QRV_ENOTREADY);
    // Legacy variables can be stored and read while the options are not ready yet.
    ASSERT_EQ(line(QOF_LVL_DEFS, "FWDOWN_COMPLETE=done"), 0);
    EXPECT_STREQ(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWD_COMPLETE), "done");
    /* Answered from an option, which is not ready yet. */
    EXPECT_EQ(get_config_int(QOPT_LEGACY_QD_OPTION, QD_LISTENERS, -7), -7);
    g_config_legacy_read = 0;
    EXPECT_STREQ(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWD_COMPLETE), "");
    EXPECT_EQ(get_config_value(QOPT_LEGACY_QD_OPTION, &v, QD_FWD_COMPLETE), QRV_ENOTREADY);
    g_config_legacy_read = 1;
    // Both stores are ready again from here on; the last read below needs that to return 24.
    g_config_read = 1;

    // 48 lies below QD_MAX and is refused all the same, so a check against the upper end alone
    // would not do.
    EXPECT_EQ(get_config_value(QOPT_LEGACY_QD_OPTION, &v, (T_qd_varnames)48), QRV_EINVAL);
    EXPECT_EQ(get_config_value(QOPT_LEGACY_QD_OPTION, &v, QD_MAX), QRV_EINVAL);
    EXPECT_EQ(get_config_value(QOPT_MAX, &v, QD_MAX), QRV_EINVAL);
    EXPECT_EQ(get_config_value(QOPT_TTL, nullptr, QD_MAX), QRV_EINVAL);
    // The address of empty_value comes back instead of null, so callers can read the type of the
    // result without a check.
    EXPECT_EQ(get_config_constvalue((T_quvex_option_id)-1, QD_MAX), &empty_value);
    EXPECT_EQ(get_config_constvalue(QOPT_LEGACY_QD_OPTION, (T_qd_varnames)48), &empty_value);
    EXPECT_EQ(get_config_value(QOPT_TTL, &v, QD_MAX), 0);
    EXPECT_EQ(v.num, 24);
}

// Values at either end of the section list, SECT_NONE and SECT_MAX, turn into QD_MAX. That is no
// index into qd_varnames, so the result has to be checked before it is used as one.
TEST(ConfigMapping, SectionsAndLegacy) {
    EXPECT_EQ(convert_sect_to_qd(SECT_VARS), QD_SECT_VARS);
    EXPECT_EQ(convert_sect_to_qd(SECT_CUST), QD_SECT_CUST);
    EXPECT_EQ(convert_sect_to_qd(SECT_NONE), QD_MAX);
    EXPECT_EQ(convert_sect_to_qd(SECT_MAX), QD_MAX);
    EXPECT_EQ(convert_subsect_to_qd(SUBSECT_C_UPTIME), QD_SUBSECT_C_UPTIME);
    EXPECT_EQ(convert_subsect_to_qd(SUBSECT_F_PPPIP), QD_SUBSECT_F_PPPIP);
    EXPECT_EQ(convert_subsect_to_qd(SUBSECT_MAX), QD_MAX);
    EXPECT_STREQ(qd_varnames[convert_sect_to_qd(SECT_LSTAT)], "T_SECT_LONGSTAT");
    EXPECT_STREQ(qd_varnames[convert_subsect_to_qd(SUBSECT_S_PORTS)], "T_DS_S_PORT");
    EXPECT_EQ(convert_legacy(QD_DEVDEFI), QOPT_DEVDATA_DEFINTERVAL);
    EXPECT_EQ(convert_legacy(QD_SERVSSHPORT), QOPT_TUN_SSHPORT);
    EXPECT_EQ(convert_legacy(QD_LISTENERS), QOPT_LIS_THREADS);
    // A name with no option of its own maps to the placeholder, which sends the getters to the
    // legacy variables.
    EXPECT_EQ(convert_legacy(QD_DBPWD), QOPT_LEGACY_QD_OPTION);
    // The table has null entries, so every loop over it has to test for them. Adding or removing a
    // name changes the count expected here.
    int named = 0;
    for (int i = 0; i < QD_MAX; i++)
        named += qd_varnames[i] != nullptr;
    EXPECT_EQ(named, 87);
    /* Each legacy name that is also an option key is answered from that option. */
    for (int i = 0; i < QD_MAX; i++)
        for (int o = 1; o < QOPT_MAX; o++)
            if (qd_varnames[i] && !strcmp(qd_varnames[i], quvex_options[o].txtkey)) {
                // Fails when an option gets the key of a legacy name and convert_legacy() is not
                // extended to match.
                EXPECT_EQ(convert_legacy((T_qd_varnames)i), o) << qd_varnames[i];
            }
}

/* The "configuration" array of the document, parsed. */
json_object* config_array(json_object* doc) {
    // Only borrowed from the document: json-c adds no reference here, so the array is valid until
    // the document is released and must not be released itself.
    json_object* arr = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(doc, "configuration", &arr));
    return arr;
}

// Returns a copy that outlives the document. Numbers come back as text, so all members compare as
// strings, and "<missing>" keeps an absent member apart from an empty one, which "User Value" may
// well be.
std::string member(json_object* obj, const char* name) {
    json_object* m = nullptr;
    if (!json_object_object_get_ex(obj, name, &m))
        return "<missing>";
    return json_object_get_string(m);
}

using UserJson = ConfigStore;

// An option argument of 0 asks for the whole list. SERVICE_TTL and LISTENER_THREADS are options
// too but do not appear in it.
TEST_F(UserJson, ListsVisibleAndUserOptions) {
    char* text = get_user_config(0, 0, 0, nullptr);
    json_object* doc = json_tokener_parse(text);
    ASSERT_NE(doc, nullptr) << text;
    EXPECT_FALSE(json_object_object_get_ex(doc, "operation_result", nullptr));
    json_object* arr = config_array(doc);
    std::vector<std::string> keys;
    for (size_t i = 0; i < json_object_array_length(arr); i++)
        keys.push_back(member(json_object_array_get_idx(arr, i), "Option"));
    // Compares number and order as well, so a new visible option or a changed order has to be
    // entered here.
    EXPECT_EQ(keys, (std::vector<std::string>{"DCL_FILEEXPORT", "DCL_DBEXPORT", "DCL_STREAMEXPORT",
                                              "SERV_TUNSSH_PORT", "DEVICE_INTERVAL_DEFAULT",
                                              "DCL_DB_RETENTION", "FIRMWARE_AUTODOWNLOAD"}));
    /* Members in their order. */
    json_object* first = json_object_array_get_idx(arr, 0);
    std::vector<std::string> names;
    // json-c walks the members in the order they were added, which is what makes their order
    // testable.
    json_object_object_foreach(first, k, v) {
        (void)v;
        names.push_back(k);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Option", "Caption", "Unit", "Description",
                                               "Writable", "Type", "User Value", "Actual Value",
                                               "Default", "Minimum", "Maximum"}));
    // Releases the whole tree, including the array and the members borrowed from it. The text is a
    // separate allocation from the library and has its own free.
    json_object_put(doc);
    quvlib_free(text, nullptr);
}

TEST_F(UserJson, OneOptionWithResult) {
    ASSERT_EQ(line(QOF_LVL_CONFIG, "DEVICE_INTERVAL_DEFAULT_MAX=1000"), 0);
    // 2000 exceeds the maximum of 1000, so the result is 1: the value is stored as entered and
    // only the actual value is limited. The document must show both numbers.
    ASSERT_EQ(line(QOF_LVL_USER, "DEVICE_INTERVAL_DEFAULT=2000"), 1);
    // With 1, 0 and a text after the option, the document gains an operation_result holding code 0
    // and that text; the calls with 0, 0 and null leave it out.
    char* text = get_user_config(QOPT_DEVDATA_DEFINTERVAL, 1, 0, "done");
    json_object* doc = json_tokener_parse(text);
    ASSERT_NE(doc, nullptr) << text;
    json_object* res = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "operation_result", &res));
    EXPECT_EQ(member(res, "Code"), "0");
    EXPECT_EQ(member(res, "Description"), "done");
    json_object* arr = config_array(doc);
    ASSERT_EQ(json_object_array_length(arr), 1u);
    json_object* o = json_object_array_get_idx(arr, 0);
    EXPECT_EQ(member(o, "Option"), "DEVICE_INTERVAL_DEFAULT");
    EXPECT_EQ(member(o, "Unit"), "seconds");
    EXPECT_EQ(member(o, "Writable"), "1");
    EXPECT_EQ(member(o, "Type"), "1");
    EXPECT_EQ(member(o, "User Value"), "2000");
    EXPECT_EQ(member(o, "Actual Value"), "1000");
    EXPECT_EQ(member(o, "Default"), "260");
    EXPECT_EQ(member(o, "Minimum"), "30");
    // The limit now in force, not the compiled-in one; default and minimum are untouched by the
    // new maximum.
    EXPECT_EQ(member(o, "Maximum"), "1000");
    json_object_put(doc);
    quvlib_free(text, nullptr);

    text = get_user_config(QOPT_DCL_EXP_FILE, 0, 0, nullptr);
    doc = json_tokener_parse(text);
    o = json_object_array_get_idx(config_array(doc), 0);
    // With no user value the member is present but empty, so readers of the document need not
    // handle a missing one.
    EXPECT_EQ(member(o, "User Value"), "");
    EXPECT_EQ(member(o, "Actual Value"), "0");
    EXPECT_EQ(member(o, "Maximum"), "1");
    EXPECT_EQ(member(o, "Type"), "4");
    json_object_put(doc);
    quvlib_free(text, nullptr);
}

// Naming an option does not get round its being hidden. The answer is still a valid document whose
// array is empty, neither null nor an error, and 99 is answered in the same way.
TEST_F(UserJson, HiddenOptionGivesEmptyList) {
    // The casts give the list a single element type, without which it could not be deduced from
    // enum values and a plain int.
    for (int only : {(int)QOPT_LIS_THREADS, (int)QOPT_TTL, 99}) {
        char* text = get_user_config(only, 0, 0, nullptr);
        json_object* doc = json_tokener_parse(text);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(json_object_array_length(config_array(doc)), 0u) << only;
        json_object_put(doc);
        quvlib_free(text, nullptr);
    }
}

} // namespace
