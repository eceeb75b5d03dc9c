/* fcrypt.cpp -- Base64 through OpenSSL's BIO filter and AES-128-CBC through
 * its EVP interface, and the encryption of a whole file with both. */
#include "fcrypt.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "log.h"
#include "mem.h"
#include "qrv.h"

// Encodes through a filter that breaks the text after every 64 characters; only the last line
// break is dropped. The result is the length without the closing zero byte, inner breaks counted:
// 49 input bytes give 68 characters and one inner break, so 69, and ret needs 70 bytes.
int base64(const unsigned char* input, int length, unsigned char* ret) {
    if (!input || length < 1 || !ret)
        return QRV_EINVAL;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        ssl_debug_error();
        return QRV_EFAIL;
    }
    // From here the two form one chain: what is written to b64 arrives encoded in mem, and
    // BIO_free_all on b64 frees both.
    BIO_push(b64, mem);
    BUF_MEM* text = nullptr;
    int len = QRV_EFAIL;
    // The flush writes the last incomplete group with its "=" padding; without it the end of the
    // text would be missing.
    if (BIO_write(b64, input, length) == length && BIO_flush(b64) == 1) {
        BIO_get_mem_ptr(b64, &text);
        len = (int)text->length;
        if (len > 0 && text->data[len - 1] == '\n')
            len--;
        memcpy(ret, text->data, len);
        ret[len] = '\0';
    } else {
        ssl_debug_error();
    }
    BIO_free_all(b64);
    return len;
}

// Empties the calling thread's OpenSSL error queue, so that a later failure does not log these
// errors again. Returns how many there were.
int ssl_debug_error() {
    int count = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "OpenSSL error: %s", text);
        count++;
    }
    return count;
}

// key and iv are 16 bytes each. The padding adds 1 to 16 bytes, so ciphertext needs room for the
// next multiple of 16 above plaintext_len: 0 gives 16, 20 gives 32, 32 gives 48.
int encrypt(unsigned char* plaintext, int plaintext_len, unsigned char* key, unsigned char* iv,
            unsigned char* ciphertext) {
    if (!plaintext || plaintext_len < 0 || !key || !iv || !ciphertext)
        return QRV_EINVAL;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    int ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1;
    if (ok && plaintext_len > 0) {
        ok = EVP_EncryptUpdate(ctx, ciphertext, &len, plaintext, plaintext_len) == 1;
        total = len;
    }
    if (ok) {
        // Writes the padded last block behind the full ones: for 20 bytes the update gave 16, and
        // this adds 16. Empty input gets its single block here.
        ok = EVP_EncryptFinal_ex(ctx, ciphertext + total, &len) == 1;
        total += len;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        ssl_debug_error();
        return QRV_EFAIL;
    }
    return total;
}

/* The whole content of a regular file in a new block of size + 1 bytes; NULL
 * with errno set when it cannot be had. */
static unsigned char* read_whole(const char* path, int* size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_size > INT_MAX / 2) /* the padding and the Base64 growth stay in an int */
        err = EFBIG;
    if (err) {
        close(fd);
        // Set after close, which may change errno; the caller logs it.
        errno = err;
        return nullptr;
    }
    unsigned char* buf = (unsigned char*)quvlib_alloc(st.st_size + 1, nullptr);
    off_t got = 0;
    // One read may return less than asked for. Bytes appended after fstat are left out.
    while (got < st.st_size) {
        ssize_t n = read(fd, buf + got, st.st_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO; /* the file shrank while read */
            break;
        }
        got += n;
    }
    close(fd);
    if (err) {
        quvlib_free(buf, nullptr);
        errno = err;
        return nullptr;
    }
    *size = (int)got;
    return buf;
}

// Reads exactly 16 bytes from key and from iv, with no zero byte needed. Returns a new text, inner
// line breaks included, or NULL on failure.
char* encrypt_file(const char* filepath, const char* key, const char* iv) {
    if (!filepath || !key || !iv)
        return nullptr;
    int size = 0;
    unsigned char* plain = read_whole(filepath, &size);
    if (!plain) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR, "fcrypt: cannot read %s: %s", filepath,
                          strerror(errno));
        return nullptr;
    }
    unsigned char k[16], v[16];
    memcpy(k, key, sizeof k);
    memcpy(v, iv, sizeof v);
    /* The whole file: a zero byte is content, not its end. */
    unsigned char* cipher = (unsigned char*)quvlib_alloc(size + 16, nullptr);
    int clen = encrypt(plain, size, k, v, cipher);
    explicit_bzero(k, sizeof k);
    explicit_bzero(v, sizeof v);
    quvlib_free(plain, nullptr);
    char* result = nullptr;
    if (clen > 0) {
        // Room for the characters, their line breaks and the zero byte: a 48-byte file gives 64
        // encrypted bytes, 88 characters and one break, so 90 bytes.
        size_t chars = 4 * (((size_t)clen + 2) / 3);
        unsigned char* text = (unsigned char*)quvlib_alloc(chars + chars / 64 + 1, nullptr);
        if (base64(cipher, clen, text) >= 0)
            result = quvlib_strdup((const char*)text, nullptr);
        quvlib_free(text, nullptr);
    }
    quvlib_free(cipher, nullptr);
    return result;
}
