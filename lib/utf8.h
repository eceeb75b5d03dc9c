/* utf8.h -- well-formed UTF-8 (RFC 3629) for texts from outside: the database
 * refuses any other text in its columns (and with it every row of its
 * statement), and a JSON answer must not carry it. */
#pragma once

#include <cstddef>
#include <string>

/* The replacement character U+FFFD in UTF-8. */
#define UTF8_REPLACEMENT "\xEF\xBF\xBD"

/* Length of the well-formed UTF-8 sequence at p (no overlong forms, no
 * surrogates, nothing above U+10FFFF), 0 when p does not begin one. p is
 * terminated: a sequence cut by the end is not well formed. */
size_t utf8_seq(const unsigned char* p);

/* The characters of text once each byte outside well-formed UTF-8 counts as
 * one (U+FFFD); *bad (when given) gets the number of such bytes. */
size_t utf8_chars(const char* text, size_t* bad);

/* The text is well-formed UTF-8 throughout. */
bool utf8_valid(const char* s);

/* Copies text into out (max_bytes + 1 bytes), each byte outside well-formed
 * UTF-8 replaced by U+FFFD, up to max_chars characters and max_bytes bytes;
 * a cut never splits a character. The bytes written, out terminated. */
size_t utf8_clean(const char* text, char* out, size_t max_chars, size_t max_bytes);

/* s with each byte that is not part of well-formed UTF-8 replaced by U+FFFD. */
std::string utf8_repaired(const char* s);
