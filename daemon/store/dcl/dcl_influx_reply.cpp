/* dcl_influx_reply.cpp -- parsing the status line and the few headers of an
 * InfluxDB reply that decide how much of it to read. Anything unexpected
 * makes the connection unusable rather than guessed at. */
#include "dcl_influx_reply.h"

#include <strings.h>

#include <cstring>

#include "qrv.h"

/* The header's value when line (up to end) is header name, else NULL. */
static const char* header_value(const char* line, const char* end, const char* name) {
    size_t n = strlen(name);
    if ((size_t)(end - line) <= n || strncasecmp(line, name, n) != 0 || line[n] != ':')
        return nullptr;
    const char* v = line + n + 1;
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    return v;
}

static bool value_is(const char* v, const char* end, const char* word) {
    while (end > v && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    size_t n = strlen(word);
    return (size_t)(end - v) == n && strncasecmp(v, word, n) == 0;
}

int influx_reply_parse(const char* buf, size_t len, T_influx_reply* out) {
    size_t scan = len < INFLUX_REPLY_HEAD_MAX ? len : INFLUX_REPLY_HEAD_MAX;
    const char* headend = nullptr;
    for (size_t i = 0; i + 3 < scan; i++)
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') {
            headend = buf + i + 4;
            break;
        }
    if (headend == nullptr)
        return len >= INFLUX_REPLY_HEAD_MAX ? QRV_EPARSE : 0;

    /* "HTTP/1.x NNN" and a blank or the line end. */
    if (headend - buf < 14 ||strncmp(buf, "HTTP/1.", 7) != 0 || (buf[7] != '0' && buf[7] != '1') || buf[8] != ' ')
        return QRV_EPARSE;
    int status = 0;
    for (int k = 9; k < 12; k++) {
        if (buf[k] < '0' || buf[k] > '9')
            return QRV_EPARSE;
        status = status * 10 + (buf[k] - '0');
    }
    if (status < 100 || (buf[12] != ' ' && buf[12] != '\r'))
        return QRV_EPARSE;

    T_influx_reply r = {};
    r.status = status;
    r.head_len = (size_t)(headend - buf);
    bool http10 = buf[7] == '0', conn_close = false, keep_alive = false, untracked = false;
    bool no_body = status < 200 || status == 204 || status == 304;
    r.body_len = no_body ? 0 : -1;
    bool have_length = false;
    const char* line = (const char*)memchr(buf, '\n', (size_t)(headend - buf)) + 1;
    if (line[-2] != '\r')
        return QRV_EPARSE;
    while (line < headend - 2) {
        const char* end = (const char*)memchr(line, '\r', (size_t)(headend - line));
        if (end == nullptr || end[1] != '\n')
            return QRV_EPARSE;
        const char* v;
        if ((v = header_value(line, end, "Content-Length")) != nullptr) {
            long n = 0;
            const char* d = v;
            for (; d < end && *d >= '0' && *d <= '9'; d++) {
                if (n > 100000000L)
                    return QRV_EPARSE;
                n = n * 10 + (*d - '0');
            }
            if (d == v || (have_length && n != r.body_len))
                return QRV_EPARSE;
            while (d < end && (*d == ' ' || *d == '\t'))
                d++;
            if (d != end)
                return QRV_EPARSE;
            have_length = true;
            if (!no_body)
                r.body_len = n;
        } else if ((v = header_value(line, end, "Transfer-Encoding")) != nullptr) {
            /* A body whose end we do not track: read the status, then drop the connection. */
            untracked = true;
        } else if ((v = header_value(line, end, "Connection")) != nullptr) {
            conn_close |= value_is(v, end, "close");
            keep_alive |= value_is(v, end, "keep-alive");
        }
        line = end + 2;
    }
    /* HTTP/1.0 closes unless told otherwise. */
    r.close = conn_close || untracked || r.body_len < 0 || (http10 && !keep_alive);
    *out = r;
    return 1;
}
