/* taviklenc_test.cpp -- the scrambler's transform, arguments, key modes and state. */
#include "taviklenc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Packed = std::unique_ptr<T_taviklenc_packed, decltype(&taviklenc_free_packed_data)>;
using Fn = decltype(&taviklenc_encode);

// Calls encode or decode with no caller's record, so the library allocates the result and Packed
// frees it. A refused call gives an empty Packed, which callers test before they read it. The
// input goes in with its length and may hold NULs; the key is a C string and ends at its first
// NUL.
Packed run(Fn fn, T_taviklenc_mode mode, const std::string& in, const char* key, int salt,
           int pepper, int chilli = 0, int version = 1)
{
    return Packed(fn(mode, in.data(), static_cast<int>(in.size()), key, nullptr, salt, pepper,
                     chilli, version),
                  taviklenc_free_packed_data);
}

std::string bytes(const Packed& p)
{
    // Uses the stored length, not strlen: an input byte equal to its key byte scrambles to 0, as
    // 'k' ^ 'k' does. p must not be empty.
    return std::string(p->data, static_cast<size_t>(p->len));
}

/* Every test starts and ends with the state at load. */
class Scrambler : public ::testing::Test {
protected:
    // The library's key and lock are shared by the whole process. Clearing them on both sides also
    // covers a test that left early through a failed ASSERT while the key was locked.
    void SetUp() override { taviklenc_teardown(); }
    void TearDown() override { taviklenc_teardown(); }
};

/* n bytes cycling through the values from first, step apart. */
std::string cycle(size_t n, int first, int count, int step)
{
    std::string s;
    // With 0, 256 and 7 the bytes run 0, 7, 14 and so on modulo 256; 7 and 256 share no factor, so
    // the first 256 bytes hold every value once.
    for (size_t i = 0; i < n; i++)
        s.push_back(static_cast<char>(first + static_cast<int>(i) * step % count));
    return s;
}

/* The same length with every byte changed. */
std::string other_key(std::string key)
{
    // None of the keys used here contains 0xff, which would wrap to NUL and cut the key short.
    for (auto& c : key)
        c = static_cast<char>(c + 1);
    return key;
}

// Runs 5 inputs by 5 keys by 4 parameter sets, 100 combinations. Each is encoded once and decoded
// three times: with the right key, with a wrong key and with the salt one higher.
TEST_F(Scrambler, RoundTripsEveryInputWithEveryKey)
{
    const std::vector<std::string> inputs = {
        "x",                        /* one byte */
        "s3cret",                   /* short text */
        std::string(5000, 'a'),     /* long, many passes through the key */
        cycle(300, 0, 256, 7),      /* NULs and bytes above 127 */
        "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", /* UTF-8 */
    };
    // The generated key has 1023 bytes, the longest that taviklenc_setkey accepts, with values 33
    // to 126, so no NUL ends it early.
    const std::vector<std::string> keys = {
        "k", "ab", "a much longer secret key text", cycle(1023, 33, 94, 5), "\xc3\xa9t\xc3\xa9",
    };
    struct Params {
        int salt, pepper, chilli;
    };
    const Params params[] = {
        {0, 0, 0},                 /* no offsets */
        {5, 3, 9},                 /* small offsets */
        {16777215, INT_MAX, 1},    /* largest random salt, largest pepper */
        {2, -7, -100},             /* negative pepper: no skip until it reaches 0 */
    };
    for (const auto& in : inputs)
        for (const auto& key : keys)
            for (const auto& p : params) {
                SCOPED_TRACE("len " + std::to_string(in.size()) + " keylen " +
                             std::to_string(key.size()) + " salt " + std::to_string(p.salt) +
                             " pepper " + std::to_string(p.pepper));
                // OWN mode uses the key passed in, whatever library key is set.
                Packed e = run(taviklenc_encode, TAVIKLENC_MODE_OWN, in, key.c_str(), p.salt,
                               p.pepper, p.chilli);
                ASSERT_TRUE(e);
                EXPECT_EQ(e->len, static_cast<int>(in.size()));
                EXPECT_EQ(e->salt, p.salt);
                EXPECT_EQ(e->pepper, p.pepper);
                EXPECT_EQ(e->chilli, p.chilli);
                EXPECT_EQ(e->version, 1);
                /* Key bytes are never 0, so every byte changes. */
                const std::string out = bytes(e);
                for (size_t i = 0; i < in.size(); i++)
                    ASSERT_NE(out[i], in[i]) << "byte " << i;

                Packed d = run(taviklenc_decode, TAVIKLENC_MODE_OWN, out, key.c_str(), p.salt,
                               p.pepper, p.chilli);
                ASSERT_TRUE(d);
                EXPECT_EQ(bytes(d), in);

                // The wrong key has the same length, so it is walked in the same order, and it
                // differs at every position. A byte that still decoded correctly would mean the
                // key was not applied there.
                const std::string wrong = other_key(key);
                Packed w = run(taviklenc_decode, TAVIKLENC_MODE_OWN, out, wrong.c_str(), p.salt,
                               p.pepper, p.chilli);
                ASSERT_TRUE(w);
                const std::string got = bytes(w);
                for (size_t i = 0; i < in.size(); i++)
                    ASSERT_NE(got[i], in[i]) << "wrong key, byte " << i;
                Packed s = run(taviklenc_decode, TAVIKLENC_MODE_OWN, out, key.c_str(), p.salt + 1,
                               p.pepper, p.chilli);
                ASSERT_TRUE(s);
                /* A salt naming the position skipped first starts like the
                 * next salt: a property of the stored format. */
                const long long L = static_cast<long long>(key.size());
                // Both remainders are taken in the key's length. Salt 5 and pepper 3 with a 2-byte
                // key both give 1, so the comparison is left out; with the 1023-byte key they give
                // 5 and 3, and it is made. A one-byte key has a single position, so there the salt
                // cannot matter at all.
                if (L > 1 && p.salt % L != p.pepper % L) {
                    EXPECT_NE(bytes(s), in) << "other salt";
                }
            }
}

/* Known bytes pin the stored format shared with the user interface. */
TEST_F(Scrambler, TransformMatchesTheStoredFormat)
{
    struct Case {
        const char* key;
        int salt, pepper;
        const char* keystream; /* key byte used for each input byte */
    };
    const Case cases[] = {
        /* starts at 1; skips position 1 in the 2nd pass, 2 in the 3rd */
        {"abc", 1, 0, "bcacaba"},
        /* -2 mod 3 is -2: nothing skipped until the 3rd pass */
        {"abc", 0, -2, "abcabcb"},
        /* one character: the skip lands back on it */
        {"K", 12345, 77, "KKKKKKK"},
    };
    // Seven bytes are enough to leave the first pass through a 3-byte key. In the first case the
    // passes yield "bc", "ac", "ab" and then "a"; in the second "abc", "abc" and then "b", because
    // the third pass skips position 0.
    const std::string in = "XYZWVUT";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keystream);
        Packed e = run(taviklenc_encode, TAVIKLENC_MODE_RELAXED, in, c.key, c.salt, c.pepper);
        ASSERT_TRUE(e);
        // The expected bytes are a plain XOR with the listed key bytes, worked out without the
        // library: 'X' (0x58) with 'b' (0x62) gives 0x3a. A round trip alone would not notice a
        // change of key order made in both encode and decode.
        std::string expect = in;
        for (size_t i = 0; i < in.size(); i++)
            expect[i] = static_cast<char>(in[i] ^ c.keystream[i]);
        EXPECT_EQ(bytes(e), expect);
    }
}

TEST_F(Scrambler, RandomParametersAreDrawnPrivately)
{
    /* The process-wide rand() sequence is neither reseeded nor consumed. */
    srand(42);
    // Keeps the first value that follows seed 42. After seeding again and encoding 16 times, the
    // next rand() must still be that value; a library that drew from the sequence or reseeded it
    // would give another.
    const int first = rand();
    srand(42);
    std::set<int> salts;
    for (int i = 0; i < 16; i++) {
        Packed e = run(taviklenc_encode, TAVIKLENC_MODE_RELAXED, "secret", "key",
                       TAVIKLENC_SALT_RANDOM, TAVIKLENC_SALT_RANDOM, TAVIKLENC_SALT_RANDOM);
        ASSERT_TRUE(e);
        // Drawn values must lie in 0 to 16777215, so none can be mistaken for the negative request
        // for a random one.
        for (int v : {e->salt, e->pepper, e->chilli}) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 16777215);
        }
        salts.insert(e->salt);
        // Decoding needs the values that were drawn, and the returned record is the only place to
        // get them.
        Packed d = run(taviklenc_decode, TAVIKLENC_MODE_RELAXED, bytes(e), "key", e->salt,
                       e->pepper, e->chilli);
        ASSERT_TRUE(d);
        EXPECT_EQ(bytes(d), "secret");
    }
    EXPECT_EQ(rand(), first);
    // Independent draws may repeat, so this asks for two different salts among the 16, not for 16
    // different ones.
    EXPECT_GT(salts.size(), 1u);

    /* Only the parameters asked for are drawn. */
    Packed e = run(taviklenc_encode, TAVIKLENC_MODE_RELAXED, "secret", "key", 4,
                   TAVIKLENC_SALT_RANDOM, 6);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->salt, 4);
    EXPECT_EQ(e->chilli, 6);
}

TEST_F(Scrambler, VersionZeroMeansTheLatest)
{
    Packed e = run(taviklenc_encode, TAVIKLENC_MODE_RELAXED, "abc", "key", 1, 1, 0,
                   TAVIKLENC_VERSION_LAST);
    ASSERT_TRUE(e);
    // The record names the version really used, not the 0 asked for, and the decode below passes
    // that 1 explicitly.
    EXPECT_EQ(e->version, 1);
    Packed d = run(taviklenc_decode, TAVIKLENC_MODE_RELAXED, bytes(e), "key", 1, 1, 0, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes(d), "abc");
}

TEST_F(Scrambler, RefusesBadArgumentsAndLeavesTheCallersRecord)
{
    char in[4] = {'a', 'b', 'c', 'd'};
    struct Case {
        const char* what;
        // Kept as int so that the table can hold 3, which is not a mode; it is cast just before
        // the call.
        int mode;
        const char* in;
        int len;
        const char* key;
        int out_len; /* of the caller's record */
        bool out_data;
        int salt, version;
        bool record_fault; /* only the caller's record is wrong */
    };
    // Each row breaks one thing. The rows with length 0 and -1 give the record the same length, so
    // a length mismatch cannot be the reason for the refusal. The STRICT row relies on SetUp
    // having cleared the library key.
    const Case cases[] = {
        {"empty input", TAVIKLENC_MODE_OWN, in, 0, "key", 0, true, 0, 1, false},
        {"negative length", TAVIKLENC_MODE_OWN, in, -1, "key", -1, true, 0, 1, false},
        {"no input", TAVIKLENC_MODE_OWN, nullptr, 4, "key", 4, true, 0, 1, false},
        {"version 2", TAVIKLENC_MODE_OWN, in, 4, "key", 4, true, 0, 2, false},
        {"salt below -1", TAVIKLENC_MODE_OWN, in, 4, "key", 4, true, -2, 1, false},
        {"record length differs", TAVIKLENC_MODE_OWN, in, 4, "key", 5, true, 0, 1, true},
        {"record without data", TAVIKLENC_MODE_OWN, in, 4, "key", 4, false, 0, 1, true},
        {"no key", TAVIKLENC_MODE_RELAXED, in, 4, nullptr, 4, true, 0, 1, false},
        {"empty key", TAVIKLENC_MODE_OWN, in, 4, "", 4, true, 0, 1, false},
        {"strict without library key", TAVIKLENC_MODE_STRICT, in, 4, "key", 4, true, 0, 1, false},
        {"unknown mode", 3, in, 4, "key", 4, true, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto mode = static_cast<T_taviklenc_mode>(c.mode);
        char buf[8] = "unused";
        // The fields hold 11 to 14, unlike the arguments passed, so a write to the record before
        // the refusal would show in the comparison.
        T_taviklenc_packed rec = {c.out_data ? buf : nullptr, c.out_len, 11, 12, 13, 14};
        const T_taviklenc_packed before = rec;
        for (Fn fn : {taviklenc_encode, taviklenc_decode}) {
            EXPECT_EQ(fn(mode, c.in, c.len, c.key, &rec, c.salt, 1, 1, c.version), nullptr);
            EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
            EXPECT_STREQ(buf, "unused");
            // Repeating the call without a record shows that the argument itself is refused. Rows
            // where just the record is wrong are left out, since their other arguments are valid
            // and the call would succeed.
            if (!c.record_fault) {
                EXPECT_EQ(fn(mode, c.in, c.len, c.key, nullptr, c.salt, 1, 1, c.version), nullptr);
            }
        }
    }
}

TEST_F(Scrambler, FillsTheCallersRecord)
{
    Packed e = run(taviklenc_encode, TAVIKLENC_MODE_RELAXED, "password", "key", 3, 2);
    ASSERT_TRUE(e);
    const std::string stored = bytes(e);

    /* As the daemon decodes: one byte more, zeroed, stays the terminator. */
    std::vector<char> buf(stored.size() + 1, 0);
    // "password" has 8 bytes and buf has 9. The record's length must equal the input length, so it
    // is 8 and leaves the final zero out.
    T_taviklenc_packed rec = {buf.data(), static_cast<int>(stored.size()), 0, 0, 0, 0};
    // Encoding used chilli 0 and this decode passes 8, yet the text comes back: here chilli is
    // copied to the record and has no effect on the bytes.
    EXPECT_EQ(taviklenc_decode(TAVIKLENC_MODE_RELAXED, stored.data(), rec.len, "key", &rec, 3, 2,
                               8, 1),
              &rec);
    EXPECT_STREQ(buf.data(), "password");
    EXPECT_EQ(rec.data, buf.data());
    EXPECT_EQ(rec.salt, 3);
    EXPECT_EQ(rec.pepper, 2);
    EXPECT_EQ(rec.chilli, 8);
    EXPECT_EQ(rec.version, 1);

    /* In place: input and output the same buffer. */
    std::string inplace = stored;
    T_taviklenc_packed same = {inplace.data(), rec.len, 0, 0, 0, 0};
    // Input and output overlap completely, so the transform must not need an input byte again
    // after writing its output.
    ASSERT_EQ(taviklenc_decode(TAVIKLENC_MODE_RELAXED, inplace.data(), rec.len, "key", &same, 3,
                               2, 0, 1),
              &same);
    EXPECT_EQ(inplace, "password");
}

TEST_F(Scrambler, SetkeyBoundsAndInitOnce)
{
    EXPECT_EQ(taviklenc_setkey(nullptr), 1);
    EXPECT_EQ(taviklenc_setkey(""), 1);
    EXPECT_EQ(taviklenc_setkey(std::string(1024, 'k').c_str()), 1);
    // The limit is 1023 key bytes; 1024 was refused just above.
    EXPECT_EQ(taviklenc_setkey(std::string(1023, 'k').c_str()), 0);

    // This 3 is for the missing key, not for a library already initialised: the next call still
    // gets as far as judging its key and returns 1.
    EXPECT_EQ(taviklenc_init(TAVIKLENC_MODE_RELAXED, nullptr), 3);
    EXPECT_EQ(taviklenc_init(TAVIKLENC_MODE_RELAXED, ""), 1); /* refused: not initialised */
    // Succeeds although setkey has already stored a key, so setkey does not count as initialising.
    // The second init then gets 3 until teardown.
    EXPECT_EQ(taviklenc_init(TAVIKLENC_MODE_RELAXED, "first"), 0);
    EXPECT_EQ(taviklenc_init(TAVIKLENC_MODE_RELAXED, "second"), 3);
    taviklenc_teardown();
    EXPECT_EQ(taviklenc_init(TAVIKLENC_MODE_RELAXED, "again"), 0);
}

TEST_F(Scrambler, ModesChooseTheKey)
{
    const std::string in = "credential";
    const auto with = [&](const char* key) {
        return bytes(run(taviklenc_encode, TAVIKLENC_MODE_OWN, in, key, 2, 1));
    };
    // The two reference results are made before any STRICT init, because a locked library refuses
    // OWN mode.
    const std::string by_lib = with("library"), by_own = with("caller");
    // Always passes "caller" as the key, so the result tells which key was used: by_own for the
    // argument, by_lib for the library's. "NULL" stands for a refusal and cannot equal a 10-byte
    // result.
    const auto enc = [&](T_taviklenc_mode mode) {
        Packed e = run(taviklenc_encode, mode, in, "caller", 2, 1);
        return e ? bytes(e) : std::string("NULL");
    };

    /* Nothing set: the caller's key where the mode allows it. */
    EXPECT_EQ(enc(TAVIKLENC_MODE_RELAXED), by_own);
    EXPECT_EQ(enc(TAVIKLENC_MODE_OWN), by_own);

    /* A library key wins in RELAXED; it can be replaced while unlocked. */
    ASSERT_EQ(taviklenc_setkey("other"), 0);
    ASSERT_EQ(taviklenc_setkey("library"), 0);
    EXPECT_EQ(enc(TAVIKLENC_MODE_RELAXED), by_lib);
    EXPECT_EQ(enc(TAVIKLENC_MODE_STRICT), by_lib);
    EXPECT_EQ(enc(TAVIKLENC_MODE_OWN), by_own);
    taviklenc_teardown();

    /* STRICT init locks the key until teardown. */
    ASSERT_EQ(taviklenc_init(TAVIKLENC_MODE_STRICT, "library"), 0);
    EXPECT_EQ(taviklenc_setkey("other"), 1);
    EXPECT_EQ(enc(TAVIKLENC_MODE_RELAXED), by_lib);
    EXPECT_EQ(enc(TAVIKLENC_MODE_STRICT), by_lib);
    // Under the lock OWN is refused outright and does not fall back to the library key, while
    // RELAXED above ignores the caller's key.
    EXPECT_EQ(enc(TAVIKLENC_MODE_OWN), "NULL");

    taviklenc_teardown();
    // Success here shows the lock is gone. The teardown after it must also drop the key just set,
    // which the two checks below confirm: RELAXED is back to the caller's key and STRICT has none.
    EXPECT_EQ(taviklenc_setkey("other"), 0);
    taviklenc_teardown();
    EXPECT_EQ(enc(TAVIKLENC_MODE_RELAXED), by_own);
    EXPECT_EQ(enc(TAVIKLENC_MODE_STRICT), "NULL");

    // Called directly because unique_ptr does not run its deleter on a null pointer.
    taviklenc_free_packed_data(nullptr);
}

/* Encoders never see a half-replaced key while another thread tears the
 * library down and locks it again with the same key. */
TEST_F(Scrambler, KeyChangesDoNotTearConcurrentEncodes)
{
    const std::string key(600, 'q');
    const std::string in(200, 'c');
    // Computed before the threads start, since OWN mode would be refused while the changer holds
    // the STRICT lock.
    const std::string expect = bytes(run(taviklenc_encode, TAVIKLENC_MODE_OWN, in, key.c_str(), 9, 4));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> encoders;
    for (int t = 0; t < 4; t++)
        encoders.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                // The argument is the same key as the library's, so RELAXED must give the same
                // bytes whether the library key is set or torn down at that moment. Any other
                // result, or a refusal, counts as wrong.
                Packed e = run(taviklenc_encode, TAVIKLENC_MODE_RELAXED, in, key.c_str(), 9, 4);
                if (!e || bytes(e) != expect)
                    wrong++;
            }
        });
    std::thread changer([&] {
        while (!done) {
            taviklenc_teardown();
            taviklenc_init(TAVIKLENC_MODE_STRICT, key.c_str());
        }
    });
    // The encoders are joined before done is set, so the key keeps changing for all 8000 encodes.
    // The changer is joined next because it uses done and key by reference, and so that it has
    // stopped before TearDown clears the state.
    for (auto& t : encoders)
        t.join();
    done = true;
    changer.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
