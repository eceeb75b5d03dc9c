/* db_template.cpp -- the SQL templates of the bulk statements and their
 * expansion: named macros replaced by table names, column lists and
 * placeholders. Values never enter the text; they are all bound. */
#include <cstdio>
#include <cstring>

#include "db.h"
#include "mem.h"

/* Two blanks between a word and a macro: one stays, one goes with the macro. */
const char* const sql_prep_insert_simple =
    "INSERT INTO  TABLENAME_HERE   COLUMNNAMES_HERE  VALUES  VALUES_HERE ";
const char* const sql_prep_insert_ondupkey =
    "INSERT INTO  TABLENAME_HERE   COLUMNNAMES_HERE  VALUES  VALUES_HERE  ON DUPLICATE KEY "
    "UPDATE  DUPCOLUMNS_HERE ";
const char* const sql_prep_delete_where_in =
    "DELETE FROM  TABLENAME_HERE  WHERE  COLUMNNAMES_HERE  IN (  VALUES_HERE  )";
const char* const sql_prep_update_flat_where_in =
    "UPDATE  TABLENAME_HERE  SET  FLATCOLUMN_TARGET_HERE  =  FLATVALUE_HERE  WHERE  "
    "FLATCOLUMN_CONDITION_HERE  IN  VALUES_HERE ";
const char* const sql_prep_update_simple =
    "UPDATE  TABLENAME_HERE  SET  COLVAL_TUPLES_HERE  WHERE  WHERE_TUPLE_HERE ";

/* The macros, blanks included. */
#define M_TABLENAME " TABLENAME_HERE "
#define M_COLUMNNAMES " COLUMNNAMES_HERE "
#define M_VALUES " VALUES_HERE "
#define M_DUPCOLUMNS " DUPCOLUMNS_HERE "
#define M_COLVAL " COLVAL_TUPLES_HERE "
#define M_WHERE " WHERE_TUPLE_HERE "
#define M_FLATTARGET " FLATCOLUMN_TARGET_HERE "
#define M_FLATCOND " FLATCOLUMN_CONDITION_HERE "
#define M_FLATVALUE " FLATVALUE_HERE "

/* Every macro: none may survive an expansion. */
static const char* const all_macros[] = {
    M_TABLENAME,   /* next table of the call */
    M_COLUMNNAMES, /* (a,b) */
    M_VALUES,      /* (?,?) or the flat IN list */
    M_DUPCOLUMNS,  /* a=VALUES(a),b=VALUES(b) */
    M_COLVAL,      /* a=?,b=FROM_UNIXTIME(?) */
    M_WHERE,       /* " w=? " */
    M_FLATTARGET,  /* column 0, flat mode */
    M_FLATCOND,    /* column 1, flat mode */
    M_FLATVALUE,   /* the flat value's placeholder */
};

char* string_replace(const char* original, const char* pattern, const char* replacement, int single,
                     int dup_if_not_found) {
    if (!original || !pattern || !replacement || !*pattern)
        return NULL;
    size_t plen = strlen(pattern), rlen = strlen(replacement);
    size_t hits = 0;
    for (const char* p = strstr(original, pattern); p; p = strstr(p + plen, pattern)) {
        hits++;
        if (single)
            break;
    }
    if (hits == 0)
        return dup_if_not_found ? quvlib_strdup(original, NULL) : NULL;
    size_t olen = strlen(original);
    char* out = quvlib_alloc(olen - hits * plen + hits * rlen + 1, NULL);
    char* w = out;
    const char* r = original;
    for (size_t i = 0; i < hits; i++) {
        const char* p = strstr(r, pattern);
        memcpy(w, r, (size_t)(p - r));
        w += p - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        r = p + plen;
    }
    strcpy(w, r);
    return out;
}

/* Replaces the first macro in *text (owned) by repl; *text stays when absent. */
static void replace_first(char** text, const char* macro, const char* repl) {
    char* n = string_replace(*text, macro, repl, 1, 0);
    if (n) {
        quvlib_free(*text, NULL);
        *text = n;
    }
}

/* Joins one piece per column: prefix, name, middle, name again (when twice),
 * suffix, separated by ",". */
static char* join_columns(unsigned short n, const T_stuff_db_columndata* cols, const char* mid,
                          int twice, const char* suffix) {
    size_t len = 1;
    for (unsigned short i = 0; i < n; i++)
        len += strlen(cols[i].columnname) * (twice ? 2 : 1) + strlen(mid) + strlen(suffix) + 1;
    char* out = quvlib_alloc(len, NULL);
    char* w = out;
    for (unsigned short i = 0; i < n; i++) {
        if (i)
            *w++ = ',';
        w += sprintf(w, "%s%s%s%s", cols[i].columnname, mid, twice ? cols[i].columnname : "",
                     suffix);
    }
    return out;
}

/* "(" + items + ")": one placeholder per column, or n plain ones when cols is NULL. */
static char* placeholder_list(unsigned short n, const T_stuff_db_columndata* cols) {
    char* out = quvlib_alloc((size_t)n * 17 + 3, NULL);
    char* w = out;
    *w++ = '(';
    for (unsigned short i = 0; i < n; i++) {
        if (i)
            *w++ = ',';
        w += sprintf(w, "%s", cols && (cols[i].flags & PSF_UNIXTIME) ? "FROM_UNIXTIME(?)" : "?");
    }
    strcpy(w, ")");
    return out;
}

/* a=?,b=FROM_UNIXTIME(?): Unix-time columns are converted as in VALUES lists. */
static char* colval_list(unsigned short n, const T_stuff_db_columndata* cols) {
    size_t len = 1;
    for (unsigned short i = 0; i < n; i++)
        len += strlen(cols[i].columnname) + 19;
    char* out = quvlib_alloc(len, NULL);
    char* w = out;
    for (unsigned short i = 0; i < n; i++)
        w += sprintf(w, "%s%s=%s", i ? "," : "", cols[i].columnname,
                     (cols[i].flags & PSF_UNIXTIME) ? "FROM_UNIXTIME(?)" : "?");
    return out;
}

static int has(const char* sql, const char* macro) {
    return strstr(sql, macro) != NULL;
}

char* expand_sql_macros(void* memin_stack_top, const char* caller_name, const char* caller_line,
                        const char* sql, unsigned short tables, const int* tableids,
                        const char** tablenames, unsigned short data_columns,
                        const T_stuff_db_columndata* columndata, unsigned short flat_mode,
                        unsigned short elements, const T_stuff_db_columndata* where_tuple) {
    (void)caller_name;
    (void)caller_line;
    taviklib_stackcheck(memin_stack_top, QDL_WARN, __func__, __LINE__, 1);
    if (!sql || tables == 0 || !tableids || !tablenames || data_columns == 0 || !columndata)
        return NULL;
    for (unsigned short i = 0; i < data_columns; i++)
        if (!columndata[i].columnname)
            return NULL;
    if (where_tuple && !where_tuple->columnname)
        return NULL;
    if (!flat_mode && !has(sql, M_COLUMNNAMES) && !has(sql, M_COLVAL))
        return NULL;
    if (has(sql, M_COLVAL) && !has(sql, M_WHERE))
        return NULL;
    if (!has(sql, M_COLVAL) && !has(sql, M_VALUES))
        return NULL;
    if (flat_mode) {
        if (!has(sql, M_FLATTARGET) || !has(sql, M_FLATCOND) || !has(sql, M_FLATVALUE) ||
            !has(sql, M_VALUES) || data_columns != 2 || elements == 0)
            return NULL;
        T_valtype t = columndata[0].valtype;
        if (t != TVT_NUM && t != TVT_LONG && t != TVT_FLO)
            return NULL;
    }

    char* text = quvlib_strdup(sql, NULL);
    for (unsigned short k = 0; k < tables && has(text, M_TABLENAME); k++) {
        const char* name = tableids[k] >= 0 ? tablenames[tableids[k]] : NULL;
        if (!name || !*name) {
            quvlib_free(text, NULL);
            return NULL;
        }
        replace_first(&text, M_TABLENAME, name);
    }
    if (flat_mode) {
        char* n = string_replace(text, M_FLATTARGET, columndata[0].columnname, 0, 1);
        quvlib_free(text, NULL);
        text = string_replace(n, M_FLATCOND, columndata[1].columnname, 0, 1);
        quvlib_free(n, NULL);
        /* The value is bound like every other: one text serves all values. */
        n = string_replace(text, M_FLATVALUE, "?", 0, 1);
        quvlib_free(text, NULL);
        text = n;
    } else {
        char* cols = join_columns(data_columns, columndata, "", 0, "");
        char* list = quvlib_alloc(strlen(cols) + 3, NULL);
        sprintf(list, "(%s)", cols);
        replace_first(&text, M_COLUMNNAMES, list);
        quvlib_free(list, NULL);
        quvlib_free(cols, NULL);
    }
    if (has(text, M_DUPCOLUMNS)) {
        char* dup = join_columns(data_columns, columndata, "=VALUES(", 1, ")");
        replace_first(&text, M_DUPCOLUMNS, dup);
        quvlib_free(dup, NULL);
    }
    if (has(text, M_WHERE) && where_tuple) {
        char* w = quvlib_alloc(strlen(where_tuple->columnname) + 6, NULL);
        sprintf(w, " %s=? ", where_tuple->columnname);
        replace_first(&text, M_WHERE, w);
        quvlib_free(w, NULL);
    }
    if (has(text, M_VALUES)) {
        char* ph = flat_mode ? placeholder_list(elements, NULL)
                             : placeholder_list(data_columns, columndata);
        replace_first(&text, M_VALUES, ph);
        quvlib_free(ph, NULL);
    } else if (has(text, M_COLVAL)) {
        char* cv = colval_list(data_columns, columndata);
        replace_first(&text, M_COLVAL, cv);
        quvlib_free(cv, NULL);
    }
    /* A macro left over (a missing where column, more tables than given, a
     * repeated macro) would only be refused by the server. */
    for (const char* m : all_macros) {
        if (has(text, m)) {
            quvlib_free(text, NULL);
            return NULL;
        }
    }
    taviklib_stackcheck(memin_stack_top, QDL_WARN, __func__, __LINE__, 1);
    return text;
}
