/* utf8.cpp -- well-formed UTF-8: checked, and repaired with U+FFFD. */
#include "utf8.h"

size_t utf8_seq(const unsigned char* p) {
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; /* range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

bool utf8_valid(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p;) {
        size_t n = utf8_seq(p);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

std::string utf8_repaired(const char* s) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)s; *p;) {
        size_t n = utf8_seq(p);
        if (n) {
            out.append((const char*)p, n);
            p += n;
        } else {
            out += UTF8_REPLACEMENT;
            p++;
        }
    }
    return out;
}
