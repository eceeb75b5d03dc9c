/* keyval.cpp -- the KEY=value line parser of configuration files, data-file
 * lines and request parameters, and the line trimmer. */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qrv.h"
#include "values.h"

char* polish_line(char* line) {
    if (!line)
        return nullptr;
    while (isspace((unsigned char)*line))
        line++;
    size_t n = strlen(line);
    while (n > 0 && isspace((unsigned char)line[n - 1]))
        line[--n] = '\0';
    return line;
}

/* An optional '-', digits, optionally '.' and more digits, then only blanks.
 * *has_dot tells a real from an integer. */
static int looks_numeric(const char* v, size_t len, int* has_dot) {
    size_t i = 0;
    *has_dot = 0;
    if (i < len && v[i] == '-')
        i++;
    size_t digits = i;
    while (i < len && isdigit((unsigned char)v[i]))
        i++;
    if (i == digits)
        return 0;
    if (i < len && v[i] == '.') {
        *has_dot = 1;
        i++;
        while (i < len && isdigit((unsigned char)v[i]))
            i++;
    }
    while (i < len && isspace((unsigned char)v[i]))
        i++;
    return i == len;
}

/* Types a numeric text. 0 when it is out of 64-bit (or double) range: such a
 * value stays a text rather than being clamped to a wrong number. */
static int read_number(const char* v, int has_dot, T_var_value* out) {
    errno = 0;
    if (has_dot) {
        double d = strtod(v, nullptr);
        if (errno == ERANGE && (d > 1.0 || d < -1.0))
            return 0;
        out->type = TVT_FLO;
        out->real = d;
        return 1;
    }
    long l = strtol(v, nullptr, 10);
    if (errno == ERANGE && l == LONG_MIN)
        return 0;
    if (l == LONG_MAX) {
        errno = 0;
        unsigned long u = strtoul(v, nullptr, 10);
        if (errno == ERANGE)
            return 0;
        out->type = TVT_ULONG;
        out->bnum = u;
    } else if (l > 2147483646L || l < -2147483647L) {
        out->type = TVT_LONG;
        out->lnum = l;
    } else {
        out->type = TVT_NUM;
        out->num = (int)l;
    }
    return 1;
}

/* Where a parsed key or text goes. */
enum T_kv_place {
    KVP_BUFFER, /* the caller's buffer */
    KVP_CUT,    /* the caller's buffer, cut to fit */
    KVP_INLINE, /* terminated in place in the caller's line */
    KVP_COPY,   /* a new text */
};

/* Plans the home of a key or text of len bytes. The fallback without a buffer
 * is in-line when allowed, else a copy. QRV_EFULL for a buffer too small under
 * PF_SMALLBUFFFAIL. */
static int place_of(size_t len, char* buf, int bufsize, int cut_allowed, int inline_ok, int flags) {
    if (buf && bufsize > 0 && len < (size_t)bufsize)
        return KVP_BUFFER;
    if (buf) {
        if (flags & PF_SMALLBUFFFAIL)
            return QRV_EFULL;
        if (cut_allowed) {
            if (bufsize < 1)
                return QRV_EINVAL;
            return KVP_CUT;
        }
    }
    return inline_ok ? KVP_INLINE : KVP_COPY;
}

static char* copy_text(T_memcaller_source* ms, const char* s, size_t len) {
    char* t = quvlib_alloc(len + 1, ms);
    memcpy(t, s, len);
    return t;
}

int parse_keyval(T_memcaller_source* ms, char* line, char** key, char* keybuffer, int keybufsize,
                 T_var_value** val, T_var_value* valbuffer, char* stringbuffer, int stringbufsize,
                 int flags) {
    if (!line || (!key && !keybuffer) || (!val && !valbuffer))
        return QRV_EINVAL;

    /* A line that trimming would change is parsed as its trimmed copy: nothing
     * may then point into the caller's line. The copy is only virtual here,
     * the parse stops at the trimmed end. */
    size_t end = strlen(line);
    int is_copy = 0;
    if (!(flags & PF_LINE_POLISHED)) {
        size_t e = end;
        while (e > 0 && isspace((unsigned char)line[e - 1]))
            e--;
        is_copy = e != end;
        end = e;
    }
    const int readonly = flags & PF_LINE_READONLY;
    const int in_line = !is_copy && !readonly;

    size_t p = 0;
    while (p < end && isspace((unsigned char)line[p]))
        p++;
    const size_t key_at = p;
    while (p < end && (isalnum((unsigned char)line[p]) || line[p] == '_'))
        p++;
    const size_t key_len = p - key_at;
    if (key_len == 0 || p >= end || line[p] != '=')
        return QRV_EPARSE;

    const char* v = line + p + 1;
    size_t vlen = end - (p + 1);

    T_var_value parsed{};
    int has_dot = 0;
    int is_text = (flags & PF_ALLWAYSSTRING) || vlen == 0 || !looks_numeric(v, vlen, &has_dot) ||
                  !read_number(v, has_dot, &parsed);
    int quoted = 0;
    if (is_text && vlen >= 2 && (v[0] == '"' || v[0] == '\'') && v[vlen - 1] == v[0]) {
        quoted = 1;
        v++;
        vlen -= 2;
    }
    const int empty = is_text && vlen == 0;
    const int fill_empty = empty && (flags & PF_FILLBYSTRINGS);

    /* Decide every destination before anything is written. */
    int kplace = place_of(key_len, keybuffer, keybufsize, !key,
                          in_line && !(flags & PF_KEY_DUPLICATE), flags);
    if (kplace < 0)
        return kplace;
    int splace = KVP_COPY;
    if (is_text && (!empty || fill_empty)) {
        int sinline = !is_copy && !(flags & PF_STR_DUPLICATE) && (!quoted || !readonly);
        splace = place_of(vlen, stringbuffer, stringbufsize, 0, sinline, flags);
        if (splace < 0)
            return splace;
    }

    char* key_text;
    switch (kplace) {
    case KVP_BUFFER:
    case KVP_CUT: {
        size_t n = key_len < (size_t)keybufsize ? key_len : (size_t)keybufsize - 1;
        memcpy(keybuffer, line + key_at, n);
        keybuffer[n] = '\0';
        key_text = keybuffer;
        break;
    }
    case KVP_INLINE:
        line[key_at + key_len] = '\0'; /* the '=' */
        key_text = line + key_at;
        break;
    default:
        key_text = copy_text(ms, line + key_at, key_len);
    }
    if (key)
        *key = key_text;

    if (is_text) {
        if (empty && !fill_empty) {
            parsed.type = TVT_NONE;
        } else {
            parsed.type = TVT_STR;
            switch (splace) {
            case KVP_BUFFER:
                memcpy(stringbuffer, v, vlen);
                stringbuffer[vlen] = '\0';
                parsed.str = stringbuffer;
                parsed.flags = (flags & PF_STRBUFDYNAMIC) ? 0 : VFLAG_STATIC;
                break;
            case KVP_INLINE:
                if (empty) {
                    parsed.str = glob_readonly_emptystr;
                    parsed.flags = VFLAG_STATIC | VFLAG_CONST;
                    break;
                }
                if (quoted)
                    const_cast<char*>(v)[vlen] = '\0'; /* the closing quote */
                parsed.str = const_cast<char*>(v);
                parsed.flags = VFLAG_STATIC | (readonly ? VFLAG_CONST : 0);
                break;
            default:
                parsed.str = copy_text(ms, v, vlen);
            }
        }
    }

    T_var_value* rec = valbuffer ? valbuffer : (T_var_value*)quvlib_alloc(sizeof *rec, ms);
    *rec = parsed;
    if (val)
        *val = rec;
    return 0;
}
