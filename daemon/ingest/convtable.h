/* convtable.h -- the conversion table that binds data-file lines to device
 * keys and to the handlers that read (import) or write (export) them, and
 * the matcher that runs a received file's line store through it. */
#pragma once

#include <cstdint>

#include "datafile.h"
#include "linked_data.h"

/* How a row relates to a section or subsection. */
enum T_sect_relation : int {
    REL_NONE = 0,
    REL_PART = 1,  /* single lines */
    REL_WHOLE = 2, /* the whole section or subsection at once */
};

/* How matched items are processed; the table uses NONE and DIRECT only. */
enum T_usage : int {
    USAGE_NONE = 0,
    USAGE_DIRECT = 1,
    USAGE_KEY = 2,
    USAGE_VAL = 3,
    USAGE_VAL_AK = 4,
    USAGE_HANDLER = 5,
};

/* Every import and export handler, and every sub-handler of a section
 * handler. Import: *ddstr is the matcher's text (the line, or a header's
 * body with a line feed after each line), never freed by the handler;
 * changed values are appended to *data. Export: the handler stores a new
 * one-line command in *ddstr. 0 done, QRV_ENOTUNIQUE unchanged,
 * QRV_ENOTIMPLEMENTED skipped, QRV_EINAPPR wrong direction, else an error. */
typedef int T_convhandler_fn(T_devid devid, int cc_entry, char** ddstr,
                             const T_parsed_line* linestore, const char** linebuff, int linecount,
                             char** key, T_var_value* value, T_linked_data** data, int* data_elems,
                             int dcl_token, T_upd_source from);
typedef T_convhandler_fn* T_convhandler;

struct T_convconv {
    T_key_uids keyuid; /* KEY_MAX_MULTI: the handler serves many keys */
    long devt_support; /* T_devtype bits */
    T_sections sect;
    T_subsections subsect;
    T_sect_relation sect_rel;
    T_sect_relation subsect_rel;
    T_usage usage;
    T_convhandler handler; /* NULL: the line's text is the key's value */
    union {                /* reserved: 0 in every row */
        uint16_t keystr_idx;
        T_key_uids counterpart;
    };
};

#define CC_TBL_ROWS 23
extern const T_convconv cc_tbl[CC_TBL_ROWS];

/* Index of the first row that fits: by key (export) when keyuid is given,
 * else by a line-store item's section, subsection, kind and, for a KEY=value
 * item, its key charuid (not compared with data_from_db). A NULL filter is
 * not checked. QRV_ENOTEXIST when none fits; QRV_EINVAL without keyuid,
 * charuid and match_section. */
int find_convconv_idx(const T_key_uids* keyuid, const char* charuid, const T_data_content* data_ct,
                      const T_devtype* devtype, const T_sections* match_section,
                      const T_subsections* match_subsection, int data_from_db);

/* Runs the line store of one push through the table for device devidx of
 * family devtype and hands what the handlers collected to the value store
 * once. The caller holds the device's update lock. 0. */
int match_device_data(const char** linebuff, T_parsed_line* linestore, int stored_lines, int devidx,
                      T_devtype devtype, int dcl_token);
