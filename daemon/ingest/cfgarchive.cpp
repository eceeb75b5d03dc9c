/* cfgarchive.cpp -- reading one entry of a received archive with libarchive,
 * and turning KEY=value lines into a map. Only the gzip filter and the tar
 * format are enabled: other filters may run outside programs on the data. */
#include <archive.h>
#include <archive_entry.h>

#include <cstring>

#include "cfgarchive.h"
#include "datafile.h"

#define ESC(buf, text) log_text(buf, sizeof buf, text)

/* The entry's data into a new buffer of its size plus a terminator, read in
 * chunks so that a forged header size cannot make it overflow. NULL when
 * reading fails or the data exceed the cap. */
static char* read_entry(T_memcaller_source* caller, struct archive* a, struct archive_entry* e,
                        size_t* len) {
    la_int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared < 0 || declared > ARCHIVE_ENTRY_MAX)
        return nullptr;
    size_t room = (size_t)declared + 1, used = 0;
    char* buf = quvlib_alloc(room, caller);
    for (;;) {
        if (used + 1 == room) {
            if (used >= (size_t)ARCHIVE_ENTRY_MAX + 1)
                break;
            size_t more =
                room * 2 > (size_t)ARCHIVE_ENTRY_MAX + 2 ? (size_t)ARCHIVE_ENTRY_MAX + 2 : room * 2;
            buf = (char*)quvlib_realloc(buf, room, more, caller, 0);
            room = more;
        }
        la_ssize_t n = archive_read_data(a, buf + used, room - 1 - used);
        if (n < 0)
            break;
        if (n == 0) {
            if (used > (size_t)ARCHIVE_ENTRY_MAX)
                break;
            *len = used;
            return buf;
        }
        used += (size_t)n;
    }
    quvlib_free(buf, caller);
    return nullptr;
}

/* Reads past an entry that is not the one wanted, counting what it unpacks
 * into *scanned. 0, or -1 on a read error or beyond ARCHIVE_SCAN_MAX. */
static int pass_entry(struct archive* a, size_t* scanned) {
    char scratch[16384];
    la_ssize_t n;
    while ((n = archive_read_data(a, scratch, sizeof scratch)) > 0) {
        *scanned += (size_t)n;
        if (*scanned > (size_t)ARCHIVE_SCAN_MAX)
            return -1;
    }
    return n < 0 ? -1 : 0;
}

/* Cuts buf (len bytes, terminated) at every line feed into a new array. */
static int cut_lines(T_memcaller_source* caller, char* buf, size_t len, char*** array) {
    int n = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == '\n')
            n++;
    if (len > 0 && buf[len - 1] != '\n')
        n++;
    char** lines = (char**)quvlib_alloc((n > 0 ? n : 1) * sizeof *lines, caller);
    lines[0] = buf;
    int k = 0;
    char* start = buf;
    for (size_t i = 0; i < len; i++) {
        if (buf[i] == '\n') {
            buf[i] = '\0';
            lines[k++] = start;
            start = buf + i + 1;
        }
    }
    if (start < buf + len)
        lines[k++] = start;
    *array = lines;
    return k;
}

int archive_arraylines(T_memcaller_source* caller, char*** array, int* elems, const void* memdata,
                       size_t memdata_size, const char* filepath, const char* targetfile,
                       int bufsize) {
    if (!array || !elems || *array || *elems || (!memdata && (!filepath || bufsize < 1)))
        return QRV_EINVAL;
    struct archive* a = archive_read_new();
    if (!a)
        return QRV_EFAIL;
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    int r = memdata ? archive_read_open_memory(a, memdata, memdata_size)
                    : archive_read_open_filename(a, filepath, (size_t)bufsize);
    if (r != ARCHIVE_OK) {
        char esc[DEVTEXT_LOGSIZE];
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE, "Unable to open archive %s",
                          memdata ? "in-mem-data" : ESC(esc, filepath));
        archive_read_free(a);
        return QRV_EFAIL;
    }
    int ret = QRV_EFAIL;
    struct archive_entry* e;
    size_t scanned = 0;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        /* Headers count as unpacked too: empty entries cost no data. */
        if (archive_filter_bytes(a, 0) > ARCHIVE_SCAN_MAX)
            break;
        const char* path = archive_entry_pathname(e);
        if (targetfile && (!path || strcmp(path, targetfile) != 0)) {
            if (pass_entry(a, &scanned) != 0)
                break;
            continue;
        }
        size_t len = 0;
        char* buf = read_entry(caller, a, e, &len);
        if (buf) {
            *elems = cut_lines(caller, buf, len, array);
            ret = 0;
        }
        break;
    }
    archive_read_free(a);
    return ret;
}

T_map_strstr* pajk(T_memcaller_source* ms, char** lines_array, int lines) {
    if (!lines_array || lines < 1)
        return nullptr;
    T_map_strstr* map = new T_map_strstr;
    for (int i = 0; i < lines; i++) {
        char key[65];
        T_var_value* val = nullptr;
        if (!lines_array[i] ||
            parse_keyval(ms, lines_array[i], nullptr, key, sizeof key, &val, nullptr, nullptr, 0,
                         PF_ALLWAYSSTRING | PF_FILLBYSTRINGS | PF_STR_DUPLICATE) != 0) {
            char esc[DEVTEXT_LOGSIZE];
            quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN,
                              "Skipping data line %d (%s) - unable to parse key+value from it.",
                              i + 1, ESC(esc, lines_array[i]));
            continue;
        }
        const char* text = val->type == TVT_STR && val->str ? val->str : "";
        auto [it, fresh] = map->try_emplace(key, text);
        if (!fresh) {
            it->second += '\n';
            it->second += text;
        }
        if (val->type == TVT_STR && !(val->flags & VFLAG_STATIC))
            quvlib_free(val->str, ms);
        quvlib_free(val, ms);
    }
    return map;
}
