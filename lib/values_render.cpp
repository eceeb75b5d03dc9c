/* values_render.cpp -- a typed value as text: SQL literals (escaped as the
 * server's own escaping does), configuration and web texts, log texts. */
#include <bsd/string.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "values.h"

/* The escape letter of a byte inside an SQL string literal, 0 when the byte
 * stands for itself. Same set as mysql_real_escape_string. */
static char sql_escape_letter(unsigned char c) {
    switch (c) {
    case '\0':
        return '0';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\\':
        return '\\';
    case '\'':
        return '\'';
    case '"':
        return '"';
    case 0x1A: /* Ctrl-Z: end of file on Windows clients */
        return 'Z';
    default:
        return 0;
    }
}

/* Writes a finished text into locbuf (cut, counted) or a new exact-size text. */
static char* emit(const char* text, int len, char* locbuf, int locbuf_len, int* res_len) {
    if (res_len)
        *res_len = len;
    if (!locbuf)
        return quvlib_strdup(text, nullptr);
    if (locbuf_len < 1) {
        smallbuf_ctr_inc(SMBF_GETSTRING);
        return nullptr;
    }
    if (strlcpy(locbuf, text, locbuf_len) >= (size_t)locbuf_len)
        smallbuf_ctr_inc(SMBF_GETSTRING);
    return locbuf;
}

/* Formats a number into locbuf (cut, counted) or a new exact-size text. */
static char* emit_printf(char* locbuf, int locbuf_len, int* res_len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
static char* emit_printf(char* locbuf, int locbuf_len, int* res_len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (res_len)
        *res_len = len;
    char* out = locbuf;
    int cap = locbuf_len;
    if (!locbuf) {
        cap = len + 1;
        out = quvlib_alloc(cap, nullptr);
    } else if (locbuf_len < 1) {
        smallbuf_ctr_inc(SMBF_GETSTRING);
        return nullptr;
    } else if (len >= locbuf_len) {
        smallbuf_ctr_inc(SMBF_GETSTRING);
    }
    va_start(ap, fmt);
    vsnprintf(out, cap, fmt, ap);
    va_end(ap);
    return out;
}

/* 'text' with every special byte escaped. Into locbuf the copy stops before
 * the first byte that no longer fits whole, two places kept for the closing
 * quote and the terminator, so a cut literal is still well-formed. */
static char* emit_sql_text(const char* text, char* locbuf, int locbuf_len, int* res_len) {
    size_t n = strlen(text);
    size_t full = n + 2;
    for (size_t i = 0; i < n; i++)
        if (sql_escape_letter((unsigned char)text[i]))
            full++;
    if (res_len)
        *res_len = (int)full;

    char* out;
    size_t cap;
    if (locbuf) {
        if (locbuf_len < 3) {
            smallbuf_ctr_inc(SMBF_GETSTRING);
            if (locbuf_len < 1)
                return nullptr;
            locbuf[0] = '\0';
            return locbuf;
        }
        out = locbuf;
        cap = locbuf_len;
    } else {
        cap = 2 * n + 3;
        out = quvlib_alloc(cap, nullptr);
    }

    size_t pos = 0;
    out[pos++] = '\'';
    size_t i = 0;
    for (; i < n; i++) {
        char esc = sql_escape_letter((unsigned char)text[i]);
        size_t need = esc ? 2 : 1;
        if (pos + need + 2 > cap)
            break;
        if (esc) {
            out[pos++] = '\\';
            out[pos++] = esc;
        } else {
            out[pos++] = text[i];
        }
    }
    if (i < n)
        smallbuf_ctr_inc(SMBF_GETSTRING);
    out[pos++] = '\'';
    out[pos] = '\0';
    return out;
}

char* var_value_getstring(T_var_value vv, int convert_numeric, int escape_real_string, char* locbuf,
                          int locbuf_len, int* res_len, int sql_nullstr,
                          T_stat_target stat_conversion_target) {
    switch (vv.type) {
    case TVT_NUM:
        if (!convert_numeric)
            return nullptr;
        if (vv.flags & VFLAG_STATVAL) {
            if (!((unsigned)vv.num & 0x80000000u))
                return emit("NULL", 4, locbuf, locbuf_len, res_len);
            double hundredths = ((unsigned)vv.num & 0x3FFFFFFFu) / 100.0;
            return emit_printf(locbuf, locbuf_len, res_len, "%.2f",
                               stat_value_convert(stat_conversion_target, hundredths, 1));
        }
        if (vv.num == 0 && (vv.flags & VFLAG_ZERO_IS_NULL))
            return emit("NULL", 4, locbuf, locbuf_len, res_len);
        return emit_printf(locbuf, locbuf_len, res_len, "%d", vv.num);
    case TVT_LONG:
    case TVT_ULONG: {
        if (!convert_numeric)
            return nullptr;
        if (vv.bnum == 0 && (vv.flags & VFLAG_ZERO_IS_NULL)) /* lnum and bnum share their bits */
            return emit("NULL", 4, locbuf, locbuf_len, res_len);
        char digits[24];
        if (vv.type == TVT_LONG)
            snprintf(digits, sizeof digits, "%ld", vv.lnum);
        else
            snprintf(digits, sizeof digits, "%lu", vv.bnum);
        if (vv.flags & VFLAG_UNIXTIME)
            return emit_printf(locbuf, locbuf_len, res_len, "FROM_UNIXTIME(%s)", digits);
        return emit(digits, (int)strlen(digits), locbuf, locbuf_len, res_len);
    }
    case TVT_FLO:
        if (!convert_numeric)
            return nullptr;
        if (sql_nullstr && !std::isfinite(vv.real)) /* SQL has no nan or inf */
            return emit("NULL", 4, locbuf, locbuf_len, res_len);
        return emit_printf(locbuf, locbuf_len, res_len, "%f", vv.real);
    case TVT_STR:
        if (!vv.str && sql_nullstr)
            return emit("NULL", 4, locbuf, locbuf_len, res_len);
        if (escape_real_string)
            return emit_sql_text(vv.str ? vv.str : "", locbuf, locbuf_len, res_len);
        return emit(vv.str ? vv.str : "", vv.str ? (int)strlen(vv.str) : 0, locbuf, locbuf_len,
                    res_len);
    case TVT_SBOOL:
        if (sql_nullstr)
            return emit(vv.num ? "1" : "0", 1, locbuf, locbuf_len, res_len);
        return emit(vv.num ? "nonempty" : "", vv.num ? 8 : 0, locbuf, locbuf_len, res_len);
    default:
        return nullptr;
    }
}
