/* ids_test.cpp -- device id strings both ways, tokens from the kernel's
 * random source, token bytes, and versions of four numbers. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "ids.h"
#include "logfile.h"
#include "qrv.h"

// Exercises three kinds of text conversion: device numbers to four-letter ids and back, random
// tokens to key bytes, and version strings to four numbers. Most tests run a table of inputs
// through one function and compare both the return code and the output. Output variables are often
// filled with a recognisable value first, so that a function which forgets to write them is
// noticed. The two log fixtures raise debug levels before the calls and then search the real log
// file, one for text that must be absent, the other for exact warnings.
TEST(Didstr, KnownNumbers) {
    const struct {
        int num;
        const char* id;
    } cases[] = {
        {1, "AAAB"}, {0x1234, "BCDF"}, {65535, "ZZZZ"},
        {0, "AAAA"}, {65534, "ZZZY"},  {0xA5C0, "TGVA"},
    };
    // Each letter stands for four bits, highest first: 0x1234 gives B, C, D, F for 1, 2, 3, 4, and
    // 0xA5C0 gives T, G, V, A. The letter E is no digit, since 4 is already F.
    for (const auto& c : cases) {
        T_devid_str id;
        EXPECT_EQ(didstr_fast(id, c.num), 0);
        EXPECT_STREQ(id, c.id) << c.num;
    }
}

TEST(Didstr, OutOfRangeNamesNoDevice) {
    for (int n : {65536, -1, -5, 1 << 20, INT32_MIN}) {
        T_devid_str id;
        EXPECT_EQ(didstr_fast(id, n), QRV_ERANGE) << n;
        EXPECT_STREQ(id, DIDSTR_INVALID);
        // Starts as 1 so that the check below proves didstr_tonum cleared it.
        int valid = 1;
        didstr_tonum(id, &valid);
        EXPECT_EQ(valid, 0);
    }
    EXPECT_EQ(didstr_fast(nullptr, 1), QRV_EINVAL);
}

TEST(Didstr, RoundTripOfEveryNumber) {
    std::set<std::string> seen;
    for (int n = 0; n <= 65535; n++) {
        T_devid_str id;
        ASSERT_EQ(didstr_fast(id, n), 0);
        int valid = -1;
        ASSERT_EQ(didstr_tonum(id, &valid), n) << id;
        // Zero converts both ways like the other numbers, but the string AAAA is reported as not
        // valid because 0 names no device.
        ASSERT_EQ(valid, n != 0) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 65536u);
}

TEST(Didstr, InvalidStringsRefused) {
    // The returned number alone does not show a refusal. A wrong character counts as 0 and the
    // rest still adds up, so "AABE" gives 16 and "ZZZz" gives 0xFFF0, while a string of the wrong
    // length gives 0. Callers have to look at the valid flag.
    const struct {
        const char* text;
        int num;
    } cases[] = {
        {"AAAA", 0}, {"AABE", 16}, {"aaab", 0}, {"AAAAB", 0},     {"AAB", 0},
        {"", 0},     {"AA B", 1},  {"EEEE", 0}, {"ZZZz", 0xFFF0},
    };
    for (const auto& c : cases) {
        int valid = 1;
        EXPECT_EQ(didstr_tonum(c.text, &valid), c.num) << c.text;
        EXPECT_EQ(valid, 0) << c.text;
    }
    int valid = 1;
    EXPECT_EQ(didstr_tonum(nullptr, &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(didstr_tonum("AAAB", nullptr), 1);
}

TEST(Tokens, ThirtyTwoLowerHexDigitsAndNoTerminator) {
    std::set<std::string> tokens;
    std::set<char> digits;
    for (int i = 0; i < 200; i++) {
        T_key128_xstr tok;
        memset(tok, '#', sizeof tok);
        ASSERT_EQ(xstr_128(tok), 0);
        EXPECT_EQ(tok[32], '#') << "no terminator written";
        // The length has to be given, because the digits are followed by '#' and not by a
        // terminator.
        std::string s(tok, 32);
        for (char c : s) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
            digits.insert(c);
        }
        tokens.insert(s);
    }
    EXPECT_EQ(tokens.size(), 200u);
    // 200 tokens hold 6400 digits, so a random source that leaves out one of the 16 is practically
    // impossible.
    EXPECT_EQ(digits.size(), 16u);
    EXPECT_EQ(xstr_128(nullptr), QRV_EINVAL);
}

using TokenLogTest = LogFileTest;

TEST_F(TokenLogTest, TokensNeverReachTheLog) {
    // With every area at its most detailed level, no message is held back by level, so a token in
    // any of them would show up in the file.
    for (int i = 0; i < QDAL_MAX; i++)
        debuglevels[i] = QDL_SUPERDEBUG;
    // Zeroed because find() below reads the token as a terminated string.
    T_key128_xstr tok = {};
    ASSERT_EQ(xstr_128(tok), 0);
    T_key128 raw;
    ASSERT_EQ(xstr_128_convert_char(tok, raw), 0);
    EXPECT_EQ(read_file(path).find(tok), std::string::npos);
}

TEST(Tokens, ConvertedToSixteenBytes) {
    T_key128 out;
    // The fill shows that all 17 bytes are written, the closing zero after the 16 key bytes
    // included.
    memset(out, 0x55, sizeof out);
    ASSERT_EQ(xstr_128_convert_char("00112233445566778899aabbccddeeff", out), 0);
    const unsigned char want[17] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                    0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
    EXPECT_EQ(memcmp(out, want, 17), 0);

    /* upper case and other characters count as 0; a short text ends early */
    ASSERT_EQ(xstr_128_convert_char("A1g2ff", out), 0);
    // The pairs are "A1", "g2" and "ff". A and g count as 0, which leaves 0x01 and 0x02, and the
    // bytes after the third are cleared of the previous key.
    EXPECT_EQ((unsigned char)out[0], 0x01);
    EXPECT_EQ((unsigned char)out[1], 0x02);
    EXPECT_EQ((unsigned char)out[2], 0xff);
    for (int i = 3; i < 17; i++)
        EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(xstr_128_convert_char(nullptr, out), QRV_EINVAL);
}

// One input and its outcome. The four numbers are compared only when ret is 0, so refused lines
// leave them empty.
struct VerCase {
    const char* text;
    int backwards;
    int ret;
    unsigned short v[4];
    int start; /* offset of the version's start, -1: not checked */
};

TEST(CreateVerMmp, TableOfVersions) {
    // Read forwards, blanks are skipped and a first character that is no digit gives QRV_EINVDATA,
    // while trouble after that gives QRV_EPARSE. Read backwards, the version is the run of numbers
    // at the end of the text: "fw 1.2.3.4.5" starts at offset 3, and in "x..5" the empty place
    // between the dots ends the run, leaving 5. The highest number accepted is 65534.
    const VerCase cases[] = {
        {"2.0.2.0", 0, 0, {2, 0, 2, 0}, 0},      {"2.1", 0, 0, {2, 1, 0, 0}, 0},
        {"1.2.3.4.5", 0, 0, {1, 2, 3, 4}, 0},    {"1.65534", 0, 0, {1, 65534, 0, 0}, 0},
        {"1.65535", 0, QRV_EPARSE, {}, -1},      {"99999999999999999999", 0, QRV_EPARSE, {}, -1},
        {"v1.2", 0, QRV_EINVDATA, {}, -1},       {"v1.2", 1, 0, {1, 2, 0, 0}, 1},
        {"  3.1", 0, 0, {3, 1, 0, 0}, 2},        {"RUT9_R_00.07.06.1   ", 1, 0, {0, 7, 6, 1}, 7},
        {"fw 1.2.3.4.5", 1, 0, {1, 2, 3, 4}, 3}, {"x..5", 1, 0, {5, 0, 0, 0}, 3},
        {".5", 1, 0, {5, 0, 0, 0}, 1},           {"7", 1, 0, {7, 0, 0, 0}, 0},
        {"1.", 0, 0, {1, 0, 0, 0}, 0},           {"1..2", 0, QRV_EPARSE, {}, -1},
        {"1.-2", 0, QRV_EPARSE, {}, -1},         {"1. 2", 0, QRV_EPARSE, {}, -1},
        {"1.2a", 0, QRV_EPARSE, {}, -1},         {"abc", 0, QRV_EINVDATA, {}, -1},
        {"abc", 1, QRV_EPARSE, {}, -1},          {"1.2a", 1, QRV_EPARSE, {}, -1},
        {"   ", 1, QRV_EPARSE, {}, -1},          {"", 0, QRV_EINVAL, {}, -1},
    };
    for (const VerCase& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "] backwards " + std::to_string(c.backwards));
        // Nines make it visible that numbers missing from the text are set to 0, as in "2.1",
        // which must become 2, 1, 0, 0.
        T_ver_mmp v = {9, 9, 9, 9};
        char* start = nullptr;
        EXPECT_EQ(create_ver_mmp(c.text, &v, c.backwards, &start, 1), c.ret);
        if (c.ret == 0) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(v[i], c.v[i]) << "number " << i;
        }
        if (c.start >= 0) {
            // Compares addresses: the reported start points into the caller's own text and lives
            // only as long as it does.
            EXPECT_EQ(start, c.text + c.start);
        }
    }
    T_ver_mmp v;
    EXPECT_EQ(create_ver_mmp(nullptr, &v, 0, nullptr, 1), QRV_EINVAL);
    EXPECT_EQ(create_ver_mmp("1.2", nullptr, 0, nullptr, 1), QRV_EINVAL);
}

using VersionLogTest = LogFileTest;

TEST_F(VersionLogTest, WarningsUnlessSilent) {
    debuglevels[QDAL_LOWLEV] = QDL_WARN;
    T_ver_mmp v;
    EXPECT_EQ(create_ver_mmp("1.2.3.4.5", &v, 0, nullptr, 0), 0);
    EXPECT_EQ(create_ver_mmp("1.65535", &v, 0, nullptr, 0), QRV_EPARSE);
    EXPECT_EQ(create_ver_mmp("1.x", &v, 0, nullptr, 0), QRV_EPARSE);
    EXPECT_EQ(create_ver_mmp("abc", &v, 1, nullptr, 0), QRV_EPARSE);
    EXPECT_EQ(with("Version number has more than 4 numbers, ignoring some: \"1.2.3.4.5\"").size(),
              1u);
    EXPECT_EQ(with("Version number out of bounds in version string: \"1.65535\"").size(), 1u);
    EXPECT_EQ(with("Version number contains invalid element (NaN): \"1.x\"").size(), 1u);
    EXPECT_EQ(with("No numbers were found in version string: \"abc\"").size(), 1u);

    size_t before = lines().size();
    EXPECT_EQ(create_ver_mmp("1.2.3.4.5", &v, 0, nullptr, 1), 0);
    EXPECT_EQ(create_ver_mmp("1.65535", &v, 0, nullptr, 1), QRV_EPARSE);
    EXPECT_EQ(lines().size(), before);
}

TEST(Versions, CompareAndPrint) {
    // Parts compare as numbers from the left, so 1.2 comes before 1.10, and an earlier part
    // outweighs all later ones.
    const struct {
        T_ver_mmp a, b;
        int expect;
    } cases[] = {
        {{1, 2, 0, 0}, {1, 10, 0, 0}, -1},    {{1, 10, 0, 0}, {1, 2, 0, 0}, 1},
        {{2, 0, 2, 0}, {2, 0, 2, 0}, 0},      {{2, 0, 0, 1}, {2, 0, 0, 0}, 1},
        {{0, 65534, 0, 0}, {1, 0, 0, 0}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vmmpcmp(c.a, c.b), c.expect);

    const uint16_t ver[4] = {2, 0, 65534, 7};
    char buf[32];
    char* p = buf;
    EXPECT_EQ(print_mmp_version(&p, sizeof buf, &ver), 0);
    EXPECT_STREQ(buf, "2.0.65534.7");
    // Five bytes hold four characters and the terminator. The cut still returns 0, so success does
    // not mean that the whole version fitted.
    EXPECT_EQ(print_mmp_version(&p, 5, &ver), 0);
    EXPECT_STREQ(buf, "2.0.");
    char* none = nullptr;
    EXPECT_EQ(print_mmp_version(&none, 5, &ver), -1);
    EXPECT_EQ(print_mmp_version(&p, 0, &ver), -1);
    EXPECT_EQ(print_mmp_version(&p, 5, nullptr), -1);
}
