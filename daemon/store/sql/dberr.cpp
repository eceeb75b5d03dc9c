/* dberr.cpp -- database error reports and statement texts for the log, with
 * the values of secret columns kept out of it. */
#include "dberr.h"

#include <bsd/string.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "db.h"
#include "qrv.h"
#include "sqltext.h"

// Turns a failed MySQL call into one text for the log or the caller, masking string literals where
// a secret column is named. mysql_err takes the verdict once from the query and passes it as force
// to sql_log_copy, for the server's error and the statement alike. Without force, sql_log_copy
// asks sql_names_secret, which splits the text into words and tests each one.
int sql_secret_column(const char* name) {
    return name && db_secret_column(name, strlen(name));
}

static int word_char(char c) {
    return isalnum((unsigned char)c) || c == '_';
}

// Words inside string literals are tested as well, so data alone can make a statement count as
// secret.
int sql_names_secret(const char* sql) {
    if (!sql)
        return 0;
    for (const char* p = sql; *p;) {
        if (!word_char(*p)) {
            p++;
            continue;
        }
        const char* word = p;
        while (word_char(*p))
            p++;
        if (db_secret_column(word, (size_t)(p - word)))
            return 1;
    }
    return 0;
}

char* sql_log_copy(MYSQL* db, const char* sql, int force, const T_memcaller_source* caller) {
    if (!sql)
        return quvlib_strdup("", caller);
    if (!force && !sql_names_secret(sql))
        return quvlib_strdup(sql, caller);
    /* A literal takes at least 2 characters and becomes 5, the terminator 1 more. */
    size_t len = strlen(sql);
    // The constant 7 covers an unclosed quote: for a lone quote len / 2 is 0, and the mask with
    // its terminator needs 6 bytes.
    char* out = quvlib_alloc(len / 2 * 5 + 7, caller);
    int nbe = sql_no_backslash_escapes(db);
    size_t o = 0;
    const char* p = sql;
    while (*p) {
        if (*p != '\'' && *p != '"') {
            out[o++] = *p++;
            continue;
        }
        const char* end = sql_literal_end(p, nbe);
        memcpy(out + o, "'***'", 5);
        o += 5;
        // An unclosed literal runs to the end of the text, so the rest is dropped and not copied.
        if (!end)
            break;
        p = end;
    }
    out[o] = '\0';
    return out;
}

int mysql_err(T_memcaller_source* caller, MYSQL* db_conn, const char* query, char** retmsg) {
    if (!db_conn) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "No DB connection.");
        return QRV_EINVAL;
    }
    /* The server quotes the statement in its error text, so both are hidden alike. */
    int secret = sql_names_secret(query);
    // Even with secret 0 the error text gets its own test, so a column named only there still
    // hides its literals.
    char* error = sql_log_copy(db_conn, mysql_error(db_conn), secret, caller);
    char* shown = query ? sql_log_copy(db_conn, query, secret, caller) : nullptr;
    const char* fmt = "MySQL error: \"%s\" in connection %p. Query producing the error was: %s";
    const char* what = shown ? shown : "No query string provided.";
    int size = snprintf(nullptr, 0, fmt, error, (void*)db_conn, what) + 1;
    char* text = quvlib_alloc(size, caller);
    snprintf(text, size, fmt, error, (void*)db_conn, what);
    quvlib_free(error, caller);
    if (shown)
        quvlib_free(shown, caller);
    if (retmsg) {
        if (*retmsg)
            quvlib_free(*retmsg, caller);
        *retmsg = text;
    } else {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "%s", text);
        quvlib_free(text, caller);
    }
    return 0;
}
