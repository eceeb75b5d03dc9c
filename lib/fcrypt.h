/* fcrypt.h -- Base64 and AES-128-CBC encryption of files (the server
 * certificate an agent fetches, keyed with its device's tokens). */
#pragma once

/* Base64 of length (>= 1) bytes into ret, as OpenSSL's filter writes it (a
 * newline after every 64 characters) without the final newline, terminated.
 * ret holds 4 characters per started group of 3 bytes, one newline per 64
 * characters and the NUL. The text length, or QRV_EINVAL / QRV_EFAIL. */
int base64(const unsigned char* input, int length, unsigned char* ret);

/* Logs and removes every error queued by OpenSSL in this thread; their number. */
int ssl_debug_error();

/* AES-128-CBC with PKCS#7 padding; 16-byte key and iv; ciphertext holds
 * plaintext_len + 16 bytes. The ciphertext length, or QRV_EFAIL. */
int encrypt(unsigned char* plaintext, int plaintext_len, unsigned char* key, unsigned char* iv,
            unsigned char* ciphertext);

/* Base64 of the encryption of the whole file under the first 16 bytes of key
 * and iv, as a new text the caller frees with quvlib_free; NULL on any failure. */
char* encrypt_file(const char* filepath, const char* key, const char* iv);
