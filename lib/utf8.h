/* utf8.h -- well-formed UTF-8 (RFC 3629): the database refuses any other
 * text in its columns, and a JSON answer must not carry it. */
#pragma once

#include <cstddef>
#include <string>

/* The replacement character U+FFFD in UTF-8. */
#define UTF8_REPLACEMENT "\xEF\xBF\xBD"

/* Length of the well-formed UTF-8 sequence at p (no overlong forms, no
 * surrogates, nothing above U+10FFFF), 0 when p does not begin one. p is
 * terminated: a sequence cut by the end is not well formed. */
size_t utf8_seq(const unsigned char* p);

/* The text is well-formed UTF-8 throughout. */
bool utf8_valid(const char* s);

/* s with each byte that is not part of well-formed UTF-8 replaced by U+FFFD. */
std::string utf8_repaired(const char* s);
