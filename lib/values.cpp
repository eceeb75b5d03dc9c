/* values.cpp -- conversion between value types, comparison, storage widths,
 * web type codes and the offsets of statistic values. */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qrv.h"

// Turns typed values into one another and puts them in order. convert_var_value takes the wanted
// type from dest and picks a small helper per pair of types; the helpers settle limits, signs and
// NULL, so the switch itself stays plain. Texts it makes come from make_text and belong to dest.
// vvcmp orders values of equal or different type, handing everything that is not text to
// number_cmp. The remaining functions are fixed mappings by type or statistic.
char* const glob_readonly_emptystr = const_cast<char*>("");

/* the widest member of T_var_value's payload union */
int vvcs =
    (int)std::max({sizeof(int), sizeof(char*), sizeof(double), sizeof(long), sizeof(uint64_t)});

/* ---- Text to number: the C library's decimal reading, saturating at the
 * destination's limits instead of wrapping. A NULL text reads as 0. ---- */

static long text_to_long(const char* s) {
    return s ? strtol(s, nullptr, 10) : 0;
}

static int text_to_int(const char* s) {
    long l = text_to_long(s);
    // strtol has already limited the value to the range of long; this narrows it further, so
    // "3000000000" gives 2147483647.
    if (l > INT_MAX)
        return INT_MAX;
    if (l < INT_MIN)
        return INT_MIN;
    return (int)l;
}

/* Absolute value; texts above LONG_MAX are read unsigned so they stay exact. */
static uint64_t text_to_ulong(const char* s) {
    if (!s)
        return 0;
    const char* p = s;
    while (isspace((unsigned char)*p))
        p++;
    // strtoul would accept the minus and wrap, turning "-5" into 2^64 - 5. Read as signed and
    // negated, it gives 5.
    if (*p == '-')
        return 0 - (uint64_t)strtol(p, nullptr, 10);
    return strtoul(p, nullptr, 10);
}

/* Truncation toward zero; NaN gives 0, out of range the nearest limit. */
static long real_to_long(double d) {
    if (std::isnan(d))
        return 0;
    // As a double this constant is 2^63, the first value that no longer fits. Casting it would be
    // undefined, hence >= and not >.
    if (d >= 9223372036854775807.0)
        return LONG_MAX;
    if (d <= -9223372036854775808.0)
        return LONG_MIN;
    return (long)d;
}

static int real_to_int(double d) {
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return INT_MAX;
    if (d <= -2147483648.0)
        return INT_MIN;
    return (int)d;
}

static uint64_t long_abs(long l) {
    // Negates in unsigned arithmetic because LONG_MIN has no positive long; it comes out as 2^63.
    return l < 0 ? 0 - (uint64_t)l : (uint64_t)l;
}

/* A made text for a TVT_STR destination: fitted, or in exactly maxstrsize bytes (cut). */
static char* make_text(int maxstrsize, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static char* make_text(int maxstrsize, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // With a limit the buffer size is fixed and no measuring pass is needed: a limit of 4 turns
    // 12345 into "123". Otherwise the first vsnprintf only measures, and it uses up ap, so the
    // list is started again for the real pass.
    int len = maxstrsize > 0 ? maxstrsize - 1 : vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char* buf = quvlib_alloc(len + 1, nullptr);
    va_start(ap, fmt);
    vsnprintf(buf, len + 1, fmt, ap);
    va_end(ap);
    return buf;
}

/* Renders a non-text src for a TVT_STR destination; NULL text for TVT_NONE. */
static char* number_text(const T_var_value* src, int maxstrsize, int to_sql) {
    switch (src->type) {
    case TVT_NUM:
        return make_text(maxstrsize, "%d", src->num);
    case TVT_LONG:
        return make_text(maxstrsize, "%ld", src->lnum);
    case TVT_ULONG:
        return make_text(maxstrsize, "%lu", src->bnum);
    case TVT_FLO:
        return make_text(maxstrsize, "%f", src->real);
    case TVT_SBOOL:
        // Outside SQL only emptiness carries the meaning, as in configuration files; truth_of
        // reads both texts back to the same boolean.
        return make_text(maxstrsize, "%s",
                         to_sql ? (src->num ? "1" : "0") : (src->num ? "nonempty" : ""));
    default:
        return nullptr;
    }
}

/* 1 when the value counts as true for a boolean destination. */
static int truth_of(const T_var_value* src) {
    switch (src->type) {
    case TVT_NUM:
    case TVT_SBOOL:
        return src->num != 0;
    case TVT_LONG:
        return src->lnum != 0;
    case TVT_ULONG:
        return src->bnum != 0;
    case TVT_FLO:
        return src->real != 0.0;
    case TVT_STR:
        // Any non-empty text is true, even "0".
        return src->str && src->str[0];
    default:
        return 0;
    }
}

// dest->type must be set beforehand, as it selects the conversion; with TVT_NONE nothing happens
// and 0 is returned. A text that dest already owns is overwritten, not freed, so the caller
// releases it first. Returns QRV_EINVAL for a NULL argument or an unknown destination type,
// QRV_EPARSE for a text refused under PF_STRICT_NUMBER.
int convert_var_value(T_var_value* dest, const T_var_value* src, int parse_flags, int allowed_flags,
                      int maxstrsize, int to_sql) {
    if (!dest || !src)
        return QRV_EINVAL;
    if (dest->type == TVT_NONE)
        return 0;

    if (dest->type == src->type) {
        *dest = *src;
        if (src->type == TVT_STR && src->str) {
            // The caller accepts a borrowed text: dest shares the pointer with src, must not free
            // it, and is valid only as long as that text lives.
            if (allowed_flags & VFLAG_STATIC) {
                dest->flags |= VFLAG_STATIC;
            } else {
                // Replaces the pointer copied from src, so that the two values never own the same
                // text. The flags came from src as well and have to be cleared, or the new copy
                // would count as borrowed and not be freed.
                dest->str = make_text(maxstrsize, "%s", src->str);
                dest->flags &= ~(VFLAG_STATIC | VFLAG_CONST);
            }
        }
        return 0;
    }

    // Only the first character is tested: "12ab" passes and reads as 12, while "-5", " 7", an
    // empty and a NULL text are refused. Text and boolean destinations are exempt, since they do
    // not parse a number.
    if (src->type == TVT_STR && (parse_flags & PF_STRICT_NUMBER) && dest->type != TVT_STR &&
        dest->type != TVT_SBOOL && (!src->str || !isdigit((unsigned char)src->str[0])))
        return QRV_EPARSE;

    /* Every source reads its own field; TVT_NONE and unknown types read as 0. */
    const char* s = src->type == TVT_STR ? src->str : nullptr;
    switch (dest->type) {
    case TVT_NUM:
        switch (src->type) {
        case TVT_LONG:
            // Integers keep their low 32 bits, unlike reals and texts, which stop at the limits:
            // 4294967297 becomes 1 here, but 2147483647 when it comes as a text.
            dest->num = (int)(uint32_t)src->lnum;
            break;
        case TVT_ULONG:
            dest->num = (int)(uint32_t)src->bnum;
            break;
        case TVT_FLO:
            dest->num = real_to_int(src->real);
            break;
        case TVT_STR:
            dest->num = text_to_int(s);
            break;
        case TVT_SBOOL:
            dest->num = src->num != 0;
            break;
        default:
            dest->num = 0;
        }
        break;
    case TVT_LONG:
        switch (src->type) {
        case TVT_NUM:
            dest->lnum = src->num;
            break;
        case TVT_ULONG:
            dest->lnum = (long)src->bnum;
            break;
        case TVT_FLO:
            dest->lnum = real_to_long(src->real);
            break;
        case TVT_STR:
            dest->lnum = text_to_long(s);
            break;
        case TVT_SBOOL:
            dest->lnum = src->num != 0;
            break;
        default:
            dest->lnum = 0;
        }
        break;
    case TVT_ULONG:
        switch (src->type) {
        case TVT_NUM:
            // An unsigned destination takes the absolute value: -5 becomes 5.
            dest->bnum = long_abs(src->num);
            break;
        case TVT_LONG:
            dest->bnum = long_abs(src->lnum);
            break;
        case TVT_FLO:
            dest->bnum = long_abs(real_to_long(src->real));
            break;
        case TVT_STR:
            dest->bnum = text_to_ulong(s);
            break;
        case TVT_SBOOL:
            dest->bnum = src->num != 0;
            break;
        default:
            dest->bnum = 0;
        }
        break;
    case TVT_FLO:
        switch (src->type) {
        case TVT_NUM:
            dest->real = src->num;
            break;
        case TVT_LONG:
            dest->real = (double)src->lnum;
            break;
        case TVT_ULONG:
            dest->real = (double)src->bnum;
            break;
        case TVT_STR:
            dest->real = s ? strtod(s, nullptr) : 0.0;
            break;
        case TVT_SBOOL:
            dest->real = src->num ? 1.0 : 0.0;
            break;
        default:
            dest->real = 0.0;
        }
        break;
    case TVT_SBOOL:
        dest->num = truth_of(src);
        break;
    case TVT_STR:
        dest->str = number_text(src, maxstrsize, to_sql);
        // The text is newly made, or NULL for TVT_NONE, so dest owns it and may write to it
        // whatever its flags said before.
        dest->flags &= ~(VFLAG_STATIC | VFLAG_CONST);
        break;
    default:
        return QRV_EINVAL;
    }
    return 0;
}

// The result is borrowed from vv or constant, so it must not be freed. NULL comes back only for a
// text value without text when null_never is 0; a missing value or another type gives "".
const char* var_value_getconststring(const T_var_value* vv, int null_never) {
    if (!vv || vv->type != TVT_STR)
        return "";
    if (!vv->str)
        return null_never ? "" : nullptr;
    return vv->str;
}

double stat_value_convert(T_stat_target stat_target, double value_in, int to_db) {
    double offset;
    switch (stat_target) {
    case STAR_TEMP:
        offset = 274;
        break;
    case STAR_SIGSTR:
        offset = 300;
        break;
    default:
        return value_in;
    }
    // The two directions undo each other: for STAR_TEMP 294 goes to the database as 20 and comes
    // back as 294.
    return to_db ? value_in - offset : value_in + offset;
}

int taviklib_tvt_sizeof(T_valtype type, int db_conversion) {
    switch (type) {
    case TVT_LONG:
    case TVT_STR:
    case TVT_FLO:
    case TVT_ULONG:
        return 8;
    case TVT_NUM:
        return 4;
    case TVT_SBOOL:
        // A boolean takes the width of an int in the database and one byte elsewhere. For TVT_STR
        // the 8 above is the size of the pointer, not of the text.
        return db_conversion ? 4 : 1;
    default:
        return -1;
    }
}

int convert_valtype_to_web(T_valtype type) {
    switch (type) {
    case TVT_NUM:
        return 1;
    case TVT_FLO:
        return 2;
    case TVT_STR:
        return 3;
    case TVT_SBOOL:
        return 4;
    default:
        // The 64-bit integer types have no code of their own and share 0 with TVT_NONE.
        return 0;
    }
}

/* ---- Comparison ---- */

static int sign_of(int c) {
    // strcmp promises only the sign of its result; this brings it to -1, 0 or 1, like the other
    // comparisons.
    return c < 0 ? -1 : c > 0;
}

/* Integer view of a non-text number: signed in *s, or unsigned in *u (returns 0). */
static int as_signed(const T_var_value* v, long* s, uint64_t* u) {
    switch (v->type) {
    case TVT_LONG:
        *s = v->lnum;
        return 1;
    case TVT_ULONG:
        *u = v->bnum;
        return 0;
    default: /* TVT_NUM, TVT_SBOOL, TVT_NONE */
        *s = v->num;
        return 1;
    }
}

static double as_real(const T_var_value* v) {
    switch (v->type) {
    case TVT_FLO:
        return v->real;
    case TVT_LONG:
        return (double)v->lnum;
    case TVT_ULONG:
        return (double)v->bnum;
    default:
        return v->num;
    }
}

/* Integers compare exactly: doubles would merge neighbours above 2^53. */
static int number_cmp(const T_var_value* one, const T_var_value* two) {
    // One real operand is enough to compare both as doubles, so as_signed never sees a TVT_FLO.
    if (one->type == TVT_FLO || two->type == TVT_FLO) {
        double a = as_real(one), b = as_real(two);
        return a == b ? 0 : a < b ? -1 : 1;
    }
    long s1 = 0, s2 = 0;
    uint64_t u1 = 0, u2 = 0;
    int signed1 = as_signed(one, &s1, &u1), signed2 = as_signed(two, &s2, &u2);
    if (signed1 && signed2)
        return s1 == s2 ? 0 : s1 < s2 ? -1 : 1;
    // A negative number is below every unsigned one. It has to be settled before the cast, which
    // would make -1 the largest value of all.
    if (signed1) {
        if (s1 < 0)
            return -1;
        u1 = (uint64_t)s1;
    }
    if (signed2) {
        if (s2 < 0)
            return 1;
        u2 = (uint64_t)s2;
    }
    return u1 == u2 ? 0 : u1 < u2 ? -1 : 1;
}

int vvcmp(T_var_value* one, T_var_value* two, int strict_type_match) {
    if (!one || !two)
        return one ? 1 : two ? -1 : 0;
    if (one->type != two->type) {
        // With strict_type_match different types give -1 in either order, which tells that they
        // differ but does not rank them. Otherwise a text sorts before any number, whatever it
        // contains: "9" comes before 1.
        if (strict_type_match || one->type == TVT_STR)
            return -1;
        if (two->type == TVT_STR)
            return 1;
        return number_cmp(one, two);
    }
    if (one->type == TVT_STR) {
        // Also covers two NULL texts, which count as equal. A single NULL sorts before any text,
        // even an empty one, and never reaches strcmp.
        if (one->str == two->str)
            return 0;
        if (!one->str || !two->str)
            return one->str ? 1 : -1;
        return sign_of(strcmp(one->str, two->str));
    }
    return number_cmp(one, two);
}
