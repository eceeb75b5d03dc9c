/* dcl_influx.cpp -- the change log's stream channel: points in the InfluxDB
 * line protocol, each with its record's own time, posted over one kept
 * loopback connection. A batch counts as delivered only on a 2xx reply; a
 * 400 refuses its data for good (dropped, counted); a lost connection, a
 * time-out or any other status keeps the range for the next run, and a
 * resend overwrites the points already written. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dcl.h"
#include "dcl_influx_reply.h"

#define INFLUX_ADDR "127.0.0.1"
#define INFLUX_PORT_DEFAULT 8086
#define INFLUX_PORT_VAR "DCL_INFLUX_PORT" /* optional, for a server on another port */
#define INFLUX_TIMEOUT_MS 5000            /* connect, or one request and its reply */
#define INFLUX_BODY_DISCARD_MAX (1 << 20) /* a longer reply body drops the connection */

static const int maxbodysize = 1048570;
#define LINE_BUF 4096
#define HEAD_BUF 2048

/* Guards the connection state and the body buffer. */
static pthread_mutex_t influxdb_output_lock = PTHREAD_MUTEX_INITIALIZER;
static int influx_fd = -1;
static char* body = nullptr;

static int influx_port() {
    int port = get_config_named_int(INFLUX_PORT_VAR, INFLUX_PORT_DEFAULT);
    return port >= 1 && port <= 65535 ? port : INFLUX_PORT_DEFAULT;
}

static long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits for events until the deadline; 1 ready, 0 timed out, -1 error. */
static int wait_fd(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r;
        return 1;
    }
}

static void drop_connection() {
    if (influx_fd >= 0)
        close(influx_fd);
    influx_fd = -1;
}

void dcl_influx_close() {
    pthread_mutex_lock(&influxdb_output_lock);
    drop_connection();
    pthread_mutex_unlock(&influxdb_output_lock);
}

/* A kept connection the server has closed (or talks on unasked) is stale. */
static void drop_if_stale() {
    if (influx_fd < 0)
        return;
    struct pollfd p = {influx_fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        drop_connection();
}

static int influx_connect() {
    int port = influx_port();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR, "Failed to create socket in %s.",
                          "dcl_export_data");
        return QRV_EINIT;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, INFLUX_ADDR, &sa.sin_addr);
    int r = connect(fd, (struct sockaddr*)&sa, sizeof sa);
    if (r != 0 && errno == EINPROGRESS &&
        wait_fd(fd, POLLOUT, now_ms() + INFLUX_TIMEOUT_MS) == 1) {
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        r = err == 0 ? 0 : -1;
    }
    if (r != 0) {
        quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR,
                          "Failed to connect to InfluxDB at addr %s and port %d.", INFLUX_ADDR,
                          port);
        close(fd);
        return QRV_EINIT;
    }
    influx_fd = fd;
    return 0;
}

/* Sends all of buf before the deadline; 0, or -1 with nothing known of how
 * much the server took. */
static int send_all(int fd, const char* buf, size_t len, long long deadline) {
    while (len > 0) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n > 0) {
            buf += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_fd(fd, POLLOUT, deadline) == 1)
            continue;
        return -1;
    }
    return 0;
}

/* Reads the whole reply before the deadline: its status, or QRV_EPARSE.
 * *reusable tells whether the connection may carry the next request. */
static int read_reply(int fd, long long deadline, int* reusable) {
    char reply[HEAD_BUF];
    size_t have = 0;
    T_influx_reply r = {};
    *reusable = 0;
    for (;;) {
        int p = have < sizeof reply ? influx_reply_parse(reply, have, &r) : QRV_EPARSE;
        if (p == 1)
            break;
        if (p < 0 || wait_fd(fd, POLLIN, deadline) != 1)
            return QRV_EPARSE;
        ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return QRV_EPARSE;
        have += (size_t)n;
    }
    /* Whatever follows the head is body; more than the body is not ours. */
    if (r.body_len >= 0 && r.body_len <= INFLUX_BODY_DISCARD_MAX) {
        long left = r.body_len - (long)(have - r.head_len);
        char sink[HEAD_BUF];
        while (left > 0) {
            if (wait_fd(fd, POLLIN, deadline) != 1)
                return r.status;
            ssize_t n = recv(fd, sink, left < (long)sizeof sink ? (size_t)left : sizeof sink, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return r.status;
            left -= n;
        }
        *reusable = !r.close && left == 0;
    }
    return r.status;
}

/* Text of the database name fit for a query string. */
static void url_encode(const char* in, char* out, size_t outsize) {
    static const char hex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (; *in && o + 4 < outsize; in++) {
        unsigned char ch = (unsigned char)*in;
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out[o++] = (char)ch;
        } else {
            out[o++] = '%';
            out[o++] = hex[ch >> 4];
            out[o++] = hex[ch & 15];
        }
    }
    out[o] = '\0';
}

int dcl_write_influx_data(int sockfd, char* data) {
    if (sockfd <= 0 || data == nullptr)
        return QRV_EINVAL;
    static char dbname[3 * 64 + 1];
    if (dbname[0] == '\0')
        url_encode(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_QUVDBN), dbname, sizeof dbname);
    size_t len = strlen(data);
    char head[HEAD_BUF];
    int hl = snprintf(head, sizeof head,
                      "POST /write?db=%s&precision=s HTTP/1.1\r\nHost: %s:%d\r\n"
                      "Content-Length: %ld\r\n\r\n",
                      dbname, INFLUX_ADDR, influx_port(), (long)len);
    if (hl > HEAD_BUF - 1) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR,
                          "DCL influx header buffer too small (printed header size would be: %d). "
                          "Please file a bug report.",
                          hl);
        return QRV_ERANGE;
    }
    long long deadline = now_ms() + INFLUX_TIMEOUT_MS;
    if (send_all(sockfd, head, (size_t)hl, deadline) != 0) {
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN, "Error (%d) when writing DCL influx header.",
                          errno);
        return QRV_EFAIL;
    }
    if (send_all(sockfd, data, len, deadline) != 0) {
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN, "Error (%d) when writing DCL influx body.",
                          errno);
        return QRV_EFAIL;
    }
    int reusable = 0;
    int status = read_reply(sockfd, deadline, &reusable);
    if (!reusable)
        drop_connection();
    if (status < 0) {
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN, "Invalid reply from InfluxDB (%s).",
                          "no complete reply in time");
        return QRV_EPARSE;
    }
    if (status >= 200 && status < 300)
        return 0;
    if (status == 400) {
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN | QDL_NOTHROTTLE,
                          "InfluxDB refused a DCL batch as bad data (status %d).", status);
        return QRV_EINVDATA;
    }
    quvlib_debug_area(0, QDA_STATIS, QDL_WARN | QDL_NOTHROTTLE,
                      "InfluxDB did not take a DCL batch (status %d), kept for later.", status);
    return QRV_EFAIL;
}

/* Appends text as a line-protocol string field value: quotes and
 * backslashes escaped. false when it does not fit. */
static bool put_string_field(char* line, size_t size, size_t* len, const char* text) {
    size_t l = *len;
    if (l + 1 >= size)
        return false;
    line[l++] = '"';
    for (const char* t = text ? text : ""; *t; t++) {
        if (*t == '"' || *t == '\\') {
            if (l + 1 >= size)
                return false;
            line[l++] = '\\';
        }
        if (l + 1 >= size)
            return false;
        line[l++] = *t;
    }
    if (l + 1 >= size)
        return false;
    line[l++] = '"';
    line[l] = '\0';
    *len = l;
    return true;
}

/* The record's point into line: its length, 0 for a type that has none, or
 * LINE_BUF when it does not fit. */
static int influx_line(const T_dcl_logitem* c, char* line) {
    T_devid_str ds;
    didstr_fast(ds, c->devid);
    const char* field = dcl_id_str_influx[c->atom.id];
    int n = snprintf(line, LINE_BUF, "devdata,device=%d,devid=%s %s=", (int)c->devid, ds, field);
    if (n >= LINE_BUF)
        return LINE_BUF;
    size_t len = (size_t)n;
    int m;
    switch (c->value.type) {
    case TVT_NUM:
        m = snprintf(line + len, LINE_BUF - len, "%d", c->value.num);
        break;
    case TVT_SBOOL:
        m = snprintf(line + len, LINE_BUF - len, "%d", c->value.num ? 1 : 0);
        break;
    case TVT_LONG:
        m = snprintf(line + len, LINE_BUF - len, "%ld", c->value.lnum);
        break;
    case TVT_ULONG:
        m = snprintf(line + len, LINE_BUF - len, "%lu", (unsigned long)c->value.bnum);
        break;
    case TVT_FLO:
        m = snprintf(line + len, LINE_BUF - len, "%f", c->value.real);
        break;
    case TVT_STR:
        if (!put_string_field(line, LINE_BUF, &len, c->value.str))
            return LINE_BUF;
        m = 0;
        break;
    default:
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN, "DCL item with unsupported type: %d.",
                          (int)c->value.type);
        return 0;
    }
    if (m < 0 || len + (size_t)m >= LINE_BUF)
        return LINE_BUF;
    len += (size_t)m;
    m = snprintf(line + len, LINE_BUF - len, " %ld\n", (long)c->occured);
    if (len + (size_t)m >= LINE_BUF)
        return LINE_BUF;
    return (int)(len + (size_t)m);
}

/* Sends the body; 0 delivered or refused for good (then counted), else a
 * failure that keeps the range. */
static int send_body(int lines) {
    if (influx_fd < 0 && influx_connect() != 0)
        return QRV_EINIT;
    int r = dcl_write_influx_data(influx_fd, body);
    if (r == QRV_EINVDATA) {
        dcl_stats.stream_refused += (unsigned long)lines;
        return 0;
    }
    if (r != 0) {
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN, "Failed to write to influxDB, error %d.", r);
        drop_connection();
        return QRV_EFAIL;
    }
    return 0;
}

int dcl_export_data(int first, int last, long long deadline, int* done) {
    pthread_mutex_lock(&influxdb_output_lock);
    if (body == nullptr)
        body = quvlib_alloc((size_t)maxbodysize + 1, nullptr);
    drop_if_stale();
    int rv = 0;
    if (influx_fd < 0 && influx_connect() != 0)
        rv = QRV_EINIT;
    /* Records before sent count as done once their body is delivered; the
     * records a failed body held are sent again later (a point sent twice
     * overwrites itself). */
    int sent = first;
    size_t blen = 0;
    int lines = 0;
    char line[LINE_BUF];
    int i = first;
    for (; rv == 0 && i < last; i++) {
        const T_dcl_logitem* c = &dcl.proc.items[i].content;
        if (c->atom.id <= DCL_ATOM_NONE || c->atom.id >= DCL_ATOM_MAX ||
            !(dcl_id_logcfg[c->atom.id] & DCL_STREAM_EXPORT))
            continue;
        if (c->devid == 0) {
            quvlib_debug_area(0, QDA_STATIS, QDL_INFO, "DCL item does not contain devid, skipping...");
            continue;
        }
        int ll = influx_line(c, line);
        if (ll == 0)
            continue;
        if (ll >= LINE_BUF) {
            quvlib_debug_area(0, QDA_STATIS, QDL_ERR, "DCL local buffer too small, skipping item.");
            continue;
        }
        if (blen + (size_t)ll > (size_t)maxbodysize) {
            rv = send_body(lines) == 0 ? 0 : QRV_EFAIL;
            blen = 0;
            lines = 0;
            body[0] = '\0';
            if (rv != 0)
                break;
            sent = i;
            if (dcl_now_ms() >= deadline)
                break;
        }
        memcpy(body + blen, line, (size_t)ll + 1);
        blen += (size_t)ll;
        lines++;
    }
    /* The loop ran to the end: the last body holds the rest. */
    if (rv == 0 && i == last) {
        if (blen > 0 && send_body(lines) != 0)
            rv = QRV_EFAIL;
        else
            sent = last;
    }
    if (body != nullptr)
        body[0] = '\0';
    pthread_mutex_unlock(&influxdb_output_lock);
    *done = sent - first;
    return rv;
}
