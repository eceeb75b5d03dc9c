/* parse_request.cpp -- one accepted connection served whole: the request read
 * under one deadline, dispatched to the health check, a webservice or the
 * agent protocol, answered exactly once by the common exit, and closed
 * without resetting the answer away. */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "agent.h"
#include "request.h"
#include "webservice.h"

long request_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

static long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

/* Counts of one request's reading, for its debug line. */
struct T_readstats {
    int cycles;     /* read attempts */
    int datareads;  /* reads that brought data */
    int waits;      /* waits for data */
    int first_wait; /* attempt before the first wait, 0 none */
    int last_wait;  /* attempt before the last wait */
    ssize_t last;   /* result of the last read */
};

/* Reads until the request is complete, refused, or the deadline passes;
 * the read result: 0, QRV_EFINAL after the deadline, QRV_EFAIL on error. */
static int read_request(int fd, T_request* req, T_reqread* rr, T_readstats* st) {
    long deadline = request_now_ms() + REQUEST_READ_DEADLINE_MS;
    char chunk[REQUEST_CHUNK];
    while (rr->exit_point == UPE_INDEX) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        st->cycles++;
        st->last = r;
        if (r == 0)
            break;
        if (r > 0) {
            st->datareads++;
            request_take(req, rr, chunk, (size_t)r);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN, "Error %d when reading request.", errno);
            rr->exit_point = UPE_READERR;
            return QRV_EFAIL;
        }
        if (request_endmarker_seen(req, rr)) {
            rr->exit_point = UPE_REQCOMP;
            break;
        }
        long left = deadline - request_now_ms();
        int ready = 0;
        if (left > 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            ready = poll(&pf, 1, (int)left);
            if (st->waits++ == 0)
                st->first_wait = st->cycles;
            st->last_wait = st->cycles;
        }
        /* The count is of the waits made, the one that ran out included. */
        if (ready == 0) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Too many (%d) re-reads on request.",
                              st->waits);
            rr->exit_point = UPE_TIMEO;
            return QRV_EFINAL;
        }
    }
    return 0;
}

/* Takes the sending side down and discards what the peer still sends, within
 * bounds, so that closing with unread bytes does not reset the answer. A
 * request read to its end leaves nothing in flight: only what has arrived is
 * discarded; otherwise the peer's end is awaited. */
static void drain_and_close(int fd, bool read_whole) {
    shutdown(fd, SHUT_WR);
    long deadline = request_now_ms() + REQUEST_DRAIN_MS;
    long drained = 0;
    char sink[REQUEST_CHUNK];
    while (drained < REQUEST_DRAIN_MAX) {
        ssize_t r = read(fd, sink, sizeof sink);
        if (r > 0) {
            drained += r;
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR) || read_whole)
            break;
        long left = deadline - request_now_ms();
        struct pollfd pf = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, (int)left) == 0)
            break;
    }
    close(fd);
}

/* The status an unanswered result selects. */
static T_http_code exit_status(int rv) {
    switch (rv) {
    case QRV_ENOTREADY:
    case QRV_EAUTH:
        return HTTP_NOT_ALLOWED;
    case QRV_ENOMATCH:
        return HTTP_INVALID_DEVID;
    case QRV_EFAIL:
        return HTTP_GENERR;
    default:
        return HTTP_INVALID_REQUEST;
    }
}

int parse_request(void* stack_anchor, MYSQL* db_conn, T_memcaller_source* caller, int fd,
                  int dcl_token, CURL* curl_handle) {
    (void)caller;
    long t0 = now_us();
    T_request req;
    T_reqread rr;
    request_init(&req, &rr);
    T_readstats st = {};
    char err_resp[ERR_RESP_SIZE] = "";

    int rv = read_request(fd, &req, &rr, &st);
    if (rr.exit_point == UPE_INDEX)
        rr.exit_point = UPE_PARSEERR;
    if (checkdebug(QDA_DEVDATA, QDL_DEBUG, 0))
        quvlib_debug_area(0, QDA_LOWLEV, QDL_DEBUG,
                          "R.typ %d: %ld usec/%d code/%ld clen/%d cstart/%ld size/%d c/%ddatac/f/l "
                          "wcl: %d/%d, exit %d",
                          req.type, now_us() - t0, (int)st.last, rr.content_length,
                          (int)rr.header_length, (long)req.raw_content_size, st.cycles,
                          st.datareads, st.first_wait, st.last_wait, rr.exit_point);

    if (rv == 0) {
        if (rr.exit_point == UPE_SERVMASK)
            rv = QRV_EAUTH;
        else if ((rr.exit_point != UPE_REQCOMP && rr.exit_point != UPE_SERVOK &&
                  rr.exit_point != UPE_ZEROBYTES && rr.exit_point != UPE_NOBODY) ||
                 req.type == REQ_INDEX)
            rv = QRV_EPARSE;
    }

    T_wsreq ws = {stack_anchor, &req, "", db_conn, curl_handle, fd, dcl_token, err_resp};
    if (rr.possible_params >= 0 && (size_t)rr.possible_params <= req.raw_content_size)
        ws.params = req.raw_content + rr.possible_params;
    if (rv == 0) {
        bool has_body = rr.header_length >= 0 && (size_t)rr.header_length < req.raw_content_size;
        bool simple_only = (!has_body && rr.separator_len == 0) || rr.exit_point == UPE_NOBODY;
        if (req.type == REQ_HEALTHCHECK) {
            write_http_response(stack_anchor, 0, fd, HTTP_OK, AERR_INDEX, 0, 0,
                                healthcheck_text(), 0, nullptr, 0, 0);
        } else if (rr.exit_point == UPE_SERVOK) {
            rv = run_webservice(&ws); /* the webservices that need no body */
        } else if (req.type == REQ_SNMP_NEW) {
            rv = run_webservice(&ws); /* framed like those with a body, but uses none */
        } else if (simple_only || (rr.separator_len && !has_body)) {
            rv = QRV_EPARSE;
        } else {
            if (rr.separator_len) {
                rv = request_split_multipart(&req, &rr);
                if (rv == 0 && req.elems == 0) {
                    quvlib_debug_area(0, QDA_DEVREG | QDA_DEVDATA, QDL_NOTE,
                                      "Invalid request (type:%d/fields:%d/content:%s), ignoring.",
                                      req.type, req.elems, req.fields ? "yes" : "no");
                    rv = QRV_EPARSE;
                }
            }
            if (rv == 0) {
                if (req.type < REQ_SHORT_INDEX)
                    process_request(stack_anchor, &req, fd, dcl_token);
                else
                    rv = run_webservice(&ws); /* "csver" and "cpupd" with their body */
            }
        }
    }

    /* Common exit: every request gets exactly one answer. */
    if (rv != 0)
        write_http_response(stack_anchor, 0, fd, exit_status(rv), AERR_INDEX, err_resp[0] == '\0',
                            0, err_resp, 0, nullptr, 0, 1);
    else if (err_resp[0])
        write_http_response(stack_anchor, 0, fd, HTTP_OK, AERR_INDEX, 0, 0, err_resp, 0, nullptr,
                            0, 1);
    request_free(&req);
    drain_and_close(fd, rr.exit_point == UPE_REQCOMP);
    return rv;
}
