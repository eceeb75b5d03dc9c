/* sqltext.cpp -- string literal boundaries and the checks on texts that go
 * into SQL unescaped. */
#include "sqltext.h"

#include <strings.h>

#include <cctype>
#include <cstring>

// Scans SQL text character by character to decide whether it may go into a statement unescaped.
// The checks accept a small grammar and refuse everything else, so a construct nobody thought of
// is refused too. The scanners take a position and return the one just after the item they
// recognise, or NULL, which the checks turn into 0. Where a string literal ends depends on the
// connection's escaping mode, read from its server status once per checked text.
int sql_no_backslash_escapes(MYSQL* db) {
    unsigned int status = 0;
    if (!db || mariadb_get_infov(db, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0)
        return 0;
    return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) ? 1 : 0;
}

const char* sql_literal_end(const char* p, int no_backslash_escapes) {
    char quote = *p++;
    for (;;) {
        if (*p == '\0')
            return nullptr;
        // In backslash mode the escaped character is skipped together with its backslash, so in
        // 'a\'b' the middle quote does not end the literal. When backslashes are literal it does,
        // and the result points at the b.
        if (*p == '\\' && !no_backslash_escapes) {
            // Stepping two characters from a final backslash would jump over the terminating NUL.
            if (p[1] == '\0')
                return nullptr;
            p += 2;
            continue;
        }
        if (*p == quote) {
            if (p[1] == quote) { /* doubled quote: one quote inside */
                p += 2;
                continue;
            }
            return p + 1;
        }
        p++;
    }
}

static int ident_start(char c) {
    return isalpha((unsigned char)c) || c == '_';
}

static int ident_char(char c) {
    return isalnum((unsigned char)c) || c == '_';
}

/* The end of name or name.name, NULL when p does not begin one. */
static const char* ident_end(const char* p) {
    for (int part = 0; part < 2; part++) {
        if (!ident_start(*p))
            return nullptr;
        while (ident_char(*p))
            p++;
        // At most one dot is taken: for a.b.c the scan stops at the second dot, and both callers
        // refuse what is left.
        if (*p != '.' || part == 1)
            break;
        p++;
    }
    return p;
}

int sql_identifier(const char* name) {
    const char* end = name ? ident_end(name) : nullptr;
    return end && *end == '\0';
}

/* A decimal number with optional sign, fraction and exponent; NULL when p
 * does not begin one. */
static const char* number_end(const char* p) {
    if (*p == '-' || *p == '+')
        p++;
    int digits = 0;
    while (isdigit((unsigned char)*p)) {
        p++;
        digits++;
    }
    if (*p == '.') {
        p++;
        while (isdigit((unsigned char)*p)) {
            p++;
            digits++;
        }
    }
    // "5." and ".5" pass with one digit each, a lone sign or point has none. This also stops "--",
    // which could open a comment.
    if (!digits)
        return nullptr;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '-' || *q == '+')
            q++;
        if (!isdigit((unsigned char)*q))
            return nullptr;
        while (isdigit((unsigned char)*q))
            q++;
        p = q;
    }
    /* "1abc" is not a number followed by a word. */
    return ident_char(*p) ? nullptr : p;
}

int sql_literals_only(MYSQL* db, const char* text) {
    if (!text)
        return 0;
    int nbe = sql_no_backslash_escapes(db);
    int depth = 0;
    const char* p = text;
    while (*p) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            p++;
        } else if (c == '(') {
            depth++;
            p++;
        } else if (c == ')') {
            // Tested at every step, because ")(" would be back at zero by the end.
            if (--depth < 0)
                return 0;
            p++;
        } else if (c == '\'') {
            /* Without a connection the escaping mode, and so the end, is unknown.
             * A double quote is not taken: under ANSI_QUOTES it names a column. */
            if (!db || !(p = sql_literal_end(p, nbe)))
                return 0;
        } else if (isdigit((unsigned char)c) || c == '-' || c == '+' || c == '.') {
            if (!(p = number_end(p)))
                return 0;
        } else if (ident_start(c)) {
            const char* w = p;
            while (ident_char(*p))
                p++;
            size_t n = (size_t)(p - w);
            if (n == 4 && strncasecmp(w, "NULL", 4) == 0)
                continue;
            // The parenthesis must follow the name directly. It is left unread here, so the next
            // round counts it in depth.
            if (n == 13 && strncasecmp(w, "FROM_UNIXTIME", 13) == 0 && *p == '(')
                continue;
            return 0;
        } else {
            return 0;
        }
    }
    return depth == 0;
}

int sql_order_list(const char* text) {
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ')
        p++;
    // A position stands alone: "2" passes, "2 DESC" and "1, 2" do not.
    if (isdigit((unsigned char)*p)) {
        while (isdigit((unsigned char)*p))
            p++;
        while (*p == ' ')
            p++;
        return *p == '\0';
    }
    for (;;) {
        if (!(p = ident_end(p)))
            return 0;
        while (*p == ' ')
            p++;
        // Testing the character after the word keeps "a ascii" from being read as ASC plus a rest.
        if (strncasecmp(p, "ASC", 3) == 0 && !ident_char(p[3]))
            p += 3;
        else if (strncasecmp(p, "DESC", 4) == 0 && !ident_char(p[4]))
            p += 4;
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return 1;
        if (*p != ',')
            return 0;
        // Another name must follow the comma, so "a," ends in 0 at the next ident_end.
        p++;
        while (*p == ' ')
            p++;
    }
}
