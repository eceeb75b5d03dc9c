/* prepstuffer_outcome.cpp -- what a failed execution of the bulk executor
 * leaves known: whether the server can have run the batch, whether running it
 * again is harmless, and whether the connection is inside a caller's
 * transaction, where nothing may run again. */
#include <errmsg.h>
#include <mysqld_error.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "db.h"

/* Failures after which the server has not run the statement, or has rolled it back. */
static const unsigned int not_run_errors[] = {
    CR_SERVER_GONE_ERROR,    /* the command could not be sent */
    CR_COMMANDS_OUT_OF_SYNC, /* refused by the client: a statement of an earlier session */
    CR_NO_PREPARE_STMT,      /* statement reset by the client when it reconnected */
    CR_STMT_CLOSED,          /* statement invalidated by a reconnection */
    ER_UNKNOWN_STMT_HANDLER, /* the server does not know the statement: a new session */
    ER_CONNECTION_KILLED,    /* killed; the unfinished statement was rolled back */
    ER_SERVER_SHUTDOWN,      /* the server going down rolled it back */
};

/* Failures that leave open whether the server ran, and committed, the statement. */
static const unsigned int unknown_errors[] = {
    CR_SERVER_LOST,          /* the reply was lost */
    CR_SERVER_LOST_EXTENDED, /* the same, with more detail */
};

/* Templates that write the same rows when run twice: they set values, never add. */
static const char* const* const idempotent_templates[] = {
    &sql_prep_insert_ondupkey,      /* a second run updates the rows to the same values */
    &sql_prep_update_simple,        /* c=? */
    &sql_prep_update_flat_where_in, /* one value on listed rows */
    &sql_prep_delete_where_in,      /* nothing left to delete */
};

T_ps_outcome prepstuffer_outcome(unsigned int err) {
    for (unsigned int e : not_run_errors)
        if (e == err)
            return PSO_NOT_RUN;
    for (unsigned int e : unknown_errors)
        if (e == err)
            return PSO_UNKNOWN;
    return PSO_FAILED;
}

/* Refusals of a row's content, outside SQLSTATE class 22 in some servers. */
static const unsigned int data_errors[] = {
    ER_TRUNCATED_WRONG_VALUE_FOR_FIELD, /* 1366: a text the column's character set cannot hold */
    ER_DATA_TOO_LONG,                   /* 1406 */
    ER_WARN_DATA_OUT_OF_RANGE,          /* 1264 */
    WARN_DATA_TRUNCATED,                /* 1265: a value outside an ENUM or SET, in strict mode */
    ER_TRUNCATED_WRONG_VALUE,           /* 1292: a bad date or number text */
};

int prepstuffer_data_error(unsigned int err, const char* sqlstate) {
    for (unsigned int e : data_errors)
        if (e == err)
            return 1;
    return sqlstate && strncmp(sqlstate, "22", 2) == 0;
}

int prepstuffer_stale_statement(unsigned int err) {
    return err == CR_NO_PREPARE_STMT || err == CR_STMT_CLOSED || err == ER_UNKNOWN_STMT_HANDLER;
}

int prepstuffer_in_transaction(MYSQL* conn) {
    unsigned int status = SERVER_STATUS_AUTOCOMMIT;
    mariadb_get_infov(conn, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return !(status & SERVER_STATUS_AUTOCOMMIT) || (status & SERVER_STATUS_IN_TRANS);
}

int prepstuffer_idempotent(const char* sql, unsigned short expanded_already) {
    if (expanded_already)
        return 0; /* a finished text may add to what it finds */
    for (const char* const* t : idempotent_templates)
        if (strcmp(sql, *t) == 0)
            return 1;
    return 0;
}

static const char* skip_blanks(const char* p) {
    while (*p == ' ')
        p++;
    return p;
}

static size_t ident_len(const char* p) {
    size_t n = 0;
    while (isalnum((unsigned char)p[n]) || p[n] == '_')
        n++;
    return n;
}

/* "INSERT INTO t (a, b) VALUES ..." without an update part: t and "a,b";
 * 0 when the text is not of that form or does not fit. */
static int plain_insert(const char* text, char* table, size_t tsize, char* cols, size_t csize) {
    if (strncasecmp(text, "INSERT INTO ", 12) != 0 || strcasestr(text, "ON DUPLICATE"))
        return 0;
    const char* p = skip_blanks(text + 12);
    size_t n = ident_len(p);
    if (n == 0 || n >= tsize)
        return 0;
    snprintf(table, tsize, "%.*s", (int)n, p);
    p = skip_blanks(p + n);
    if (*p++ != '(')
        return 0;
    size_t used = 0;
    for (;;) {
        p = skip_blanks(p);
        n = ident_len(p);
        if (n == 0 || used + n + 2 > csize)
            return 0;
        used += (size_t)snprintf(cols + used, csize - used, "%s%.*s", used ? "," : "", (int)n, p);
        p = skip_blanks(p + n);
        if (*p == ')')
            break;
        if (*p++ != ',')
            return 0;
    }
    return strncasecmp(skip_blanks(p + 1), "VALUES", 6) == 0;
}

int prepstuffer_insert_keyed(MYSQL* conn, const char* text) {
    char table[65], cols[2048], query[4096];
    if (!plain_insert(text, table, sizeof table, cols, sizeof cols))
        return 0;
    /* A unique index all of whose columns the insert sets, none of them
     * nullable or generated: a stored row refuses its copy. Both names are
     * identifiers, checked above. */
    snprintf(query, sizeof query,
             "SELECT COUNT(*) FROM (SELECT 1 FROM information_schema.STATISTICS s "
             "JOIN information_schema.COLUMNS c ON c.TABLE_SCHEMA = s.TABLE_SCHEMA "
             "AND c.TABLE_NAME = s.TABLE_NAME AND c.COLUMN_NAME = s.COLUMN_NAME "
             "WHERE s.TABLE_SCHEMA = DATABASE() AND s.TABLE_NAME = '%s' AND s.NON_UNIQUE = 0 "
             "GROUP BY s.INDEX_NAME HAVING MIN(c.IS_NULLABLE = 'NO' AND c.EXTRA NOT LIKE "
             "'%%auto_increment%%' AND FIND_IN_SET(s.COLUMN_NAME, '%s') > 0) = 1) k",
             table, cols);
    if (mysql_real_query(conn, query, strlen(query)) != 0) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Unable to read the unique keys of %s: \"%s\"",
                          table, mysql_error(conn));
        return 0;
    }
    MYSQL_RES* res = mysql_store_result(conn);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : NULL;
    int keyed = row && row[0] && atoi(row[0]) > 0;
    if (res)
        mysql_free_result(res);
    return keyed;
}
