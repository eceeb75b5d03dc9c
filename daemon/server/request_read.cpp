/* request_read.cpp -- a request taken in as bytes arrive: the request line
 * classified once it has ended, then the headers framed until the length or
 * the headers' end says the request is complete. Works on the bytes alone,
 * so the socket loop, the tests and the fuzz targets share it.
 *
 * Invariants: every search is bound to the bytes received (or to the header
 * block once it has ended); raw_content[raw_content_size] is always NUL. */
#include <algorithm>
#include <cstring>

#include "request.h"

/* Headers beyond this size are refused, whatever they announce. */
#define REQUEST_HEADER_MAX 65536

static const char hdr_length[] = "\nContent-Length:";
static const char hdr_multipart[] = "\nContent-Type: multipart/form-data; boundary=";

void request_init(T_request* req, T_reqread* rr) {
    memset(req, 0, sizeof *req);
    req->type = REQ_INDEX;
    memset(rr, 0, sizeof *rr);
    rr->exit_point = UPE_INDEX;
    rr->possible_params = -1;
    rr->content_length = -1;
    rr->header_length = -1;
    rr->boundary_line = -1;
}

/* Kinds answered from their request line alone. */
static bool complete_with_line(T_request_type t) {
    return t == REQ_HEALTHCHECK ||
           (t > REQ_SHORT_INDEX && t != REQ_VERIFY_CS && t != REQ_CPROF_UPD && t != REQ_SNMP_NEW);
}

/* Webservice code of the path at p (the line ends at le) by unique prefix:
 * the type, and in *params the position after the characters that match the
 * chosen code, so an abbreviation never cuts into the parameters. */
static T_request_type match_long(const char* buf, size_t p, size_t le, size_t* params) {
    bool in_play[24];
    for (int k = 0; k < 24; k++)
        in_play[k] = true;
    for (size_t i = 0; i < 5; i++) {
        int left = 0, last = -1;
        for (int k = 0; k < 24; k++) {
            if (in_play[k])
                in_play[k] = p + i < le && buf[p + i] == supported_long_requests[k][i];
            if (in_play[k])
                left++, last = k;
        }
        if (left == 0)
            return REQ_INDEX;
        if (left == 1) {
            size_t m = i + 1;
            while (m < 5 && p + m < le && buf[p + m] == supported_long_requests[last][m])
                m++;
            *params = p + m;
            return (T_request_type)(last + 7);
        }
    }
    return REQ_INDEX;
}

T_urlparse_exitpoint classify_request(const char* buf, size_t size, T_request_type* type,
                                      T_reqread* rr) {
    const char* lfp = size > 5 ? (const char*)memchr(buf, '\n', size) : nullptr;
    if (!lfp)
        return UPE_INDEX;
    size_t le = lfp - buf; /* the path never reaches the line feed */
    size_t p;
    if (le >= 5 && memcmp(buf, "POST ", 5) == 0)
        p = 5;
    else if (le >= 4 && memcmp(buf, "GET ", 4) == 0)
        p = 4;
    else
        return UPE_PROTERR;

    int bits = 0;
    if (p >= le || buf[p] != '/')
        return UPE_STRUCTURE;
    p++;
    if (p < le && buf[p] == 'p') {
        bits |= 1 << PREQ_PROXY;
        if (++p >= le || buf[p] != '/')
            return UPE_STRUCTURE;
        p++;
    }
    if (p >= le)
        return UPE_STRUCTURE;
    char c = buf[p];
    if (c == 'd') {
        bits |= 1 << PREQ_DEVICE;
    } else if (c == 'g') {
        bits |= 1 << PREQ_UI;
    } else {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_DEBUG, "Unsupported prefix: %d", (unsigned char)c);
        return UPE_NOTPREF;
    }
    if (++p >= le || buf[p] != '/')
        return UPE_STRUCTURE;
    p++;

    T_request_type t = REQ_INDEX;
    size_t params = 0;
    if (bits & (1 << PREQ_DEVICE)) {
        const char* s = p < le ? (const char*)memchr(supported_short_requests, buf[p], 6) : nullptr;
        if (s) {
            t = (T_request_type)(s - supported_short_requests);
            params = p + 1;
        }
    } else {
        t = match_long(buf, p, le, &params);
    }
    if (t == REQ_INDEX)
        return UPE_NOTSERV;
    rr->prefix_bits = bits;
    rr->possible_params = (int)params;
    *type = t;
    if (bits & ~request_prefix_map[t])
        return UPE_SERVMASK;
    if (complete_with_line(t))
        return UPE_SERVOK;
    rr->scan_from = le + 1;
    return UPE_INDEX;
}

/* Grows the buffer to hold need bytes and the NUL, in whole chunks. */
static void reserve(T_request* req, T_reqread* rr, size_t need) {
    if (need + 1 <= rr->allocated)
        return;
    size_t n = rr->allocated ? rr->allocated : REQUEST_CHUNK + 1;
    while (n < need + 1)
        n += REQUEST_CHUNK;
    req->raw_content = (char*)quvlib_realloc(req->raw_content, rr->allocated, n, nullptr, 0);
    rr->allocated = n;
}

/* The decimal value after "Content-Length:" on a complete line [v, le):
 * blanks, digits, blanks and an optional CR; -1 when it does not parse. */
static long parse_length(const char* buf, size_t v, size_t le) {
    while (v < le && (buf[v] == ' ' || buf[v] == '\t'))
        v++;
    long n = 0;
    size_t d = v;
    for (; v < le && buf[v] >= '0' && buf[v] <= '9'; v++) {
        if (n > (REQUEST_MAX_CONTENT * 10))
            return REQUEST_MAX_CONTENT + 1; /* over the cap; no overflow below */
        n = n * 10 + (buf[v] - '0');
    }
    if (v == d)
        return -1;
    while (v < le && (buf[v] == ' ' || buf[v] == '\t' || buf[v] == '\r'))
        v++;
    return v == le ? n : -1;
}

/* The boundary after the multipart header on a complete line: its length,
 * or -1 when it is shorter than 3 or longer than 69 characters. */
static int parse_boundary(const char* buf, size_t v, size_t le, char* sep) {
    if (v < le && buf[v] == '"')
        v++;
    int n = 0;
    while (n < 72 && v + n < le) {
        unsigned char c = (unsigned char)buf[v + n];
        if (c <= ' ' || c >= 127 || c == '"')
            break;
        n++;
    }
    if (n < 3 || n > 69)
        return -1;
    memcpy(sep, "--", 2);
    memcpy(sep + 2, buf + v, n);
    sep[n + 2] = '\0';
    return n + 2;
}

/* One pass of header framing over what has arrived. */
static T_urlparse_exitpoint frame(T_request* req, T_reqread* rr, size_t old_size) {
    const char* buf = req->raw_content;
    size_t size = req->raw_content_size;
    bool ended_now = false;
    if (rr->header_length < 0) {
        long e = req_find(buf, old_size > 3 ? old_size - 3 : 0, size, "\r\n\r\n", 4);
        if (e >= 0) {
            rr->header_length = e + 4;
            ended_now = true;
        } else if (size > REQUEST_HEADER_MAX) {
            return UPE_HEADERR;
        }
    }
    /* Header searches stay inside the header block. */
    size_t hb = rr->header_length >= 0 ? (size_t)rr->header_length : size;
    if (rr->header_length < 0 || ended_now) {
        if (rr->content_length < 0) {
            /* Only a header that starts in the window counts, however the
             * bytes arrived. */
            size_t win = std::min(hb, (size_t)REQUEST_HEADER_WINDOW + sizeof hdr_length - 1);
            long q = req_find(buf, 0, win, hdr_length, sizeof hdr_length - 1);
            if (q >= 0) {
                size_t v = q + sizeof hdr_length - 1;
                long lf = req_find(buf, v, hb, "\n", 1);
                if (lf >= 0) {
                    long n = parse_length(buf, v, lf);
                    if (n < 0 || n > REQUEST_MAX_CONTENT)
                        return UPE_HEADERR;
                    rr->content_length = n;
                    reserve(req, rr, hb + n + (rr->header_length < 0 ? REQUEST_CHUNK : 0));
                    buf = req->raw_content;
                }
            }
        }
        if (rr->separator_len == 0 && rr->boundary_line < 0) {
            long q = req_find(buf, 0, hb, hdr_multipart, sizeof hdr_multipart - 1);
            if (q >= 0) {
                size_t v = q + sizeof hdr_multipart - 1;
                long lf = req_find(buf, v, hb, "\n", 1);
                if (lf >= 0) {
                    int n = parse_boundary(buf, v, lf, rr->separator);
                    if (n < 0)
                        return UPE_HEADERR;
                    rr->separator_len = n;
                    rr->boundary_line = lf + 1;
                    rr->scan_from = lf + 1;
                }
            }
        }
    }
    if (rr->content_length < 0) {
        if (hb > REQUEST_HEADER_WINDOW) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN,
                              "Content-length header too late (after %d byte).",
                              REQUEST_HEADER_WINDOW);
            return UPE_HEADMISS;
        }
        return rr->header_length >= 0 ? UPE_NOBODY : UPE_INDEX;
    }
    if (rr->header_length < 0)
        return UPE_INDEX;
    size_t want = rr->header_length + rr->content_length;
    if (size == want)
        return UPE_REQCOMP;
    /* More than announced: waits for the end marker, within reason. */
    if (size > want + REQUEST_CHUNK)
        return UPE_HEADERR;
    quvlib_debug_area(0, QDA_LOWLEV, QDL_DEBUG,
                      "Got %ld bytes in total, %ld c-l, %d clstart, %ld computed, iterating...\n",
                      (long)size, rr->content_length, (int)rr->header_length, (long)want);
    return UPE_INDEX;
}

T_urlparse_exitpoint request_take(T_request* req, T_reqread* rr, const char* data, size_t n) {
    if (rr->exit_point != UPE_INDEX)
        return rr->exit_point;
    size_t old = req->raw_content_size;
    if (req->type == REQ_INDEX && old + n > REQUEST_HEADER_MAX)
        return rr->exit_point = UPE_HEADERR; /* no request line in reason */
    reserve(req, rr, old + n);
    memcpy(req->raw_content + old, data, n);
    req->raw_content_size = old + n;
    req->raw_content[old + n] = '\0';

    if (req->type == REQ_INDEX) {
        T_urlparse_exitpoint e = classify_request(req->raw_content, req->raw_content_size,
                                                  &req->type, rr);
        if (e != UPE_INDEX || req->type == REQ_INDEX)
            return rr->exit_point = e;
        old = 0; /* the headers may have come with the line */
    }
    return rr->exit_point = frame(req, rr, old);
}

int request_endmarker_seen(const T_request* req, const T_reqread* rr) {
    if (rr->separator_len == 0)
        return 0;
    char marker[sizeof rr->separator + 2];
    memcpy(marker, rr->separator, rr->separator_len);
    memcpy(marker + rr->separator_len, "--", 2);
    size_t from = rr->boundary_line > 72 ? rr->boundary_line - 72 : 0;
    return req_find(req->raw_content, from, req->raw_content_size, marker, rr->separator_len + 2) >= 0;
}

const T_request_field* request_get_field(const T_request* req, T_req_fields type,
                                         T_req_files file) {
    if (!req || (type == RF_INDEX && file == RD_INDEX))
        return nullptr;
    for (int i = 0; i < req->elems; i++) {
        const T_request_field* f = &req->fields[i];
        if ((file != RD_INDEX && f->file == file) || (type != RF_INDEX && f->type == type))
            return f;
    }
    return nullptr;
}

void request_free(T_request* req) {
    for (int i = 0; i < req->elems; i++)
        quvlib_free(req->fields[i].content, nullptr);
    quvlib_free(req->fields, nullptr);
    quvlib_free(req->raw_content, nullptr);
    req->fields = nullptr;
    req->raw_content = nullptr;
    req->elems = 0;
    req->raw_content_size = 0;
}
