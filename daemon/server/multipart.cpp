/* multipart.cpp -- the multipart body split into the form fields the agents
 * send. Parts may hold any bytes (archives), so every search is bound by
 * length, and a part's header search never leaves its own line. */
#include <cstring>

#include "request.h"

/* Names longer than this are not ours. */
#define PART_NAME_MAX 32

/* Index of the quoted name after attr on the line [from, to) in names, -1
 * for none of them (or no closing quote, or too long), -2 without attr or
 * for a name holding a NUL (malformed: as a C text it would read as a
 * shorter, known name). The name is copied into out. */
static int quoted_name(const char* buf, size_t from, size_t to, const char* attr,
                       const char* const* names, int count, char* out) {
    long a = req_find(buf, from, to, attr, strlen(attr));
    if (a < 0)
        return -2;
    size_t s = a + strlen(attr);
    long q = req_find(buf, s, to, "\"", 1);
    out[0] = '\0';
    if (q < 0 || (size_t)q - s > PART_NAME_MAX)
        return -1;
    if (memchr(buf + s, '\0', q - s))
        return -2;
    memcpy(out, buf + s, q - s);
    out[q - s] = '\0';
    for (int i = 0; i < count; i++)
        if (strcmp(out, names[i]) == 0)
            return i;
    return -1;
}

static T_request_field* add_field(T_request* req, T_req_fields type, T_req_files file) {
    req->fields = (T_request_field*)quvlib_realloc(req->fields, req->elems * sizeof *req->fields,
                                                   (req->elems + 1) * sizeof *req->fields,
                                                   nullptr, 0);
    T_request_field* f = &req->fields[req->elems++];
    f->type = type;
    f->file = file;
    return f;
}

int request_split_multipart(T_request* req, const T_reqread* rr) {
    const char* buf = req->raw_content;
    size_t end = req->raw_content_size;
    size_t sl = rr->separator_len;
    if (sl == 0 || rr->header_length < 0)
        return QRV_EPARSE;
    long sp = req_find(buf, rr->header_length, end, rr->separator, sl);
    while (sp >= 0 && req->elems < UINT16_MAX) {
        long lf = req_find(buf, sp + sl, end, "\n", 1);
        if (lf < 0)
            return QRV_EPARSE;
        size_t line = lf + 1;
        long le = req_find(buf, line, end, "\n", 1);
        if (le < 0)
            return 0;
        if (req_find(buf, line, le, "Content-Disposition: form-data", 30) < 0)
            return QRV_EPARSE;
        char name[PART_NAME_MAX + 1];
        int type = quoted_name(buf, line, le, " name=\"", supported_fields, RF_INDEX, name);
        if (type == -2)
            return QRV_EPARSE;
        if (type < 0)
            return 0;
        int file = RD_INDEX;
        if (file_fields[type]) {
            file = quoted_name(buf, line, le, " filename=\"", supported_files, RD_INDEX, name);
            if (file == -2)
                return QRV_EPARSE;
            if (file < 0) {
                char shown[4 * PART_NAME_MAX + 1];
                quvlib_debug_area(0, QDA_LOWLEV, QDL_INFO,
                                  "Non-supported filename received (%s), skipping...",
                                  log_text(shown, sizeof shown, name));
                return 0;
            }
        }
        T_request_field* f = add_field(req, (T_req_fields)type, (T_req_files)file);
        if (file != RD_INDEX) {
            line = le + 1;
            le = req_find(buf, line, end, "\n", 1);
            if (le < 0)
                return 0;
            long ct = req_find(buf, line, le, "Content-Type:", 13);
            if (ct < 0)
                return QRV_EPARSE;
            size_t v = ct + 13;
            if (v < (size_t)le && (buf[v] == ' ' || buf[v] == '\t'))
                v++;
            const char* want = binary_files[file];
            if (req_find(buf, v, le, want, strlen(want)) < 0)
                return 0;
        }
        /* Exactly one empty line, then the content. */
        size_t c = le + 1;
        if (c + 1 < end && buf[c] == '\r' && buf[c + 1] == '\n')
            c += 2;
        else if (c < end && buf[c] == '\n')
            c += 1;
        else
            return 0;
        if (end - (le + 1) < sl + 6)
            return 0;
        long next = req_find(buf, c, end, rr->separator, sl);
        if (next < 0)
            return 0;
        size_t ce = next;
        if (ce >= c + 2 && buf[ce - 2] == '\r' && buf[ce - 1] == '\n')
            ce -= 2;
        f->content_size = ce - c;
        f->content = quvlib_alloc(f->content_size + 1, nullptr);
        memcpy(f->content, buf + c, f->content_size);
        size_t after = next + sl;
        if (end - after < 2 || memcmp(buf + after, "--", 2) == 0)
            return 0;
        sp = next;
    }
    return 0;
}
