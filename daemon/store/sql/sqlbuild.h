/* sqlbuild.h -- SQL text built from linked-data vectors: SELECT, INSERT and
 * UPDATE with optional WHERE and ORDER BY, and the lists they are made of.
 * Texts are escaped with the connection's own escaping; a text written
 * unescaped must hold nothing but literals (sqltext.h), else nothing is
 * built. Results are new texts the caller frees with quvlib_free. */
#pragma once

#include <mysql.h>

#include "linked_data.h"
#include "sqltables.h"

enum T_sqlcmd : int {
    SC_SELECT = 0,
    SC_INSERT = 1,          /* one row per value: VALUES (x), (y) */
    SC_INSERT_PREPVALS = 2, /* values are finished row texts: VALUES (..), (..) */
    SC_INSERT_ONEVALS = 3,  /* one row: VALUES (x, y) */
    SC_UPDATE = 4,
};

enum T_sql_relation : int {
    SQLREL_EQ = 0,
    SQLREL_LT = 1,
    SQLREL_GT = 2,
    SQLREL_LE = 3,
    SQLREL_GE = 4,
    SQLREL_LIKE = 5,
    SQLREL_IN = 6,
    SQLREL_MAX = 7, /* no text */
};

extern const char* const sqlrel_str[SQLREL_MAX];

/* List layouts; a, b are column expressions, x, y value texts. */
enum T_dbformat : int {
    QCF_LIST_COLS = 0,         /* (a, b) */
    QCF_LIST_COLS_NOPAR = 1,   /* a, b */
    QCF_LIST_VALS = 2,         /* (x, y) */
    QCF_LIST_VALS_NOPAR = 3,   /* x, y */
    QCF_LIST_VALS_EACHPAR = 4, /* (x), (y) */
    QCF_KEYVALS = 5,           /* a = x, b = y */
};

/* One list of the items in order. escape_real_strings quotes and escapes
 * texts (needs db); fromdb admits items flagged VFLAG_FROMDB_ONLY; src names
 * the columns (get_keyd_dbattr); stat_conversion_target renders statistic
 * values. NULL for no items, an unknown format, a column item without a
 * column or with an altname that is not a plain name, or a text that cannot
 * be written. */
char* prep_sqllist(MYSQL* db, T_dbformat format, const T_linked_data* coldata, int coldata_elems,
                   int escape_real_strings, int fromdb, T_upd_source src,
                   T_stat_target stat_conversion_target);

/* One statement on table. autowhere non-zero adds id_device=autowhere as the
 * first condition, listed conditions or not; where_rels (NULL: all "=") has
 * one entry per listed condition; valdata replaces coldata as the values of
 * an INSERT; orderby is one item or NULL; ondupkey adds ON DUPLICATE KEY
 * UPDATE of every column. A statement with listed conditions ends with ";".
 * Column names given as altname must be plain names (sql_identifier). NULL
 * when any part cannot be built, a condition included, and for an UPDATE
 * whose where vector holds no condition and no autowhere: a statement is
 * never widened. */
char* buildsql(MYSQL* db, T_sqlcmd cmd, T_sqltable table, const T_linked_data* coldata,
               int coldata_elems, int escape_real_strings, int autowhere,
               const T_linked_data* wheredata, int wheredata_elems,
               const T_sql_relation* where_rels, int escape_where_strings,
               const T_linked_data* valdata, int valdata_elems, int escape_valdata_real_strings,
               const T_linked_data* orderby, int ondupkey);
