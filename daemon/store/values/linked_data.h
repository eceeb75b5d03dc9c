/* linked_data.h -- linked-data vectors: the one way device values, or database
 * columns with values, travel between the parsers, the value store, database
 * reads and the SQL builder. A vector is a plain array with a separate count;
 * item order is the column order. The thread that builds a vector owns it and
 * the texts of its TVT_STR values, except texts flagged VFLAG_STATIC. */
#pragma once

#include "keytable.h"

struct T_linked_data {
    T_key_uids key;      /* KEY_NONE for a plain column named by altname */
    int select_desire;   /* non-zero: the key's desired value (G_deskeys) */
    const char* altname; /* not owned: replaces the key's column */
    T_var_value value;
};

/* Index of the first item with key; QRV_EEMPTY for a NULL vector or count 0,
 * QRV_ENOMATCH when no item has it. */
int ld_lockeyidx(const T_linked_data* data, int elems, T_key_uids key);

/* The item's value of key, by the lookup's error on failure, and QRV_EINVAL
 * without an out pointer. The T_var_value copy is shallow (a text is shared).
 * The number variants give QRV_EDATATYPE for a text, QRV_EFAIL for types that
 * do not convert. The text variant frees and clears *out first, then gives a
 * new copy made under source ("nonempty"/"" for a TVT_SBOOL, QRV_EDATATYPE
 * for other non-texts). */
int ld_getkeyval(const T_linked_data* data, int elems, T_key_uids key, T_var_value* out);
int ld_getkeyval(const T_linked_data* data, int elems, T_key_uids key, int* out);
int ld_getkeyval(const T_linked_data* data, int elems, T_key_uids key, double* out);
int ld_getkeyval(const T_memcaller_source* source, const T_linked_data* data, int elems,
                 T_key_uids key, char** out);

/* The item's name for logs: altname, else the key's name. */
const char* get_keyd_name(T_linked_data ld, T_upd_source upsrc);

/* The item's column expression for SQL: altname, the key's column or the
 * desired column, wrapped as UNIX_TIMESTAMP(column) for time stamps read from
 * the database. NULL only without dealloc. With buff the expression is cut to
 * bufsize, *res_size gets its full length and a cut is counted (SMBF_KEYD);
 * without buff a new text is made, *res_size gets its size with the NUL and
 * *dealloc is 1: the caller frees it. */
char* get_keyd_dbattr(T_linked_data ld, int* dealloc, T_upd_source upsrc, char* buff, int bufsize,
                      int* res_size);

/* Debug lines for each item, when the generic area admits QDL_DEBUG. */
void dump_ldv(const T_linked_data* ldv, int elems);

/* Frees a vector made by buildvalues with its owned texts; NULL is fine. */
void ld_free(const T_memcaller_source* caller, T_linked_data* ldv, int elems);

/* A new vector of keylist_elems - skipcount items: template item j (from
 * skipcount on) with row column j parsed by the item's type (NULL column: 0 or
 * a NULL text). Texts are copies owned by the vector. Unparsable numbers are
 * logged and kept as far as they parsed. NULL for an item of unknown type
 * (nothing left allocated) and when there are no items. checkvalues is not
 * used. */
T_linked_data* buildvalues(const T_memcaller_source* caller, char** row,
                           const T_linked_data* keylist, int keylist_elems, int skipcount,
                           int checkvalues);
