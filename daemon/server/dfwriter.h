/* dfwriter.h -- the data file sent back to a device: entries added to a
 * line store under their section and subsection, headers made as needed,
 * then rendered with every header counting the lines under it. */
#pragma once

#include "ingest/convtable.h"

/* How ls_add_content fills an item; the writer uses PROCESS_DIRUSE_KEY. */
enum T_process : int {
    PROCESS_NONE = 0,
    PROCESS_DIRUSE_KEY = 1,     /* a TDC_TEXT item holding value_key */
    PROCESS_DIRUSE_LINESTR = 2, /* the same */
};

/* Adds the TVT_STR text value (one or more lines; the store takes it over)
 * under sect and, unless subsect_rel is REL_NONE, subsect. A section-level
 * entry goes before the section's first subsection. 0; QRV_EINVAL for a
 * missing store, linebuff or count or a section outside 1..6; QRV_EINVDATA,
 * nothing added, for a text holding a CR or a start marker, which the agent
 * would read as a header; or the failing item function's code. */
int linestore_add_entry(T_parsed_line** linestore, char*** linebuff, int* linecount,
                        T_sections sect, T_subsections subsect, T_sect_relation sect_rel,
                        T_sect_relation subsect_rel, const T_var_value* value);
/* Inserts a section header (sect not SECT_NONE) or a subsection header at
 * position (-1: the end). 0; QRV_EINVAL; QRV_EINVDATA without its name. */
int ls_add_header(T_parsed_line** linestore, int* linecount, int position, T_sections sect,
                  T_subsections subsect);
/* Inserts a content item at position (-1: the end, else 1..count), taking
 * the section and subsection of the item before it. 0; QRV_EINVAL;
 * QRV_EINVDATA (the item stays as TDC_UNKNOWN) when value_key is no text. */
int ls_add_content(T_parsed_line** linestore, int* linecount, int position,
                   const T_var_value* value_key, const T_var_value* value_val, T_process usage);
/* Opens a gap of count zeroed items at position (0..count-1). 0; QRV_EINVAL. */
int ls_move(T_parsed_line** linestore, int* linecount, int position, int count);
/* Renders the store into *linebuff (NULL on entry): header lines without a
 * line feed, text lines each ending in one; the caller frees every line and
 * the array. The number of lines; QRV_EINVAL; QRV_EEMPTY for no items. */
int linestore_expand(T_parsed_line* linestore, char*** linebuff, int linecount);
/* A new header line "%s %s%s%d %s" for a header item; NULL for anything else. */
char* expand_sec_subsec_header(T_parsed_line* linestore_item, int lines);
/* Splits string into a new array of new lines, each ending in a line feed.
 * The number of lines (0 and a NULL array for NULL or ""); QRV_EINVAL
 * without stringarray. */
int stringarray_nl(const char* string, char*** stringarray);
