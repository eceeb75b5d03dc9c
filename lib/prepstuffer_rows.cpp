/* prepstuffer_rows.cpp -- the bulk executor after the server refused a batch
 * for the content of one of its rows (a text the column cannot hold, a bad
 * date): the rows run again one by one, in one transaction (the caller's
 * when it has one), and each row the server refuses is logged once, with
 * its table, column and key values, and counted as written, so that it
 * neither holds back the others nor comes back every cycle. An insert array
 * refused so has stored nothing; an update or delete array may have stored
 * the rows before the refused one, which a second run writes the same. */
#include <errmsg.h>
#include <mysqld_error.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "db.h"

#define ROWKEYS_LEN 256 /* key values of a refused row in its log line */

/* Width of one row's value in a bound array (prepstuffer_bind.cpp). */
static size_t bound_width(enum enum_field_types t) {
    switch (t) {
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_DOUBLE:
        return 8;
    case MYSQL_TYPE_STRING:
        return sizeof(char*);
    case MYSQL_TYPE_TINY:
        return 1;
    default:
        return 4;
    }
}

/* The table a statement writes: the name after INSERT INTO, UPDATE or
 * DELETE FROM, into out; "?" when the text is of another form. */
static void statement_table(const char* query, char* out, size_t size) {
    static const char* const heads[] = {"INSERT INTO ", "UPDATE ", "DELETE FROM "};
    for (const char* h : heads) {
        size_t n = strlen(h);
        if (strncasecmp(query, h, n) != 0)
            continue;
        const char* p = query + n;
        size_t len = strcspn(p, " (`");
        snprintf(out, size, "%.*s", (int)len, p);
        return;
    }
    snprintf(out, size, "?");
}

/* The column the server names in its refusal ("for column 'c'" or "for
 * column `db`.`t`.`c`"), into out; "" when it names none. */
static void refused_column(const char* msg, char* out, size_t size) {
    out[0] = '\0';
    const char* p = strstr(msg, "for column ");
    if (!p)
        return;
    p += 11;
    if (*p == '\'') {
        p++;
        snprintf(out, size, "%.*s", (int)strcspn(p, "'"), p);
        return;
    }
    while (*p == '`') {
        size_t len = strcspn(p + 1, "`");
        snprintf(out, size, "%.*s", (int)len, p + 1);
        p += len + 2;
        if (*p != '.')
            return;
        p++;
    }
}

static int key_column(const char* name) {
    size_t n = name ? strlen(name) : 0;
    return n >= 2 && (strncmp(name, "id", 2) == 0 || strcmp(name + n - 2, "id") == 0);
}

/* The row's key values ("id_device=17"): its integer columns named as ids
 * and the where column, none secret. */
static void row_keys(const T_stuff_db_columndata* cols, unsigned short ncols,
                     const T_stuff_db_columndata* wheredata, const T_stuff_db_compiled_data* data,
                     unsigned int row, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (unsigned int k = 0; k < (unsigned)ncols + (wheredata ? 1 : 0); k++) {
        const T_stuff_db_columndata* c = k < ncols ? &cols[k] : wheredata;
        const T_stuff_db_compiled_data* d = &data[k];
        if ((k < ncols && !key_column(c->columnname)) || !c->columnname ||
            db_secret_column(c->columnname, strlen(c->columnname)) ||
            d->indicators[row] == STMT_INDICATOR_NULL || used >= size)
            continue;
        long long v;
        switch (d->type) {
        case MYSQL_TYPE_LONGLONG:
            v = ((const long long*)d->array)[row];
            break;
        case MYSQL_TYPE_LONG:
            v = ((const int*)d->array)[row];
            break;
        case MYSQL_TYPE_TINY:
            v = ((const signed char*)d->array)[row];
            break;
        default:
            continue;
        }
        int w = snprintf(out + used, size - used, "%s%s=%lld", used ? ", " : "", c->columnname, v);
        used += w > 0 ? (size_t)w : 0;
    }
}

void prepstuffer_refused_log(MYSQL_STMT* stmt, const char* query, unsigned int row,
                             unsigned int rows, const char* keys, const char* callpath) {
    char table[65], column[65];
    statement_table(query, table, sizeof table);
    const char* msg = mysql_stmt_error(stmt);
    refused_column(msg, column, sizeof column);
    /* The server's text quotes the value; a secret one, or one of a column
     * not named, stays out of the log. */
    int show = column[0] && !db_secret_column(column, strlen(column));
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                      "Row refused by the server for its content, not written and not retried: "
                      "table %s, column %s, row %u of %u (%s): Error(%d) [%s] %s%s%s. Taviklib "
                      "callstack: %s",
                      table, column[0] ? column : "?", row + 1, rows, keys,
                      (int)mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), show ? "\"" : "",
                      show ? msg : "value not shown", show ? "\"" : "", callpath);
}

static int run_text(MYSQL* conn, const char* text) {
    return mysql_real_query(conn, text, strlen(text)) == 0;
}

long prepstuffer_rows(MYSQL_STMT* stmt, MYSQL* conn, const MYSQL_BIND* binds,
                      const T_stuff_db_compiled_data* data, unsigned int nbinds,
                      unsigned int elements, const T_stuff_db_columndata* cols,
                      unsigned short ncols, const T_stuff_db_columndata* wheredata, int in_txn,
                      const char* query, const char* callpath, long* first_id, unsigned int* err) {
    *first_id = 0;
    *err = 0;
    if (elements == 1) {
        /* The batch was this row. */
        char keys[ROWKEYS_LEN];
        row_keys(cols, ncols, wheredata, data, 0, keys, sizeof keys);
        prepstuffer_refused_log(stmt, query, 0, 1, keys, callpath);
        mysql_stmt_reset(stmt);
        return 0;
    }
    quvlib_debug_area(0, QDA_DBQ, QDL_WARN | QDL_NOTHROTTLE,
                      "Batch of %u rows refused for the content of a row (Error(%d) [%s]), "
                      "running its rows one by one: %s. Taviklib callstack: %s",
                      elements, (int)mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), query,
                      callpath);
    mysql_stmt_reset(stmt);
    /* The connection reconnects by itself: a COMMIT that succeeds on
     * another session than the rows ran on stored none of them. */
    const unsigned long session = mysql_thread_id(conn);
    /* Outside a caller's transaction the rows go in one of their own: a
     * failure of another kind then leaves none of them stored, and the
     * caller writes the whole batch again as after any failure. */
    if (!in_txn && !run_text(conn, "START TRANSACTION")) {
        *err = mysql_errno(conn);
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to start the transaction of a row-by-row "
                          "run: Error(%d) \"%s\". Taviklib callstack: %s",
                          (int)*err, mysql_error(conn), callpath);
        return QRV_EDBQ;
    }
    MYSQL_BIND* one = (MYSQL_BIND*)quvlib_alloc(nbinds * sizeof(MYSQL_BIND), NULL);
    unsigned int array_size = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &array_size);
    long rv = 0;
    for (unsigned int i = 0; i < elements && rv == 0; i++) {
        for (unsigned int k = 0; k < nbinds; k++) {
            one[k] = binds[k];
            one[k].buffer = (char*)data[k].array + i * bound_width(data[k].type);
            one[k].u.indicator = data[k].indicators + i;
        }
        if (mysql_stmt_bind_param(stmt, one) == 0 && mysql_stmt_execute(stmt) == 0) {
            if (*first_id == 0)
                *first_id = (long)mysql_stmt_insert_id(stmt);
            continue;
        }
        unsigned int e = mysql_stmt_errno(stmt);
        if (prepstuffer_data_error(e, mysql_stmt_sqlstate(stmt))) {
            char keys[ROWKEYS_LEN];
            row_keys(cols, ncols, wheredata, data, i, keys, sizeof keys);
            prepstuffer_refused_log(stmt, query, i, elements, keys, callpath);
            mysql_stmt_reset(stmt);
            continue;
        }
        *err = e;
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to execute prepared SQL query row by row (row %u of %u): %s\t "
                          "Error(%d) [%s] \"%s\" on connection %p, Taviklib callstack: %s",
                          i + 1, elements, query, (int)e, mysql_stmt_sqlstate(stmt),
                          mysql_stmt_error(stmt), (void*)conn, callpath);
        mysql_stmt_reset(stmt);
        rv = QRV_EDBQ;
    }
    quvlib_free(one, NULL);
    if (in_txn)
        return rv;
    if (rv != 0) {
        run_text(conn, "ROLLBACK");
        return rv;
    }
    if (!run_text(conn, "COMMIT")) {
        /* As after a batch whose reply was lost, the rows may or may not be
         * stored; the caller counts the batch as failed. */
        *err = mysql_errno(conn);
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to commit a row-by-row run: Error(%d) "
                          "\"%s\". Taviklib callstack: %s",
                          (int)*err, mysql_error(conn), callpath);
        return QRV_EDBQ;
    }
    if (mysql_thread_id(conn) != session) {
        *err = CR_SERVER_GONE_ERROR; /* the rows' session was rolled back as it went */
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "The session of a row-by-row run was lost before its commit: none "
                          "of its rows is stored. Taviklib callstack: %s",
                          callpath);
        return QRV_EDBQ;
    }
    return 0;
}
