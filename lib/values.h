/* values.h -- operations on typed values (T_var_value, tw_common.h): conversion,
 * rendering as SQL or plain text, comparison, storage widths, statistic
 * offsets, and the KEY=value line parser with its line trimmer. */
#pragma once

#include "mem.h"
#include "tw_common.h"

/* Statistic targets. */
enum T_stat_target : int {
    STAR_NONE = 0,
    STAR_VOLTAGE = 1,
    STAR_TEMP = 2, /* held in memory with +274 */
    STAR_MEMAVAIL = 3,
    STAR_RUNPROC = 4,
    STAR_ROOTAVAIL = 5,
    STAR_REBOOTS = 6,
    STAR_AVAIL = 7,
    STAR_INBYTES = 8,
    STAR_OUTBYTES = 9,
    STAR_SIGSTR = 10, /* held in memory with +300 */
    STAR_MAX = 11,
};

/* Options of parse_keyval; PF_STRICT_NUMBER is also read by convert_var_value. */
enum T_parse_flags : int {
    PF_NONE = 0,
    PF_LINE_POLISHED = 1,   /* the line is already trimmed */
    PF_LINE_READONLY = 2,   /* never write into the line */
    PF_KEY_DUPLICATE = 4,   /* always copy the key */
    PF_STR_DUPLICATE = 8,   /* always copy a text value */
    PF_FILLBYSTRINGS = 16,  /* an empty value is an empty text, not TVT_NONE */
    PF_SMALLBUFFFAIL = 32,  /* a key or text too long for its buffer fails (QRV_EFULL) */
    PF_STRBUFDYNAMIC = 64,  /* a text in the caller's string buffer is not VFLAG_STATIC */
    PF_ALLWAYSSTRING = 128, /* no number detection */
    PF_STRICT_NUMBER = 256, /* a text converted to a number must begin with a digit */
};

/* The shared empty text handed out instead of a NULL text; values pointing at
 * it carry VFLAG_STATIC | VFLAG_CONST. It lies in read-only memory. */
extern char* const glob_readonly_emptystr;

/* Width of the widest value payload in bytes. */
extern int vvcs;

/* Converts src into the type preset in dest (TVT_NONE: dest left alone).
 * allowed_flags & VFLAG_STATIC lets a text of the same type be borrowed;
 * maxstrsize > 0 puts a made text into a buffer of exactly that size (cut);
 * to_sql renders booleans "1"/"0". dest's previous text is not released.
 * 0; -1 for a NULL argument; -2 when PF_STRICT_NUMBER refuses the text. */
int convert_var_value(T_var_value* dest, const T_var_value* src, int parse_flags, int allowed_flags,
                      int maxstrsize, int to_sql);

/* Renders vv as text into locbuf (cut to locbuf_len, counted) or, without
 * locbuf, into a new text the caller frees. *res_len gets the length of the
 * complete rendering (>= locbuf_len means it was cut). NULL when nothing is
 * rendered. escape_real_string: a text becomes a quoted, escaped SQL literal;
 * sql_nullstr: a NULL text and a real that is not finite render NULL,
 * booleans "1"/"0". */
char* var_value_getstring(T_var_value vv, int convert_numeric, int escape_real_string, char* locbuf,
                          int locbuf_len, int* res_len, int sql_nullstr,
                          T_stat_target stat_conversion_target);

/* The text of a TVT_STR value without copying; "" for NULL vv or another type;
 * a NULL text gives NULL, or "" with null_never. */
const char* var_value_getconststring(const T_var_value* vv, int null_never);

/* Removes (to_db) or adds back the in-memory offset of a statistic target. */
double stat_value_convert(T_stat_target stat_target, double value_in, int to_db);

/* Storage width of a type in bytes; -1 for TVT_NONE and unknown types. */
int taviklib_tvt_sizeof(T_valtype type, int db_conversion);

/* <0, 0, >0 as one sorts before, equal to or after two. */
int vvcmp(T_var_value* one, T_var_value* two, int strict_type_match);

/* Type code of the web user interface: NUM 1, FLO 2, STR 3, SBOOL 4, else 0. */
int convert_valtype_to_web(T_valtype type);

/* Trims white space: trailing white space is overwritten in place, the result
 * points past the leading white space. NULL for NULL. */
char* polish_line(char* line);

/* Parses one KEY=value line (T_parse_flags). The key goes to keybuffer or
 * *key, the value to valbuffer or a new record in *val; texts live in the
 * line, stringbuffer or a new text, as the flags allow. 0; -1 for a missing
 * line, key target or value target; -2 for bad syntax (nothing written);
 * QRV_EFULL with PF_SMALLBUFFFAIL when a buffer is too small. */
int parse_keyval(T_memcaller_source* ms, char* line, char** key, char* keybuffer, int keybufsize,
                 T_var_value** val, T_var_value* valbuffer, char* stringbuffer, int stringbufsize,
                 int flags);
