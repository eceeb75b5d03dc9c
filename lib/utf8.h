/* utf8.h -- texts from outside made well-formed UTF-8 before they are kept:
 * the database refuses a malformed sequence, and with it every row of its
 * statement. */
#pragma once

#include <cstddef>

/* Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
 * forms, no surrogates, nothing above U+10FFFF), 0 when p does not begin one. */
size_t utf8_seq(const unsigned char* p);

/* The characters of text once each byte outside well-formed UTF-8 counts as
 * one (U+FFFD); *bad (when given) gets the number of such bytes. */
size_t utf8_chars(const char* text, size_t* bad);

/* Copies text into out (max_bytes + 1 bytes), each byte outside well-formed
 * UTF-8 replaced by U+FFFD, up to max_chars characters and max_bytes bytes;
 * a cut never splits a character. The bytes written, out terminated. */
size_t utf8_clean(const char* text, char* out, size_t max_chars, size_t max_bytes);
