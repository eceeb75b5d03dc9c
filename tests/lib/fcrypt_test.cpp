/* fcrypt_test.cpp -- Base64 as OpenSSL's filter writes it, AES-128-CBC
 * lengths, and encrypted files that the openssl tool decrypts with the same
 * key and initialisation vector, zero bytes included. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fcrypt.h"
#include "ids.h"
#include "mem.h"
#include "qrv.h"
#include "testutil.h"

// Checks the Base64 and AES-128-CBC functions against the real openssl program, so the expected
// results come from a second implementation. The bytes_of helper makes repeatable input in which
// zero bytes and bytes above 127 occur. The plain tests compare Base64 text, ciphertext lengths
// and refusals directly. The fixture draws a new key and initialisation vector for each test, and
// its round_trip encrypts a file, hands the text to openssl for decryption and returns what comes
// back, which the tests compare with the original content.
static std::string bytes_of(size_t n, unsigned seed) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)((i * 131 + seed) & 0xFF);
    return s;
}

TEST(Base64, SameAsTheOpensslTool) {
    TempDir dir;
    // A full output line carries 48 input bytes as 64 characters, so 47, 48 and 49 stand on both
    // sides of a line break, and 1, 2 and 3 cover each kind of '=' padding.
    for (size_t n : {1, 2, 3, 4, 47, 48, 49, 96, 100, 1216}) {
        SCOPED_TRACE(n);
        std::string in = bytes_of(n, 7);
        std::string path = dir.path + "/in.bin";
        write_file(path, in);
        RunResult tool = run_program({"/usr/bin/openssl", "base64", "-in", path});
        ASSERT_EQ(tool.status, 0) << tool.err;

        // Room for four characters per started group of three bytes, one newline per 48 bytes, and
        // two more for the terminator and a spare. For n = 100 that is 136 + 2 + 2 = 140.
        std::vector<unsigned char> out(4 * ((n + 2) / 3) + n / 48 + 2, '#');
        int len = base64((const unsigned char*)in.data(), (int)n, out.data());
        ASSERT_GT(len, 0);
        std::string ours((const char*)out.data());
        EXPECT_EQ(len, (int)ours.size());
        EXPECT_EQ(ours + "\n", tool.out) << "the tool adds the final newline";
    }
    unsigned char out[8];
    EXPECT_EQ(base64((const unsigned char*)"x", 0, out), QRV_EINVAL);
    EXPECT_EQ(base64(nullptr, 1, out), QRV_EINVAL);
}

TEST(Encrypt, CiphertextLengths) {
    unsigned char key[16] = {1}, iv[16] = {2};
    unsigned char plain[64] = {}, cipher[80];
    // Padding adds 1 to 16 bytes, so a length that is already a multiple of 16 grows by a whole
    // block: 15 gives 16, but 16 gives 32. The longest case, 64, fills the 80 bytes of cipher
    // exactly.
    const struct {
        int in, out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {64, 80}};
    for (const auto& c : cases)
        EXPECT_EQ(encrypt(plain, c.in, key, iv, cipher), c.out) << c.in;
    EXPECT_EQ(encrypt(nullptr, 1, key, iv, cipher), QRV_EINVAL);
}

/* Encrypts a file with the tokens' bytes and decrypts it with the real tool. */
class EncryptFileTest : public ::testing::Test {
  protected:
    TempDir dir;
    // The zeros matter: xstr_128 writes 32 digits and no terminator, while round_trip later builds
    // a std::string from each token.
    T_key128_xstr dev_token = {}, cert_token = {};
    T_key128 key, iv;

    void SetUp() override {
        ASSERT_EQ(xstr_128(dev_token), 0);
        ASSERT_EQ(xstr_128(cert_token), 0);
        xstr_128_convert_char(dev_token, key);
        xstr_128_convert_char(cert_token, iv);
    }

    /* The file's encrypted Base64 text, decrypted by openssl enc. */
    std::string round_trip(const std::string& content, std::string* text) {
        std::string in = dir.path + "/cert.pem", b64 = dir.path + "/cert.b64";
        write_file(in, content);
        char* enc = encrypt_file(in.c_str(), key, iv);
        EXPECT_NE(enc, nullptr);
        if (!enc)
            return "";
        *text = enc;
        // The text was copied into the caller's string one line earlier, so the allocated result
        // can go before the copy is used.
        quvlib_free(enc, nullptr);
        write_file(b64, *text + "\n"); /* the tool's line reader wants the last line ended */
        /* the tokens' digits are the key and IV in hexadecimal */
        RunResult r =
            run_program({"/usr/bin/openssl", "enc", "-d", "-aes-128-cbc", "-base64", "-K",
                         std::string(dev_token), "-iv", std::string(cert_token), "-in", b64});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(EncryptFileTest, CertificateOf1200Bytes) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    const std::string tail = "\n-----END CERTIFICATE-----\n";
    while (pem.size() < 1200 - tail.size())
        pem += "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n";
    pem.resize(1200 - tail.size());
    pem += tail;
    ASSERT_EQ(pem.size(), 1200u);
    std::string text;
    EXPECT_EQ(round_trip(pem, &text), pem);
    size_t newlines = 0;
    for (char c : text)
        newlines += c == '\n';
    // The 1200 bytes are padded to 1216, which is 25 full lines of 48 bytes and 16 bytes over: 25
    // * 64 + 24 = 1624 characters. The short last line gets no newline, hence 25.
    EXPECT_EQ(newlines, 25u);
    EXPECT_EQ(text.size() - newlines, 1624u) << "Base64 of 1216 bytes";
    EXPECT_NE(text.back(), '\n');
}

TEST_F(EncryptFileTest, ZeroBytesAreContent) {
    // The explicit lengths keep the zero bytes, at which a plain literal would end.
    const std::vector<std::string> contents = {
        std::string("abc\0def", 7),
        std::string("\0", 1),
        bytes_of(1000, 0),
        std::string(48, '\0'),
        "",
    };
    for (const std::string& c : contents) {
        SCOPED_TRACE(c.size());
        std::string text;
        EXPECT_EQ(round_trip(c, &text), c);
    }
}

TEST_F(EncryptFileTest, FailuresGiveNull) {
    EXPECT_EQ(encrypt_file((dir.path + "/missing").c_str(), key, iv), nullptr);
    // On Linux a directory can be opened for reading and fails only when it is read, unlike the
    // missing file above.
    EXPECT_EQ(encrypt_file(dir.path.c_str(), key, iv), nullptr) << "a directory";
    std::string f = dir.path + "/f";
    write_file(f, "x");
    EXPECT_EQ(encrypt_file(nullptr, key, iv), nullptr);
    EXPECT_EQ(encrypt_file(f.c_str(), nullptr, iv), nullptr);
    EXPECT_EQ(encrypt_file(f.c_str(), key, nullptr), nullptr);
}
