/* valconv.cpp -- conversion of incoming values to the stored type of a key. */
#include "valconv.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utf8.h"

// Chooses the conversion by the key's stored type and only then looks at the type of the incoming
// value: store_convert picks to_text, to_real or to_integer, and each of these switches on what
// came in. Each fills only the member of the form that fits its type, and a text result may point
// into the input or into the form's own buffers. A refusal is logged at the spot or by one of the
// small helpers and comes back as an error code, so a caller has only to test for 0.
#define LOGVAL_SIZE 128 /* outside text in a refusal line is cut to this */

// Takes no device and no key, so the line is logged under device 0 and cannot tell which item was
// refused.
static int unsupported() {
    quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "Unsupported type during %s.", "internal_store");
    return QRV_EDATATYPE;
}

/* 1 when len limits the text and n reaches it. */
static int too_long(const T_keystruct* kd, size_t n) {
    // len is the first refused length: 32 lets 31 through and refuses 32. to_text passes a count
    // of characters, the number parsers pass bytes.
    return kd->len != 0 && n >= kd->len;
}

// The result may lie in in->str, in buf or in clean, so it holds only while both in and out live.
// A plain copy of the form could keep pointing into the old one's buffers.
static int to_text(T_devid device, const char* ids, T_key_uids key, const T_keystruct* kd,
                   const T_var_value* in, T_stored_form* out) {
    const char* s;
    switch (in->type) {
    case TVT_STR:
        s = in->str;
        break;
    case TVT_NUM:
        snprintf(out->buf, sizeof(out->buf), "%d", in->num);
        s = out->buf;
        break;
    case TVT_LONG:
        snprintf(out->buf, sizeof(out->buf), "%ld", in->lnum);
        s = out->buf;
        break;
    case TVT_ULONG:
        snprintf(out->buf, sizeof(out->buf), "%" PRIu64, in->bnum);
        s = out->buf;
        break;
    case TVT_FLO:
        // Six decimals are written: 21.5 becomes "21.500000", nine characters against the key's
        // limit.
        snprintf(out->buf, sizeof(out->buf), "%f", in->real);
        s = out->buf;
        break;
    default: /* a truth value has no text form */
        return unsupported();
    }
    // Set before the NULL check, so a NULL text leaves as NULL with length 0 and counts as
    // success.
    out->s = s;
    out->slen = 0;
    if (!s)
        return 0;
    /* Stray bytes become U+FFFD before the length counts characters, as the
     * column does: the server refuses a malformed text, and with it its row. */
    size_t bad;
    size_t n = strlen(s);
    // The left operand fills bad, even for a key without a limit, so the right one may read it. A
    // stray byte grows from one byte to three: 10 bytes with 2 stray ones need 10 + 2 * 2 = 14.
    // With 766 bytes in clean, 255 stray bytes come to 765 and just fit.
    if (too_long(kd, utf8_chars(s, &bad)) || (bad && n + 2 * bad >= sizeof(out->clean))) {
        char lv[LOGVAL_SIZE];
        quvlib_debug_area(device, QDA_GENERIC, QDL_WARN, "Value %s too long for key %d. [%d:%s]",
                          log_text(lv, sizeof(lv), s), (int)key, (int)device, ids);
        return QRV_ERANGE;
    }
    if (bad) {
        n = utf8_clean(s, out->clean, SIZE_MAX, sizeof(out->clean) - 1);
        s = out->clean;
    }
    // Trimming moves s and shortens n but writes no terminator, because s may point into the
    // caller's text; readers must go by slen. It follows the length check, so blanks at the ends
    // count against the limit. A text of blanks ends with length 0, not as NULL.
    if (kd->datab_flags & BF_POLISH) {
        while (n > 0 && isspace((unsigned char)*s)) {
            s++;
            n--;
        }
        while (n > 0 && isspace((unsigned char)s[n - 1]))
            n--;
    }
    out->s = s;
    out->slen = n;
    return 0;
}

// fmt must take the text, the key, the device number and the id string, in this order. The result
// is QRV_EPARSE even for a text that is merely too long, where to_text gives QRV_ERANGE.
static int refuse_text(T_devid device, const char* ids, T_key_uids key, const char* fmt,
                       const char* s) {
    char lv[LOGVAL_SIZE];
    quvlib_debug_area(device, QDA_GENERIC, QDL_WARN, fmt, log_text(lv, sizeof(lv), s), (int)key,
                      (int)device, ids);
    return QRV_EPARSE;
}

static int real_out_of_bounds(T_devid device, const char* ids, T_key_uids key, double v) {
    quvlib_debug_area(device, QDA_GENERIC, QDL_WARN, "Value %f out of bounds for key %d. [%d:%s]",
                      v, (int)key, (int)device, ids);
    return QRV_ERANGE;
}

static int to_real(T_devid device, const char* ids, T_key_uids key, const T_keystruct* kd,
                   const T_var_value* in, T_stored_form* out) {
    double v;
    switch (in->type) {
    case TVT_STR: {
        const char* s = in->str;
        // A NULL text counts as the number 0 and is not refused; to_integer does the same.
        if (!s) {
            v = 0;
            break;
        }
        if (too_long(kd, strlen(s)))
            return refuse_text(device, ids, key, "String %s too long for key %d. [%d:%s]", s);
        char* end;
        // A tail after the number is ignored: "12.5 dB" gives 12.5. An overflowing text such as
        // "1e400" comes back infinite and is refused below.
        v = strtod(s, &end);
        /* "nan" and "inf" parse, yet no field and no column can hold them. */
        if (end == s || !std::isfinite(v))
            return refuse_text(device, ids, key,
                               "Cannot magic number from string '%s' for key %d. [%d:%s]", s);
        break;
    }
    case TVT_NUM:
        v = in->num;
        break;
    case TVT_LONG:
        v = (double)in->lnum;
        break;
    case TVT_ULONG:
        v = (double)in->bnum;
        break;
    case TVT_FLO:
        v = in->real;
        if (!std::isfinite(v))
            return real_out_of_bounds(device, ids, key, v);
        break;
    default:
        return unsupported();
    }
    // dslen bounds the magnitude: 2 gives 2^16, so 65535.5 passes while 65536 and -65536 are
    // refused. v must be finite by now, since a NaN would compare false and slip through.
    if (kd->dslen != 0 && kd->dslen < 8 && std::fabs(v) >= std::ldexp(1.0, 8 * kd->dslen))
        return real_out_of_bounds(device, ids, key, v);
    out->d = v;
    return 0;
}

static int int_out_of_bounds(T_devid device, const char* ids, T_key_uids key, long v) {
    quvlib_debug_area(device, QDA_GENERIC, QDL_WARN, "Value %ld out of bounds for key %d. [%d:%s]",
                      v, (int)key, (int)device, ids);
    return QRV_ERANGE;
}

// v carries the value through the checks; big says that the unsigned result is to be taken from u
// instead.
static int to_integer(T_devid device, const char* ids, T_key_uids key, const T_keystruct* kd,
                      const T_var_value* in, T_stored_form* out) {
    int is_unsigned = kd->dstype == TVT_ULONG;
    int64_t v = 0;
    uint64_t u = 0; /* the magnitude beyond INT64_MAX, unsigned fields only */
    int big = 0;
    switch (in->type) {
    case TVT_STR: {
        const char* s = in->str;
        if (!s)
            break;
        char* end;
        errno = 0;
        // Reading stops at the first character that is no digit, so "12.7" gives 12.
        long long parsed = strtoll(s, &end, 10);
        if (end == s)
            return refuse_text(device, ids, key,
                               "Cannot magic number from string '%s' for key %d. [%d:%s]", s);
        if (too_long(kd, strlen(s)))
            return refuse_text(device, ids, key, "String %s too long for key %d. [%d:%s]", s);
        // strtoll saturates at LLONG_MAX, so an unsigned field gets a second reading:
        // "9223372036854775808" is one too many for the first and exact in u. errno is cleared
        // again, or the first reading's ERANGE would refuse the value below.
        if (parsed == LLONG_MAX && is_unsigned) {
            errno = 0;
            u = strtoull(s, &end, 10);
            big = 1;
        }
        // Judges whichever reading ran last. A text below LLONG_MIN is refused here even for an
        // unsigned field, not turned into 0 as -5 is.
        if (errno == ERANGE)
            return int_out_of_bounds(device, ids, key, (long)parsed);
        v = parsed;
        break;
    }
    case TVT_NUM:
        v = in->num;
        break;
    case TVT_LONG:
        v = in->lnum;
        break;
    case TVT_ULONG:
        if (in->bnum > (uint64_t)INT64_MAX) {
            if (!is_unsigned)
                return int_out_of_bounds(device, ids, key, (long)in->bnum);
            u = in->bnum;
            big = 1;
        }
        v = (int64_t)in->bnum;
        break;
    case TVT_FLO:
        /* Truncated towards zero; beyond 64 bits there is nothing to truncate to. */
        if (!std::isfinite(in->real) || std::fabs(in->real) >= 0x1p63)
            return real_out_of_bounds(device, ids, key, in->real);
        // -3.9 becomes -3. The limit above holds for unsigned fields too, so a real of 2^63 is
        // refused there as well.
        v = (int64_t)in->real;
        break;
    default:
        return unsupported();
    }
    if (kd->dslen != 0 && kd->dslen < 8) {
        // dslen 1 gives 256, so -255 to 255 pass, whether or not the field is signed. A dslen of 8
        // must stay out, as shifting by 64 is undefined. A big value is at least 2^63 - 1, beyond
        // the widest bound here, 2^56.
        int64_t bound = (int64_t)1 << (8 * kd->dslen);
        if (big || v >= bound || v <= -bound)
            return int_out_of_bounds(device, ids, key, (long)v);
    }
    if (kd->dstype == TVT_NUM && (v > INT32_MAX || v < INT32_MIN))
        return int_out_of_bounds(device, ids, key, (long)v); /* the field is 32 bits */
    if (is_unsigned) {
        // The size check has already run: with dslen 1, -5 becomes 0 here, but -300 was refused
        // above.
        if (v < 0) {
            quvlib_debug_area(device, QDA_GENERIC, QDL_WARN,
                              "Negative number (%ld) to unsigned for key %d. [%d:%s]", (long)v,
                              (int)key, (int)device, ids);
            v = 0;
        }
        out->u = big ? u : (uint64_t)v;
        return 0;
    }
    out->i = v;
    return 0;
}

// Only type and the member belonging to it are set; the rest of the form stays as it was, so read
// it by type and only after a 0.
int store_convert(T_devid device, const char* ids, T_key_uids key, const T_keystruct* kd,
                  const T_var_value* in, T_stored_form* out) {
    out->type = kd->dstype;
    switch (kd->dstype) {
    case TVT_STR:
        return to_text(device, ids, key, kd, in, out);
    case TVT_FLO:
        return to_real(device, ids, key, kd, in, out);
    case TVT_NUM:
    case TVT_LONG:
    case TVT_ULONG:
        return to_integer(device, ids, key, kd, in, out);
    default: /* no key is stored as TVT_NONE or TVT_SBOOL */
        return unsupported();
    }
}
