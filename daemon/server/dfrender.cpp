/* dfrender.cpp -- rendering a data file's line store into text lines, each
 * header carrying the number of lines that ended up under it. */
#include <cstdio>
#include <cstring>

#include "dfwriter.h"

// Renders a line store into an array of text lines in one walk over its items. A header's count is
// known only after the lines under it, so linestore_expand pushes a null placeholder, counts what
// follows, and close_header later puts the text made by expand_sec_subsec_header in that place.
// Text items are split by stringarray_nl and their lines moved to the output. The order of the
// store alone decides which header a line counts under; an item's section and subsection numbers
// serve just to name a header.
char* expand_sec_subsec_header(T_parsed_line* linestore_item, int lines) {
    if (!linestore_item)
        return nullptr;
    const T_parsed_line* it = linestore_item;
    const char *start, *end, *name = nullptr;
    if (it->type == TDC_SECTION) {
        start = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SECT_START);
        end = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SECT_END);
        // A number outside the table leaves name null; the header is still made, with an empty
        // name.
        if (it->sect > SECT_NONE && it->sect < SECT_MAX)
            name = G_sect_names[it->sect];
    } else if (it->type == TDC_SUBSECTION) {
        start = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SSECT_START);
        end = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SSECT_END);
        if (it->subsect > SUBSECT_NONE && it->subsect < SUBSECT_MAX)
            name = G_subsect_names[it->subsect];
    } else {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Invalid Data-Content type when generating section/subsection header.");
        return nullptr;
    }
    const char* sep = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_LC_SEP);
    if (!name)
        name = "";
    // The first call measures, the second writes. With markers << and >>, separator : and 3 lines,
    // a section named CONF gives "<< CONF:3 >>".
    int len = snprintf(nullptr, 0, "%s %s%s%d %s", start, name, sep, lines, end);
    char* out = quvlib_alloc((size_t)len + 1, nullptr);
    snprintf(out, (size_t)len + 1, "%s %s%s%d %s", start, name, sep, lines, end);
    return out;
}

int stringarray_nl(const char* string, char*** stringarray) {
    if (!stringarray)
        return QRV_EINVAL;
    *stringarray = nullptr;
    if (!string || !*string)
        return 0;
    int n = 0;
    for (const char* p = string; *p; p++)
        n += *p == '\n';
    size_t len = strlen(string);
    // A last line without a line feed counts too: "a\nb" makes 2 lines, and so does "a\nb\n".
    if (string[len - 1] != '\n')
        n++;
    char** out = (char**)quvlib_alloc(n * sizeof *out, nullptr);
    const char* p = string;
    for (int i = 0; i < n; i++) {
        const char* nl = strchr(p, '\n');
        size_t l = nl ? (size_t)(nl - p) : strlen(p);
        // Two extra bytes: one for the line feed, which an unterminated last line gains here, and
        // one for the terminator.
        out[i] = quvlib_alloc(l + 2, nullptr);
        memcpy(out[i], p, l);
        out[i][l] = '\n';
        p += nl ? l + 1 : l;
    }
    *stringarray = out;
    return n;
}

/* The output array, grown by doubling. */
struct T_render_out {
    char** lines;
    int count;
    int room;
};

// Takes over line and returns its index, not its address, because growing may move the array. Room
// goes 16, 32, 64.
static int push(T_render_out* o, char* line) {
    if (o->count == o->room) {
        int more = o->room ? 2 * o->room : 16;
        o->lines = (char**)quvlib_realloc(o->lines, o->room * sizeof *o->lines,
                                          more * sizeof *o->lines, nullptr, 0);
        o->room = more;
    }
    o->lines[o->count] = line;
    return o->count++;
}

/* A header whose line is written once its count is known. */
struct T_open_header {
    int item;  /* -1: none open */
    int place; /* its line in the output */
    int count;
};

static void close_header(T_parsed_line* ls, T_render_out* o, T_open_header* h) {
    if (h->item < 0)
        return;
    o->lines[h->place] = expand_sec_subsec_header(&ls[h->item], h->count);
    h->item = -1;
}

int linestore_expand(T_parsed_line* linestore, char*** linebuff, int linecount) {
    if (!linebuff || *linebuff)
        return QRV_EINVAL;
    if (!linestore || linecount < 1)
        return QRV_EEMPTY;
    T_render_out o{};
    T_open_header sec{-1, 0, 0}, sub{-1, 0, 0};
    for (int i = 0; i < linecount; i++) {
        T_parsed_line* it = &linestore[i];
        switch (it->type) {
        case TDC_SECTION:
            close_header(linestore, &o, &sec);
            close_header(linestore, &o, &sub);
            sec = {i, push(&o, nullptr), 0};
            break;
        case TDC_SUBSECTION:
            // The dropped header opens nothing, so text after it is still written but counted
            // nowhere until a section comes.
            if (sec.item < 0) {
                quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                                  "Linestore subsection without a section defined.");
                break;
            }
            close_header(linestore, &o, &sub);
            sub = {i, push(&o, nullptr), 0};
            // The subsection header is itself a line of its section. One direct line plus a
            // subsection of 2 lines gives the section 1 + 1 + 2 = 4 and the subsection 2.
            sec.count++;
            break;
        case TDC_TEXT: {
            if (it->value.type != TVT_STR || !it->value.str) {
                quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                                  "linestore item no. %d with type TDC_TEXT has no value defined!",
                                  i);
                break;
            }
            char** lines = nullptr;
            int n = stringarray_nl(it->value.str, &lines);
            // The strings now belong to the output, so just the array that held them is freed
            // below.
            for (int k = 0; k < n; k++)
                push(&o, lines[k]);
            quvlib_free(lines, nullptr);
            if (sub.item >= 0)
                sub.count += n;
            if (sec.item >= 0)
                sec.count += n;
            break;
        }
        case TDC_UNDETERMINED:
        case TDC_UNKNOWN:
            quvlib_debug_area(0, QDA_DEVDATA, QDL_DEBUG,
                              "Skipping linestore item no %d because of unknown content type.", i);
            break;
        default:
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                              "Unrecognized data content type for linestore item %d.", i);
        }
    }
    // Without this the last headers would stay null in the output.
    close_header(linestore, &o, &sec);
    close_header(linestore, &o, &sub);
    *linebuff = o.lines;
    return o.count;
}
