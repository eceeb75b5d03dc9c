/* datafile_read.cpp -- the reader of a received data file: cuts the file
 * part into lines in place and files each line under its section and
 * subsection in a line store. Malformed lines are logged and skipped;
 * reading always goes on to the end of the part. */
#include <cstring>

#include "datafile.h"

/* Where the reader stands: lines still expected in the running section and
 * subsection, and which ones these are. */
struct T_read_state {
    int sect_cnt;    /* 0: the next line must be a section header */
    int ssect_cnt;   /* negative after a bad subsection header, until the next section */
    T_sections sect; /* SECT_NONE inside a section of unknown name */
    T_subsections subsect;
    T_parsed_line* store;
    int stored;
    int content;
};

#define ESC(buf, text) log_text(buf, sizeof buf, text)

static void store_item(T_read_state* st, T_parsed_line* item) {
    st->store = linestore_addline(st->store, &st->stored, item);
}

static void store_header(T_read_state* st, T_data_content type, int lineno, char* name, int count) {
    T_parsed_line item{};
    item.type = type;
    item.lptr_po = lineno;
    item.sect = st->sect;
    item.subsect = type == TDC_SUBSECTION ? st->subsect : SUBSECT_NONE;
    item.key = name;
    item.value.type = TVT_NUM;
    item.value.num = count;
    store_item(st, &item);
}

/* A line where a section must begin. A line that is no section header is
 * taken as stray: the next line is again tried as a section header. */
static void section_header(T_read_state* st, const char* line, int lineno) {
    char esc[DEVTEXT_LOGSIZE];
    char* name = nullptr;
    int r = parse_new_sec_subsec(1, line, &name);
    if (r == 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN,
                          "Empty section detected, skipping line \"%s\"... (searching for "
                          "another section).",
                          ESC(esc, line));
    } else if (r < 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Parsing error in DATA file - expected section header, got this: %s.",
                          ESC(esc, line));
    } else {
        st->sect_cnt = r;
        st->sect = get_section(name);
        if (st->sect == SECT_NONE) {
            /* Its counted lines belong to no section and are skipped. */
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                              "Parsing error in DATA file - invalid/unknown section name: %s.",
                              ESC(esc, name));
        } else {
            if (st->ssect_cnt > 1)
                quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                                  "Cutting running subsection as section ended. Overflowing "
                                  "subsection lines: %d.",
                                  st->ssect_cnt);
            st->ssect_cnt = 0;
            st->subsect = SUBSECT_NONE;
            store_header(st, TDC_SECTION, lineno, name, r);
            name = nullptr;
        }
    }
    quvlib_free(name, nullptr);
}

/* A line inside a section that holds a start marker. */
static void subsection_header(T_read_state* st, const char* line, int lineno) {
    char esc[DEVTEXT_LOGSIZE];
    if (st->ssect_cnt != 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Parsing error in DATA file - not a plain content inside subsection: %s.",
                          ESC(esc, line));
        return;
    }
    char* name = nullptr;
    int r = parse_new_sec_subsec(0, line, &name);
    st->ssect_cnt = r;
    if (r == 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Parsing error in DATA file - 0-length subsection - skipping: %s.",
                          ESC(esc, line));
    } else if (r < 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Parsing error in DATA file - not content and not subsection header "
                          "outside subsection: %s (lines:%d).",
                          ESC(esc, line), r);
    } else {
        T_subsections ss = get_subsection(name);
        if (ss == SUBSECT_NONE) {
            /* Counted, and its lines kept at section level. */
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                              "Parsing error in DATA file - invalid/unknown subsection name: %s.",
                              ESC(esc, name));
        } else {
            st->subsect = ss;
            store_header(st, TDC_SUBSECTION, lineno, name, r);
            name = nullptr;
        }
    }
    quvlib_free(name, nullptr);
}

static void content_line(T_read_state* st, char* line, int lineno) {
    T_parsed_line item{};
    item.lptr_po = lineno;
    item.sect = st->sect;
    item.subsect = st->ssect_cnt > 0 ? st->subsect : SUBSECT_NONE;
    if (parse_keyval(nullptr, line, &item.key, nullptr, 0, nullptr, &item.value, nullptr, 0,
                     PF_KEY_DUPLICATE) == 0) {
        item.type = TDC_KEYVAL;
    } else {
        item.type = TDC_TEXT;
        item.key = nullptr;
        item.value = T_var_value{};
    }
    store_item(st, &item);
    st->content++;
    if (st->ssect_cnt > 0)
        st->ssect_cnt--;
}

static void read_line(T_read_state* st, char* line, int lineno) {
    if (st->ssect_cnt == 0)
        st->subsect = SUBSECT_NONE;
    if (st->sect_cnt == 0) {
        section_header(st, line, lineno);
        return;
    }
    if (st->sect != SECT_NONE) {
        if (parse_content(line) != 0)
            subsection_header(st, line, lineno);
        else
            content_line(st, line, lineno);
    }
    st->sect_cnt--;
}

/* An empty (or lone CR) line that only a line feed may follow ends the file. */
static int trailing_empty(const char* data, size_t size, size_t pos, size_t eol) {
    size_t len = eol - pos;
    if (len > 1 || (len == 1 && data[pos] != '\r'))
        return 0;
    size_t rest = eol + 1 < size ? size - eol - 1 : 0;
    return rest == 0 || (rest == 1 && data[eol + 1] == '\n');
}

int linestore_parse(char* data, size_t size, char*** linebuff, int* lines,
                    T_parsed_line** linestore, int* stored_lines, int* content_lines) {
    if (!data || !linebuff || !lines || !linestore || !stored_lines || !content_lines ||
        *linebuff || *linestore || *stored_lines)
        return QRV_EINVAL;
    T_read_state st{};
    size_t room = 100;
    char** raw = (char**)quvlib_alloc(room * sizeof *raw, nullptr);
    int lineno = 0;
    const int trace = checkdebug(QDA_DEVDATA, QDL_SUPERDEBUG, 0);

    for (size_t pos = 0; pos < size;) {
        char* line = data + pos;
        char* nl = (char*)memchr(line, '\n', size - pos);
        size_t eol = nl ? (size_t)(nl - data) : size;
        if (trailing_empty(data, size, pos, eol))
            break;
        if (nl)
            *nl = '\0';
        if ((size_t)lineno + 1 >= room) { /* one NULL entry always ends the array */
            raw =
                (char**)quvlib_realloc(raw, room * sizeof *raw, 2 * room * sizeof *raw, nullptr, 0);
            room *= 2;
        }
        raw[lineno++] = line;
        if (trace) {
            char esc[DEVTEXT_LOGSIZE];
            quvlib_debug_area(0, QDA_DEVDATA, QDL_SUPERDEBUG, "Parsing line %d: %s", lineno,
                              ESC(esc, line));
        }
        read_line(&st, line, lineno);
        pos = eol + 1;
    }
    *linebuff = raw;
    *lines = lineno;
    *linestore = st.store;
    *stored_lines = st.stored;
    *content_lines = st.content;
    return 0;
}
