/* sqlbuild.cpp -- statements and lists built from linked-data vectors.
 * Invariant: a text value reaches the statement either escaped by the
 * connection (mysql_real_escape_string) or, when the caller asks for it
 * unescaped, only after sql_literals_only has accepted it. */
#include "sqlbuild.h"

#include <cstdio>
#include <cstring>

#include "dberr.h"
#include "sqltext.h"
#include "timing.h"

// Each item is rendered into stack buffers of SQLELEM_BUF bytes and copied at once into a growing
// T_sqlbuf, so nothing in a finished list points at caller data. buildsql makes the column and
// value lists first, as separate texts, then copies them into the statement's own buffer, adding
// conditions, duplicate-key part and order in that sequence. A failure at any step discards the
// whole buffer, so callers get a complete statement or NULL.
#define SQLLIST_START 8192 /* first size of a list or statement buffer */
#define SQLELEM_BUF 4096   /* stack buffer of one element; longer ones go to the heap */
#define SQLBUILD_STAMPS 10

// Indexed by T_sql_relation, so the order must match the enum. add_condition takes the first five
// texts from here and replaces LIKE and IN with forms that carry their own spaces.
const char* const sqlrel_str[SQLREL_MAX] = {
    "=",    /* SQLREL_EQ */
    "<",    /* SQLREL_LT */
    ">",    /* SQLREL_GT */
    "<=",   /* SQLREL_LE */
    ">=",   /* SQLREL_GE */
    "LIKE", /* SQLREL_LIKE */
    "IN",   /* SQLREL_IN: the operand is a parenthesised list */
};

/* A growing text; grows by doubling, text is always terminated. */
struct T_sqlbuf {
    char* text;
    // Length without the terminator, while cap counts it; sb_add therefore keeps len + 1 <= cap.
    size_t len;
    size_t cap;
};

static void sb_init(T_sqlbuf* sb) {
    sb->cap = SQLLIST_START;
    sb->len = 0;
    sb->text = quvlib_alloc(sb->cap, nullptr);
}

// Appends n bytes and restores the terminator. s must not point into sb->text, because growing may
// move that block before the copy.
static void sb_add(T_sqlbuf* sb, const char* s, size_t n) {
    if (sb->len + n + 1 > sb->cap) {
        size_t cap = sb->cap;
        // Doubles until text, addition and terminator fit: with len 8000 and cap 8192, adding 500
        // bytes needs 8501, so cap becomes 16384. The loop covers additions larger than one
        // doubling.
        while (sb->len + n + 1 > cap)
            cap *= 2;
        sb->text = (char*)quvlib_realloc(sb->text, sb->cap, cap, nullptr, 0);
        sb->cap = cap;
    }
    memcpy(sb->text + sb->len, s, n);
    sb->len += n;
    sb->text[sb->len] = '\0';
}

static void sb_adds(T_sqlbuf* sb, const char* s) {
    sb_add(sb, s, strlen(s));
}

/* One rendered element: text lies in the caller's buffer, in heap (owned) or
 * in the value itself. */
struct T_sqlelem {
    const char* text;
    char* heap;
};

// Frees the element's heap block, if it has one, and clears the pointer so that a second call does
// not free it again. The text may lie in that block, so it must be copied out before this call.
static void elem_free(T_sqlelem* e) {
    quvlib_free(e->heap, nullptr);
    e->heap = nullptr;
}

/* The SQL text of a value: numbers in decimal, NULL, FROM_UNIXTIME(n), and
 * texts escaped by the connection or, unescaped, checked to be literals. */
static int render_value(MYSQL* db, const T_var_value* v, int escape, T_stat_target star, char* buf,
                        T_sqlelem* out) {
    out->heap = nullptr;
    // Only texts go through escaping or the literal check. The other types are formatted into buf,
    // so they never own heap memory, and star affects only them.
    if (v->type != TVT_STR) {
        int len = 0;
        out->text = var_value_getstring(*v, 1, 0, buf, SQLELEM_BUF, &len, 1, star);
        if (!out->text)
            out->text = "NULL"; /* TVT_NONE: no value */
        return 0;
    }
    if (!v->str) {
        out->text = "NULL";
        return 0;
    }
    // The unescaped text is used in place, without a copy, once it has passed the check. It is
    // written without added quotes, so the value must already carry its own, as in a prepared row
    // or an IN list.
    if (!escape) {
        if (!sql_literals_only(db, v->str)) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Refusing unescaped SQL text that is not a list of literals: %.64s",
                              v->str);
            return QRV_EINVDATA;
        }
        out->text = v->str;
        return 0;
    }
    // Escaping depends on the character set of the connection, so there is no fallback without
    // one.
    if (!db) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Cannot escape a text for SQL without a DB connection.");
        return QRV_EINVAL;
    }
    size_t n = strlen(v->str);
    // Worst case: every byte doubles, plus two quotes and the terminator. A text of 2046 bytes
    // needs 4095 and stays in buf; one of 2047 needs 4097 and goes to the heap.
    size_t need = 2 * n + 3;
    char* dst = buf;
    if (need > SQLELEM_BUF)
        dst = out->heap = quvlib_alloc(need, nullptr);
    dst[0] = '\'';
    // Escaping starts after the opening quote and returns the escaped length without terminator.
    // For it's the result is it\'s with k = 5, so the closing quote lands at index 6 and the
    // terminator at 7, replacing the one the library wrote.
    unsigned long k = mysql_real_escape_string(db, dst + 1, v->str, n);
    if (k == (unsigned long)-1) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Escaping a text for SQL failed.");
        elem_free(out);
        return QRV_EFAIL;
    }
    dst[1 + k] = '\'';
    dst[2 + k] = '\0';
    out->text = dst;
    return 0;
}

/* The column expression of an item, in buf. */
static int render_column(const T_linked_data* ld, T_upd_source src, char* buf, int pos,
                         const char* fn, const char** out) {
    if (ld->key == KEY_NONE && !ld->altname) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR,
                          "%s: called with argument no.%d with no key and no altname.", fn, pos);
        return QRV_EINVAL;
    }
    // The key is checked before get_keyd_dbattr sees it. KEY_NONE itself passes, since the test
    // above has made sure that an altname comes with it.
    if (ld->key < KEY_NONE || ld->key >= KEY_MAX_MULTI) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "%s: argument no.%d has an invalid key %d.", fn,
                          pos, (int)ld->key);
        return QRV_EINVAL;
    }
    // The column is written into the statement without quoting, so an altname has to be a plain
    // name. An empty altname skips this test and is left to the lookup; an empty result is refused
    // below.
    if (ld->altname && *ld->altname && !sql_identifier(ld->altname)) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "%s: refusing argument no.%d, its column is not a name: %.64s", fn, pos,
                          ld->altname);
        return QRV_EINVDATA;
    }
    int dealloc = 0, len = 0;
    // col may point into buf, so the caller's buffer has to live until the column has been copied.
    // A length of SQLELEM_BUF or more is refused instead of using a column that may be cut short.
    const char* col = get_keyd_dbattr(*ld, &dealloc, src, buf, SQLELEM_BUF, &len);
    if (!col || !*col || len >= SQLELEM_BUF) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "%s: argument no.%d names no usable column.", fn,
                          pos);
        return QRV_EINVAL;
    }
    *out = col;
    return 0;
}

/* 1 when some written item stands for a secret column. */
static int list_has_secret(const T_linked_data* data, int elems, int fromdb, T_upd_source src) {
    for (int i = 0; i < elems; i++) {
        // Skips the same items sqllist leaves out, so a column that is not written does not mark
        // the statement as secret.
        if ((data[i].value.flags & VFLAG_FROMDB_ONLY) && !fromdb)
            continue;
        if (data[i].key < KEY_NONE || data[i].key >= KEY_MAX_MULTI)
            continue;
        char buf[256];
        int dealloc = 0, len = 0;
        const char* col = get_keyd_dbattr(data[i], &dealloc, src, buf, sizeof(buf), &len);
        if (col && sql_secret_column(col))
            return 1;
    }
    return 0;
}

/* prep_sqllist with the secret verdict of the statement the list goes into:
 * a value list names no columns, so only its statement can tell. */
static char* sqllist(MYSQL* db, T_dbformat format, const T_linked_data* coldata, int coldata_elems,
                     int escape_real_strings, int fromdb, T_upd_source src,
                     T_stat_target stat_conversion_target, int secret) {
    if (!coldata || coldata_elems <= 0)
        return nullptr;
    if (format < QCF_LIST_COLS || format > QCF_KEYVALS) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "%s: unknown list format %d.", "prep_sqllist",
                          (int)format);
        return nullptr;
    }
    // The format is split into three independent choices. QCF_KEYVALS is the one layout with both
    // columns and values; the two column layouts render no values, so their items' values are not
    // looked at.
    int parens = format == QCF_LIST_COLS || format == QCF_LIST_VALS;
    int columns = format == QCF_LIST_COLS || format == QCF_LIST_COLS_NOPAR || format == QCF_KEYVALS;
    int values = !(format == QCF_LIST_COLS || format == QCF_LIST_COLS_NOPAR);

    T_sqlbuf sb;
    sb_init(&sb);
    int written = 0;
    for (int i = 0; i < coldata_elems; i++) {
        const T_linked_data* ld = &coldata[i];
        if ((ld->value.flags & VFLAG_FROMDB_ONLY) && !fromdb)
            continue;
        char colbuf[SQLELEM_BUF];
        char valbuf[SQLELEM_BUF];
        const char* col = nullptr;
        // Starts out empty because column-only formats never fill it, yet the code below still
        // tests val.text and calls elem_free.
        T_sqlelem val = {nullptr, nullptr};
        if (columns && render_column(ld, src, colbuf, i + 1, "prep_sqllist", &col) < 0)
            goto fail;
        if (values && render_value(db, &ld->value, escape_real_strings, stat_conversion_target,
                                   valbuf, &val) < 0)
            goto fail;
        // The separator follows the count of written items, not i. If item 0 is database-only and
        // skipped, item 1 still opens the list with "(" instead of a comma.
        sb_adds(&sb, written ? ", " : parens ? "(" : "");
        if (col)
            sb_adds(&sb, col);
        if (format == QCF_KEYVALS)
            sb_adds(&sb, " = ");
        // Each value gets its own parentheses and thus becomes its own row: values 1 and 2 give
        // (1), (2).
        if (format == QCF_LIST_VALS_EACHPAR)
            sb_adds(&sb, "(");
        if (val.text)
            sb_adds(&sb, val.text);
        if (format == QCF_LIST_VALS_EACHPAR)
            sb_adds(&sb, ")");
        elem_free(&val);
        written++;
    }
    if (!written) /* every item was database-only: no sound list */
        goto fail;
    if (parens)
        sb_adds(&sb, ")");

    // The secret verdict and the masked copy are worked out only when the debug line will be
    // written. A verdict passed in by the caller is kept; otherwise the items' own columns decide,
    // and a list without values needs none.
    if (checkdebug(QDA_DBQ, QDL_DEBUG, 0)) {
        if (values && !secret)
            secret = list_has_secret(coldata, coldata_elems, fromdb, src);
        char* shown = sql_log_copy(db, sb.text, secret, nullptr);
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG,
                          "%s: list with format %d from %d elements built: %s", "prep_sqllist",
                          (int)format, coldata_elems, shown);
        quvlib_free(shown, nullptr);
    }
    return sb.text;
fail:
    quvlib_free(sb.text, nullptr);
    return nullptr;
}

// Passes no verdict, so for lists with values sqllist judges secrecy from the items themselves.
char* prep_sqllist(MYSQL* db, T_dbformat format, const T_linked_data* coldata, int coldata_elems,
                   int escape_real_strings, int fromdb, T_upd_source src,
                   T_stat_target stat_conversion_target) {
    return sqllist(db, format, coldata, coldata_elems, escape_real_strings, fromdb, src,
                   stat_conversion_target, 0);
}

/* "a = VALUES(a), b = VALUES(b)" over the written columns. */
static char* dupkey_list(const T_linked_data* coldata, int elems) {
    T_sqlbuf sb;
    sb_init(&sb);
    int written = 0;
    for (int i = 0; i < elems; i++) {
        // Skips the same items as the INSERT column list, which also uses US_AUTO, so both name
        // the same columns. buildsql calls this only after that list was built, which means at
        // least one column is written here. VALUES(a) in MySQL stands for the value the row would
        // have inserted.
        if (coldata[i].value.flags & VFLAG_FROMDB_ONLY)
            continue;
        char colbuf[SQLELEM_BUF];
        const char* col;
        if (render_column(&coldata[i], US_AUTO, colbuf, i + 1, "buildsql", &col) < 0) {
            quvlib_free(sb.text, nullptr);
            return nullptr;
        }
        if (written++)
            sb_adds(&sb, ", ");
        sb_adds(&sb, col);
        sb_adds(&sb, " = VALUES(");
        sb_adds(&sb, col);
        sb_adds(&sb, ")");
    }
    return sb.text;
}

/* Appends one condition; fails rather than leave it out, since a statement
 * without it would reach rows it must not. */
static int add_condition(MYSQL* db, T_sqlbuf* sb, const T_linked_data* w, int listed,
                         const T_sql_relation* rel, int escape, int first) {
    const char* col;
    // listed is 0 for the automatic device condition: the column is fixed and w supplies only the
    // value, so its key is not read. For listed conditions a valid key takes its column from
    // G_keydata and ignores altname; altname counts only with KEY_NONE.
    if (!listed) {
        col = "id_device";
    } else if (w->key == KEY_NONE) {
        col = w->altname;
        if (col && *col && !sql_identifier(col)) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Refusing WHERE condition whose column is not a name: %.64s", col);
            return QRV_EINVDATA;
        }
    } else if (w->key > KEY_NONE && w->key < KEY_MAX_MULTI) {
        col = G_keydata[w->key].dbattr;
    } else {
        col = nullptr;
    }
    if (!col || !*col) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "WHERE condition without a column when building SQL query.");
        return QRV_EINVAL;
    }
    T_sql_relation r = rel ? *rel : SQLREL_EQ;
    // Guards the lookup in sqlrel_str, which has no entry for SQLREL_MAX or beyond. A NULL rel has
    // already become SQLREL_EQ.
    if (r < SQLREL_EQ || r >= SQLREL_MAX) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Invalid relation %d when building SQL query.",
                          (int)r);
        return QRV_EINVAL;
    }
    const char* reltext = sqlrel_str[r];
    const T_var_value* v = &w->value;
    // SQL comparisons with NULL do not match through "=", so a flagged zero uses IS for equality
    // and IS NOT for the other relations. This applies only when a relation was passed.
    if (rel && v->type == TVT_NUM && (v->flags & VFLAG_ZERO_IS_NULL) && v->num == 0)
        reltext = r == SQLREL_EQ ? " IS " : " IS NOT ";
    else if (r == SQLREL_LIKE || r == SQLREL_IN)
        reltext = r == SQLREL_LIKE ? " LIKE " : " IN ";

    char valbuf[SQLELEM_BUF];
    T_sqlelem val = {nullptr, nullptr};
    switch (v->type) {
    case TVT_NUM:
    case TVT_LONG:
    case TVT_SBOOL:
    case TVT_FLO:
    case TVT_ULONG:
        // The result needs no check and val no elem_free, because render_value neither fails nor
        // allocates for these types. The column and relation are joined without spaces, as in
        // id_device=7.
        render_value(db, v, 0, STAR_NONE, valbuf, &val);
        sb_adds(sb, first ? " WHERE " : " AND ");
        sb_adds(sb, col);
        sb_adds(sb, reltext);
        sb_adds(sb, val.text);
        return 0;
    case TVT_STR:
        // The value is rendered before anything is appended, so a refused text leaves the buffer
        // unchanged.
        if (render_value(db, v, escape, STAR_NONE, valbuf, &val) < 0)
            return QRV_EINVDATA;
        sb_adds(sb, first ? " WHERE " : " AND ");
        sb_adds(sb, col);
        // The symbols carry no spaces while the IS, LIKE and IN forms bring their own. Testing
        // both ends gives name = 'x' and name LIKE 'x%' with single spaces.
        if (*reltext != ' ')
            sb_adds(sb, " ");
        sb_adds(sb, reltext);
        if (reltext[strlen(reltext) - 1] != ' ')
            sb_adds(sb, " ");
        sb_adds(sb, val.text);
        elem_free(&val);
        return 0;
    case TVT_NONE:
        quvlib_debug_area(0, QDA_DBQ, QDL_WARN,
                          "Empty value type when building SQL query. Skipping.");
        return QRV_EDATATYPE;
    default:
        quvlib_debug_area(0, QDA_DBQ, QDL_WARN, "Unhandled value type %d in a WHERE condition.",
                          (int)v->type);
        return QRV_EDATATYPE;
    }
}

/* " ORDER BY " and the item's column, or its own text when it names none. */
static int add_orderby(MYSQL* db, T_sqlbuf* sb, const T_linked_data* ob) {
    // A given altname decides alone: if it is empty, the item counts as unnamed even when its key
    // has a column, and its value is used. Without an altname the key must have a non-empty
    // column.
    int named = ob->altname ? *ob->altname != '\0'
                            : ob->key > KEY_NONE && ob->key < KEY_MAX_MULTI &&
                                  G_keydata[ob->key].dbattr && *G_keydata[ob->key].dbattr;
    char buf[SQLELEM_BUF];
    const char* text;
    T_sqlelem val = {nullptr, nullptr};
    if (named) {
        if (render_column(ob, US_AUTO, buf, 1, "buildsql", &text) < 0)
            return QRV_EINVAL;
    } else if (ob->value.type == TVT_STR) {
        // The text goes into the statement as it stands, so it has to pass as a column list first.
        if (!sql_order_list(ob->value.str)) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Refusing ORDER BY text that is not a column list: %.64s",
                              ob->value.str ? ob->value.str : "NULL");
            return QRV_EINVDATA;
        }
        text = ob->value.str;
    } else if (ob->value.type == TVT_NUM || ob->value.type == TVT_LONG ||
               ob->value.type == TVT_ULONG) {
        // A number is written as it is, and MySQL reads an integer there as a position in the
        // select list: 2 sorts by the second selected column.
        render_value(db, &ob->value, 0, STAR_NONE, buf, &val);
        text = val.text;
    } else {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "ORDER BY item without column or usable value.");
        return QRV_EDATATYPE;
    }
    sb_adds(sb, " ORDER BY ");
    sb_adds(sb, text);
    return 0;
}

/* The statement and its timing, when the build was slow or DB debugging is on. */
static void log_build(MYSQL* db, const T_timevec* tv, const char* sql) {
    long long total = timevec_total(tv);
    // Times are in microseconds. Builds up to 10000 are logged only with DB debugging on; slower
    // ones are always passed on, with a level that rises with the time: 250000 gives QDL_NOTE,
    // 1500000 gives QDL_WARN.
    if (total <= 10000 && !checkdebug(QDA_DBQ, QDL_DEBUG, 0))
        return;
    unsigned short level = total > 1000000  ? QDL_WARN
                           : total > 100000 ? QDL_NOTE
                           : total > 10000  ? QDL_INFO
                                            : QDL_DEBUG;
    char vec[TIMEVEC_TEXT_SIZE(SQLBUILD_STAMPS)];
    char* shown = sql_log_copy(db, sql, 0, nullptr);
    quvlib_debug_area(0, QDA_DBQ, level, "Built SQL [up to 1024 chars]: %.1023s", shown);
    quvlib_debug_area(0, QDA_DBQ, level, "SQL build took: %lld usec, Tvector: %s", total,
                      timevec_render(tv, vec, sizeof(vec)));
    quvlib_free(shown, nullptr);
}

char* buildsql(MYSQL* db, T_sqlcmd cmd, T_sqltable table, const T_linked_data* coldata,
               int coldata_elems, int escape_real_strings, int autowhere,
               const T_linked_data* wheredata, int wheredata_elems,
               const T_sql_relation* where_rels, int escape_where_strings,
               const T_linked_data* valdata, int valdata_elems, int escape_valdata_real_strings,
               const T_linked_data* orderby, int ondupkey) {
    // Both checks return directly, before the buffer exists and before tname is set, since the
    // code at done uses both. The first one also keeps the index into G_dbtbl in range and refuses
    // DT_NONE, whose name is empty.
    if (table <= DT_NONE || table >= DT_COUNT) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "%s: invalid table %d.", "buildsql", (int)table);
        return nullptr;
    }
    if (cmd < SC_SELECT || cmd > SC_UPDATE)
        return nullptr;
    const char* tname = G_dbtbl[table];

    T_timevec tv;
    timevec_init(&tv, SQLBUILD_STAMPS);
    timevec_stamp(&tv, "");

    T_sqlbuf sb;
    sb_init(&sb);
    // NULL from the start, because done frees all three whichever of them were built.
    char* list = nullptr;
    char* vals = nullptr;
    char* dupl = nullptr;
    char* result = nullptr;

    if (cmd == SC_SELECT) {
        // A read admits items flagged VFLAG_FROMDB_ONLY (fromdb 1); the UPDATE and INSERT lists
        // below pass 0 and leave them out.
        if (!(list = prep_sqllist(db, QCF_LIST_COLS_NOPAR, coldata, coldata_elems,
                                  escape_real_strings, 1, US_USER, STAR_NONE)))
            goto done;
        sb_adds(&sb, "SELECT ");
        sb_adds(&sb, list);
        sb_adds(&sb, " FROM ");
        sb_adds(&sb, tname);
        timevec_stamp(&tv, "sct");
    } else if (cmd == SC_UPDATE) {
        if (!(list = prep_sqllist(db, QCF_KEYVALS, coldata, coldata_elems, escape_real_strings, 0,
                                  US_AUTO, STAR_NONE)))
            goto done;
        sb_adds(&sb, "UPDATE ");
        sb_adds(&sb, tname);
        sb_adds(&sb, " SET ");
        sb_adds(&sb, list);
        timevec_stamp(&tv, "upda");
    } else {
        // The layout decides how many rows the values make. SC_INSERT turns 1 and 2 into two rows,
        // (1), (2); SC_INSERT_ONEVALS makes one row, (1, 2); SC_INSERT_PREPVALS only joins texts
        // that already have their parentheses.
        T_dbformat layout = cmd == SC_INSERT            ? QCF_LIST_VALS_EACHPAR
                            : cmd == SC_INSERT_PREPVALS ? QCF_LIST_VALS_NOPAR
                                                        : QCF_LIST_VALS;
        if (!(list = prep_sqllist(db, QCF_LIST_COLS_NOPAR, coldata, coldata_elems, 0, 0, US_AUTO,
                                  STAR_NONE)))
            goto done;
        timevec_stamp(&tv, "cols");
        // Taken from coldata because the values may come from valdata, whose items need not name
        // the columns they go into. Without this the debug line for the value list could not tell
        // that it holds a secret.
        int secret = list_has_secret(coldata, coldata_elems, 0, US_AUTO);
        if (valdata)
            vals = sqllist(db, layout, valdata, valdata_elems, escape_valdata_real_strings, 0,
                           US_AUTO, STAR_NONE, secret);
        else
            vals = sqllist(db, layout, coldata, coldata_elems, escape_real_strings, 0, US_AUTO,
                           STAR_NONE, secret);
        // An empty valdata also ends here, since sqllist returns NULL for no items; it does not
        // fall back to the values in coldata.
        if (!vals)
            goto done;
        timevec_stamp(&tv, "vals");
        sb_adds(&sb, "INSERT INTO ");
        sb_adds(&sb, tname);
        sb_adds(&sb, " (");
        sb_adds(&sb, list);
        sb_adds(&sb, ") VALUES ");
        sb_adds(&sb, vals);
        timevec_stamp(&tv, "ins");
        if (ondupkey) {
            // Built here but appended only after the conditions, so that a failure shows before
            // more text is added.
            if (!(dupl = dupkey_list(coldata, coldata_elems)))
                goto done;
            timevec_stamp(&tv, "odpr");
        }
    }

    /* An update whose where vector came out empty would change every row; a
     * select with it reads every row, as a read of a whole table asks. */
    if (cmd == SC_UPDATE && wheredata && wheredata_elems <= 0 && !autowhere) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "%s: refusing statement on %s, its where vector holds no condition.",
                          "buildsql", tname);
        goto done;
    }
    {
        /* The device condition comes first and is never dropped, whatever is listed. */
        int listed = wheredata ? wheredata_elems : 0;
        int first = 1;
        if (autowhere) {
            T_linked_data autoitem = {};
            autoitem.value.type = TVT_NUM;
            autoitem.value.num = autowhere;
            // Listed 0 and no relation give the fixed form: autowhere 7 adds WHERE id_device=7.
            // Clearing first afterwards makes the listed conditions continue with AND.
            if (add_condition(db, &sb, &autoitem, 0, nullptr, escape_where_strings, first) < 0)
                goto done;
            first = 0;
            timevec_stamp(&tv, "wher");
        }
        for (int i = 0; i < listed; i++) {
            // where_rels is indexed by the listed conditions alone; the device condition has no
            // entry and does not shift it.
            const T_sql_relation* rel = where_rels ? &where_rels[i] : nullptr;
            if (add_condition(db, &sb, &wheredata[i], 1, rel, escape_where_strings, first) < 0)
                goto done;
            first = 0;
            timevec_stamp(&tv, "wher");
        }
    }
    if (dupl) {
        sb_adds(&sb, " ON DUPLICATE KEY UPDATE ");
        sb_adds(&sb, dupl);
        timevec_stamp(&tv, "odk");
    }
    if (orderby) {
        if (add_orderby(db, &sb, orderby) < 0)
            goto done;
        timevec_stamp(&tv, "ordr");
    }
    /* After ORDER BY too, so that the statement stays one statement. */
    if (wheredata && wheredata_elems > 0)
        sb_adds(&sb, ";");
    timevec_stamp(&tv, "");
    log_build(db, &tv, sb.text);
    // Set only after the last step that can fail, so a non-NULL result tells done that the buffer
    // now belongs to the caller.
    result = sb.text;

// Both outcomes pass through here. The partial lists were copied into the statement and are freed
// either way; the statement's buffer is freed only on failure.
done:
    if (!result) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "%s: unable to build statement %d for table %s.",
                          "buildsql", (int)cmd, tname);
        quvlib_free(sb.text, nullptr);
    }
    quvlib_free(list, nullptr);
    quvlib_free(vals, nullptr);
    quvlib_free(dupl, nullptr);
    return result;
}
