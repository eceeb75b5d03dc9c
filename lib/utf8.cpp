/* utf8.cpp -- well-formed UTF-8: sequence lengths, counts, the check and the
 * copy that replaces each stray byte by U+FFFD. */
#include "utf8.h"

#include <cstdint>
#include <cstring>

// Judges text byte by byte as UTF-8 and counts, checks or repairs it on that basis. utf8_seq alone
// decides what a sequence is; utf8_chars and utf8_clean walk the text with it in equal steps, a
// whole sequence or one stray byte, so the count matches what an uncut copy holds. utf8_valid
// rests on the count, utf8_repaired on the copy.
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
        // Bars overlong forms and surrogates: ED A0 80 would be U+D800, so A0 after ED gives 0.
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
    // A terminator fails this test too, so nothing behind it is read.
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

size_t utf8_chars(const char* text, size_t* bad) {
    size_t chars = 0, stray = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; chars++) {
        size_t n = utf8_seq(p);
        stray += n == 0;
        p += n ? n : 1;
    }
    if (bad)
        *bad = stray;
    return chars;
}

bool utf8_valid(const char* s) {
    size_t bad;
    utf8_chars(s, &bad);
    return bad == 0;
}

size_t utf8_clean(const char* text, char* out, size_t max_chars, size_t max_bytes) {
    static const char replacement[] = UTF8_REPLACEMENT;
    const unsigned char* p = (const unsigned char*)text;
    size_t o = 0;
    for (size_t chars = 0; *p && chars < max_chars; chars++) {
        size_t n = utf8_seq(p);
        const char* from = n ? (const char*)p : replacement;
        size_t len = n ? n : 3;
        if (o + len > max_bytes)
            break;
        memcpy(out + o, from, len);
        o += len;
        p += n ? n : 1;
    }
    out[o] = '\0';
    return o;
}

std::string utf8_repaired(const char* s) {
    // A two-byte text gets 7 bytes: up to 6 written, one for the terminator.
    std::string out(3 * strlen(s) + 1, '\0'); /* every byte may become U+FFFD */
    out.resize(utf8_clean(s, out.data(), SIZE_MAX, out.size() - 1));
    return out;
}
