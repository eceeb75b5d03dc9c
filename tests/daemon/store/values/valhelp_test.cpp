/* valhelp_test.cpp -- typed values built from plain values and read back. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "valhelp.h"

// The type selects which one pointer is read; the others may be NULL. The pointers are for int,
// long, double, text and 64-bit unsigned, followed by the flags and the copy switch.
TEST(ConstructVarValue, EachTypeFromItsPointer) {
    int i = -42;
    // More than 32 bits, so a value narrowed on the way would show.
    long l = 1L << 40;
    double d = 2.5;
    uint64_t u = 18446744073709551615ull;
    T_var_value v{};

    EXPECT_EQ(construct_var_value(&v, TVT_NUM, &i, nullptr, nullptr, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(v.type, TVT_NUM);
    EXPECT_EQ(v.num, -42);
    EXPECT_EQ(construct_var_value(&v, TVT_LONG, nullptr, &l, nullptr, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(v.lnum, 1L << 40);
    EXPECT_EQ(construct_var_value(&v, TVT_FLO, nullptr, nullptr, &d, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(v.real, 2.5);
    EXPECT_EQ(construct_var_value(&v, TVT_ULONG, nullptr, nullptr, nullptr, nullptr, &u,
                                  VFLAG_UNIXTIME, 0),
              0);
    EXPECT_EQ(v.bnum, u);
    EXPECT_EQ(v.flags, VFLAG_UNIXTIME);
}

// Type and flags are written before the pointer is looked at. After a failure v therefore has the
// new type but still its old content, here 7, and must not be read as a valid value.
TEST(ConstructVarValue, MissingPointerSetsTypeAndFails) {
    T_var_value v{};
    v.num = 7;
    const T_valtype types[] = {TVT_NUM, TVT_LONG, TVT_FLO, TVT_ULONG};
    for (T_valtype t : types) {
        // Reset so that the type check below proves this very call wrote it.
        v.type = TVT_NONE;
        EXPECT_EQ(construct_var_value(&v, t, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      VFLAG_ZERO_IS_NULL, 0),
                  QRV_EFAIL);
        EXPECT_EQ(v.type, t);
        EXPECT_EQ(v.flags, VFLAG_ZERO_IS_NULL);
    }
    EXPECT_EQ(v.num, 7);
    EXPECT_EQ(construct_var_value(&v, TVT_NONE, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0),
              QRV_EFAIL);
    int i = 1;
    EXPECT_EQ(construct_var_value(nullptr, TVT_NUM, &i, nullptr, nullptr, nullptr, nullptr, 0, 0),
              QRV_EINVAL);
}

// The last argument decides ownership: 0 keeps the caller's pointer, 1 makes a copy. With a copy
// VFLAG_STATIC is dropped even if it was passed in; left set, it would make the owner skip the
// free and leak the text.
TEST(ConstructVarValue, TextsBorrowedOrCopied) {
    char text[] = "abc";
    T_var_value v{};
    EXPECT_EQ(
        construct_var_value(&v, TVT_STR, nullptr, nullptr, nullptr, text, nullptr, VFLAG_STATIC, 0),
        0);
    EXPECT_EQ(v.str, text);
    EXPECT_EQ(v.flags, VFLAG_STATIC);

    EXPECT_EQ(
        construct_var_value(&v, TVT_STR, nullptr, nullptr, nullptr, text, nullptr, VFLAG_STATIC, 1),
        0);
    EXPECT_NE(v.str, text);
    EXPECT_STREQ(v.str, "abc");
    EXPECT_EQ(v.flags & VFLAG_STATIC, 0) << "a made copy is owned by the value";
    quvlib_free(v.str, nullptr);

    // Copying a NULL text is a success and gives NULL, not an empty text.
    EXPECT_EQ(construct_var_value(&v, TVT_STR, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1),
              0);
    EXPECT_EQ(v.str, nullptr);
}

// The length is stored unreduced, so true can be any number above 0: "yes" gives 3. Code that
// reads it should test for nonzero, not compare with 1.
TEST(ConstructVarValue, BooleanIsTheTextLength) {
    char three[] = "yes";
    char empty[] = "";
    T_var_value v{};
    EXPECT_EQ(construct_var_value(&v, TVT_SBOOL, nullptr, nullptr, nullptr, three, nullptr, 0, 0),
              0);
    EXPECT_EQ(v.num, 3);
    construct_var_value(&v, TVT_SBOOL, nullptr, nullptr, nullptr, empty, nullptr, 0, 0);
    EXPECT_EQ(v.num, 0);
    construct_var_value(&v, TVT_SBOOL, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(v.num, 0);
}

// -1 is both the failure result and a possible number, so a caller has to look at the failure flag
// to tell them apart.
TEST(ReadBack, NumberRealAndText) {
    char text[] = "t";
    T_var_value num{}, lng{}, ulng{}, flo{}, str{}, bln{}, none{};
    num.type = TVT_NUM, num.num = -5;
    lng.type = TVT_LONG, lng.lnum = -(1L << 40);
    // Only the top bit is set. As a signed 64-bit integer that is INT64_MIN, while get_real keeps
    // it unsigned and gives 2^63.
    ulng.type = TVT_ULONG, ulng.bnum = 1ull << 63;
    flo.type = TVT_FLO, flo.real = -2.7;
    str.type = TVT_STR, str.str = text;
    bln.type = TVT_SBOOL, bln.num = 1;

    const struct {
        const T_var_value* v;
        int64_t number;
        uint16_t number_fail;
        double real;
        uint16_t real_fail;
    } cases[] = {
        {&num, -5, 0, -5.0, 0},
        {&lng, -(1L << 40), 0, -1099511627776.0, 0},
        {&ulng, INT64_MIN, 0, 9223372036854775808.0, 0}, /* bits unchanged; real unsigned */
        {&flo, -2, 0, -2.7, 0},                          /* truncated towards zero */
        {&str, -1, 1, -1.0, 1},
        {&bln, -1, 1, -1.0, 1},
        {&none, -1, 1, -1.0, 1},
    };
    for (const auto& c : cases) {
        // Neither 0 nor 1, so the check shows that the flag is written on success as well as on
        // failure.
        uint16_t fail = 9;
        EXPECT_EQ(get_number(c.v, &fail), c.number) << c.v->type;
        EXPECT_EQ(fail, c.number_fail) << c.v->type;
        fail = 9;
        EXPECT_EQ(get_real(c.v, &fail), c.real) << c.v->type;
        EXPECT_EQ(fail, c.real_fail) << c.v->type;
    }

    uint16_t fail = 9;
    // The value's own pointer is returned, not a copy, so the caller must not free it.
    EXPECT_EQ(get_text(&str, &fail), text);
    EXPECT_EQ(fail, 0);
    EXPECT_EQ(get_text(&num, &fail), nullptr);
    EXPECT_EQ(fail, 1);
}

// With an argument missing the result is the failure value, but the flag is not touched. A caller
// that may pass NULL cannot rely on the flag alone unless it was set beforehand.
TEST(ReadBack, MissingArgumentsLeaveFailureAlone) {
    T_var_value v{};
    v.type = TVT_NUM;
    uint16_t fail = 9;
    EXPECT_EQ(get_number(nullptr, &fail), -1);
    EXPECT_EQ(get_real(nullptr, &fail), -1.0);
    EXPECT_EQ(get_text(nullptr, &fail), nullptr);
    EXPECT_EQ(fail, 9);
    EXPECT_EQ(get_number(&v, nullptr), -1);
    EXPECT_EQ(get_real(&v, nullptr), -1.0);
    EXPECT_EQ(get_text(&v, nullptr), nullptr);
}

/* A real beyond the 64-bit range has no integer; it reads as the nearest
 * limit, never as whatever an out-of-range cast happens to give. */
TEST(ReadBack, RealsOutOfRangeSaturate) {
    // 9.2e18 lies just below INT64_MAX, about 9.223e18, and converts exactly, so the limit is not
    // applied too early. -0.9 truncates to 0.
    const struct {
        double real;
        int64_t number;
    } cases[] = {
        {1e30, INT64_MAX},
        {-1e30, INT64_MIN},
        {HUGE_VAL, INT64_MAX},
        {-HUGE_VAL, INT64_MIN},
        {NAN, 0},
        {9.2e18, 9200000000000000000},
        {-0.9, 0},
    };
    for (const auto& c : cases) {
        T_var_value v{};
        v.type = TVT_FLO;
        v.real = c.real;
        uint16_t fail = 9;
        EXPECT_EQ(get_number(&v, &fail), c.number) << c.real;
        // A saturated value counts as a success, NaN included.
        EXPECT_EQ(fail, 0) << c.real;
    }
}
