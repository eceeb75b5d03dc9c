/* dfwriter.cpp -- filling the line store of a data file to be sent: each
 * entry goes under its section and subsection, headers inserted where they
 * are missing. The header counts are left to the renderer. */
#include <cstring>

#include "dfwriter.h"

/* A zeroed item at position (-1 or the count: appended). */
static T_parsed_line* open_slot(T_parsed_line** linestore, int* linecount, int position) {
    // Both branches may move the store, so the returned pointer holds until the next insertion.
    // With 3 items, position 3 or -1 gives index 3, while position 1 shifts items 1 and 2 up.
    if (position == -1 || position == *linecount) {
        *linestore = linestore_grow(*linestore, *linecount, 1);
        return &(*linestore)[(*linecount)++];
    }
    ls_move(linestore, linecount, position, 1);
    return &(*linestore)[position];
}

int ls_move(T_parsed_line** linestore, int* linecount, int position, int count) {
    if (!linestore || !linecount || position < 0 || position >= *linecount || count < 1)
        return QRV_EINVAL;
    T_parsed_line* ls = linestore_grow(*linestore, *linecount, count);
    // The ranges may overlap, hence memmove. With 5 items and a gap of 1 at position 2, items 2 to
    // 4 go to 3 to 5.
    memmove(ls + position + count, ls + position, (*linecount - position) * sizeof *ls);
    // The gap may still hold copies of moved items; zeroing keeps two items from sharing the same
    // pointers.
    memset(ls + position, 0, count * sizeof *ls);
    *linestore = ls;
    *linecount += count;
    return 0;
}

int ls_add_header(T_parsed_line** linestore, int* linecount, int position, T_sections sect,
                  T_subsections subsect) {
    if (!linestore || !linecount || position < -1 || position > *linecount)
        return QRV_EINVAL;
    // The name is settled before the store is touched, so a refusal here adds nothing.
    const char* name;
    if (sect > SECT_NONE && sect < SECT_MAX)
        name = G_sect_names[sect];
    else if (sect == SECT_NONE && subsect > SUBSECT_NONE && subsect < SUBSECT_MAX)
        name = G_subsect_names[subsect];
    else
        return QRV_EINVAL;
    if (!name)
        return QRV_EINVDATA;
    T_parsed_line* item = open_slot(linestore, linecount, position);
    item->type = sect != SECT_NONE ? TDC_SECTION : TDC_SUBSECTION;
    item->sect = sect;
    item->subsect = subsect;
    item->key = quvlib_strdup(name, nullptr);
    return 0;
}

int ls_add_content(T_parsed_line** linestore, int* linecount, int position,
                   const T_var_value* value_key, const T_var_value*, T_process usage) {
    if (!linestore || !linecount || position == 0 || position < -1 || position > *linecount)
        return QRV_EINVAL;
    T_parsed_line* item = open_slot(linestore, linecount, position);
    // Appending to an empty store gives index 0, with no item before it to copy from.
    if (item > *linestore) {
        item->sect = item[-1].sect;
        item->subsect = item[-1].subsect;
    }
    // Set before the value is checked, so an item whose value is refused is skipped by
    // linestore_expand.
    item->type = TDC_UNKNOWN;
    if ((usage == PROCESS_DIRUSE_KEY || usage == PROCESS_DIRUSE_LINESTR) && value_key &&
        value_key->type == TVT_STR) {
        item->type = TDC_TEXT;
        // Copies the pointer, not the text: on success the store holds the caller's string, which
        // the caller must no longer free.
        item->value = *value_key;
        return 0;
    }
    quvlib_debug_area(0, QDA_GENERIC, QDL_ERR,
                      "String type required for creating TDC_TEXT item in datafile.");
    return QRV_EINVDATA;
}

/* The position of the first item from `from` on whose kind is one of the
 * two, or the count. */
static int next_of(const T_parsed_line* ls, int count, int from, T_data_content a,
                   T_data_content b) {
    while (from < count && ls[from].type != a && ls[from].type != b)
        from++;
    return from;
}

/* Where an entry goes, inserting the headers it lacks: its position, or a
 * negative code. */
static int entry_position(T_parsed_line** linestore, int* linecount, T_sections sect,
                          T_subsections subsect, int in_subsection) {
    // Valid until a header is inserted, which may move the store; after that the code uses
    // *linecount or end instead.
    const T_parsed_line* ls = *linestore;
    const int n = *linecount;
    int sec = 0;
    while (sec < n && !(ls[sec].type == TDC_SECTION && ls[sec].sect == sect))
        sec++;
    int rc;
    if (sec == n) {
        if ((rc = ls_add_header(linestore, linecount, -1, sect, SUBSECT_NONE)) != 0) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Unable to add section header.");
            return rc;
        }
        if (in_subsection &&
            (rc = ls_add_header(linestore, linecount, -1, SECT_NONE, subsect)) != 0) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Unable to add subsection header.");
            return rc;
        }
        // Right after the new headers: in an empty store a section and subsection take 0 and 1,
        // and the entry goes to 2.
        return *linecount;
    }
    const int end = next_of(ls, n, sec + 1, TDC_SECTION, TDC_SECTION);
    /* A section-level line after a subsection header would be counted into it. */
    if (!in_subsection)
        return next_of(ls, end, sec + 1, TDC_SUBSECTION, TDC_SUBSECTION);
    // An entry joins the end of its subsection. With the section at 0, its subsection at 1, one
    // text at 2 and another subsection at 3, the result is 3.
    for (int p = sec + 1; p < end; p++)
        if (ls[p].type == TDC_SUBSECTION && ls[p].subsect == subsect)
            return next_of(ls, n, p + 1, TDC_SECTION, TDC_SUBSECTION);
    if ((rc = ls_add_header(linestore, linecount, end, SECT_NONE, subsect)) != 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Unable to add subsection header.");
        return rc;
    }
    // The new header took position end and pushed a following section up, so the entry goes just
    // behind it.
    return end + 1;
}

int linestore_add_entry(T_parsed_line** linestore, char*** linebuff, int* linecount,
                        T_sections sect, T_subsections subsect, T_sect_relation,
                        T_sect_relation subsect_rel, const T_var_value* value) {
    if (!linestore || !linebuff || !linecount || sect < SECT_VARS || sect > SECT_CUST)
        return QRV_EINVAL;
    // Checked before a header is made, so refused text leaves the store as it was. A value that is
    // not text passes here and is refused by ls_add_content.
    if (value && value->type == TVT_STR && value->str &&
        (strchr(value->str, '\r') || parse_content(value->str) != 0)) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Refusing data-file entry: its text holds a carriage return or a "
                          "header marker.");
        return QRV_EINVDATA;
    }
    int pos = entry_position(linestore, linecount, sect, subsect, subsect_rel != REL_NONE);
    if (pos < 0)
        return pos;
    // A position from entry_position has a header before it, so it is at least 1, as
    // ls_add_content requires.
    int rc = ls_add_content(linestore, linecount, pos, value, nullptr, PROCESS_DIRUSE_KEY);
    if (rc != 0)
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Unable to add content.");
    return rc;
}
