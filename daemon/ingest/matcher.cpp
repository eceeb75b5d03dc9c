/* matcher.cpp -- the import run of one push: each line-store item goes to
 * the first conversion-table row that fits it and the device's family;
 * what the handlers collect reaches the value store once, at the end. */
#include <cstring>

#include "convtable.h"
#include "statvals.h"
#include "valstore.h"

// match_device_data walks the parsed lines in file order and looks up a table row for each one it
// visits. For a row of direct usage item_text builds a text, which goes to the row's handler or,
// without one, onto a list through append_text. A matched header takes its body along and the walk
// resumes behind it, while the lines under an unmatched header are tried one by one. The list
// grows over the whole walk, is passed to internal_store in one call and is freed afterwards.
#define ESC(buf, text) log_text(buf, sizeof buf, text)

/* Items after the header at index i that lie within its counted lines: a
 * header whose body lost refused lines must not take the next section's. */
static int body_items(const T_parsed_line* store, int stored, int i) {
    long last = (long)store[i].lptr_po + store[i].value.num;
    int n = 0;
    while (i + 1 + n < stored && store[i + 1 + n].lptr_po <= last)
        n++;
    return n;
}

// The list takes over text, so the caller must give up its own pointer to it.
static void append_text(T_linked_data** data, int* elems, T_key_uids key, char* text) {
    *data = (T_linked_data*)quvlib_realloc(*data, *elems * sizeof **data,
                                           (*elems + 1) * sizeof **data, nullptr, 0);
    T_linked_data* item = &(*data)[(*elems)++];
    item->key = key;
    item->value.type = TVT_STR;
    item->value.str = text;
}

/* The matcher's text for a DIRECT row, or NULL when the item gives none. */
static char* item_text(const char** linebuff, const T_parsed_line* item, const T_convconv* row) {
    if (item->type == TDC_SECTION || item->type == TDC_SUBSECTION) {
        if (row->keyuid != KEY_MAX_MULTI && G_keydata[row->keyuid].type != TVT_STR) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                              "Line no. %d is SEC/SUBSEC and usage type not string. Ignoring.",
                              item->lptr_po);
            return nullptr;
        }
        return join_lines(item->lptr_po, item->value.num, linebuff, 0, 1);
    }
    if (item->type == TDC_TEXT)
        return quvlib_strdup(linebuff[item->lptr_po - 1], nullptr);
    // A KEY=value item yields no text whatever its key; the string case is merely logged.
    if (item->type == TDC_KEYVAL && row->keyuid != KEY_MAX_MULTI &&
        G_keydata[row->keyuid].type == TVT_STR)
        quvlib_debug_area(0, QDA_DEVDATA, QDL_INFO,
                          "Line no. %d is of TDC_KEYVAL type that is yet not supported.",
                          item->lptr_po);
    return nullptr;
}

int match_device_data(const char** linebuff, T_parsed_line* linestore, int stored_lines, int devidx,
                      T_devtype devtype, int dcl_token) {
    char ids[8];
    didstr_fast(ids, devidx);
    quvlib_debug_area(devidx, QDA_DEVDATA, QDL_DEBUG,
                      "Updating mem data, linestore has %d lines. [%d:%s]", stored_lines, devidx,
                      ids);
    if (stored_lines < 1 || !linestore || !linebuff || devidx < 1 || devidx > DEVID_MAX)
        return 0;

    T_linked_data* data = nullptr;
    int elems = 0, unhandled = 0;
    fwver_push_start();
    for (int i = 0; i < stored_lines; i++) {
        const T_parsed_line* item = &linestore[i];
        int idx = find_convconv_idx(nullptr, item->key, &item->type, &devtype, &item->sect,
                                    &item->subsect, 0);
        // The body of an unmatched header is not skipped, so rows for its subsections or single
        // lines can still match.
        if (idx < 0) {
            quvlib_debug_area(devidx, QDA_DEVDATA, QDL_SUPERDEBUG, "No match found for line no. %d",
                              item->lptr_po);
            continue;
        }
        const T_convconv* row = &cc_tbl[idx];
        quvlib_debug_area(devidx, QDA_DEVDATA, QDL_SUPERDEBUG,
                          "Line no. %d: Match found for key %d (entry %d): %s", item->lptr_po,
                          row->keyuid, idx, G_keydata[row->keyuid].name);
        const int header = item->type == TDC_SECTION || item->type == TDC_SUBSECTION;
        const int body = header ? body_items(linestore, stored_lines, i) : 0;

        char* text = row->usage == USAGE_DIRECT ? item_text(linebuff, item, row) : nullptr;
        if (text) {
            int r = 0;
            if (row->handler) {
                // The handler sees the header itself as item 0, hence body + 1 items. It gets text
                // by address, and what the pointer holds on return is freed below; results can be
                // added to the shared list through data and elems.
                r = row->handler((T_devid)devidx, idx, &text, item, linebuff + i, body + 1, nullptr,
                                 nullptr, &data, &elems, dcl_token, US_DEVICE);
            } else if (get_key(row->keyuid) == KEY_NONE) {
                quvlib_debug_area(devidx, QDA_DEVDATA, QDL_ERR,
                                  "Invalid key, no helper for line %d.", item->lptr_po);
            } else {
                append_text(&data, &elems, row->keyuid, text);
                // The list owns the text now; clearing the pointer keeps the free below from
                // releasing it.
                text = nullptr;
            }
            // A line the handler does not implement is counted for the summary and is no error;
            // QRV_ENOTUNIQUE passes without a message.
            if (r == QRV_ENOTIMPLEMENTED) {
                char esc[DEVTEXT_LOGSIZE];
                unhandled++;
                quvlib_debug_area(devidx, QDA_DEVDATA, QDL_DEBUG, "Skipped line: %s",
                                  ESC(esc, linebuff[item->lptr_po - 1]));
            } else if (r < 0 && r != QRV_ENOTUNIQUE) {
                quvlib_debug_area(devidx, QDA_DEVDATA, QDL_ERR,
                                  "Error %d from helper when processing line %d from device.", r,
                                  item->lptr_po);
            }
            quvlib_free(text, nullptr);
        }
        // This also applies when no text was made, so the lines of a matched header are not tried
        // on their own.
        i += body; /* a header's body went with it */
    }

    // A failure here is logged but not returned: the function gives 0 either way.
    int stored = internal_store((T_devid)devidx, data, elems, US_DEVICE, nullptr, 0);
    if (stored < 0)
        quvlib_debug_area(devidx, QDA_DEVDATA, QDL_ERR,
                          "Error %d when calling internal_store(). [%d:%s]", stored, devidx, ids);
    else
        quvlib_debug_area(devidx, QDA_DEVDATA, QDL_INFO, "Updated %d items from device. [%d:%s]",
                          stored, devidx, ids);
    if (unhandled)
        quvlib_debug_area(devidx, QDA_DEVDATA, QDL_INFO,
                          "There were %d of unhandled data lines from device. [%d:%s]", unhandled,
                          devidx, ids);
    // The texts still belong to the list after the store call, whether it succeeded or not, except
    // those flagged VFLAG_STATIC.
    for (int k = 0; k < elems; k++)
        if (data[k].value.type == TVT_STR && !(data[k].value.flags & VFLAG_STATIC))
            quvlib_free(data[k].value.str, nullptr);
    quvlib_free(data, nullptr);
    return 0;
}
