/* response.cpp -- the one answer writer: status line, length and type, body
 * in one of its forms, written whole to the non-blocking socket within a
 * deadline; and the two answer texts shared by all listener threads. */
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "request.h"

// Works through the iovec array in place, so after the call the entries no longer describe the
// original data; a caller that needs them must use them first.
ssize_t write_fully(int fd, struct iovec* iov, int iovcnt, long deadline_ms) {
    ssize_t done = 0;
    while (iovcnt > 0) {
        // An empty entry is stepped over here because sending nothing but empty entries returns 0,
        // which would advance nothing and loop forever.
        if (iov->iov_len == 0) {
            iov++, iovcnt--;
            continue;
        }
        struct msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = iovcnt;
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE,
        // whose default action ends the whole process.
        ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return -1;
            // The time left is recomputed from the one fixed deadline at each wait, so a peer that
            // reads slowly can't extend it by accepting a few bytes at a time.
            long left = deadline_ms - request_now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            struct pollfd pf = {fd, POLLOUT, 0};
            if (poll(&pf, 1, (int)left) < 0 && errno != EINTR)
                return -1;
            continue;
        }
        done += w;
        // Drops the entries sent in full, then trims the one cut short: with a head of 80 and a
        // body of 1000 bytes, a send of 200 removes the head and leaves 880 bytes from body offset
        // 120. Testing w first keeps the loop from reading past the last entry.
        while (w > 0 && (size_t)w >= iov->iov_len) {
            w -= iov->iov_len;
            iov++, iovcnt--;
        }
        if (w > 0) {
            iov->iov_base = (char*)iov->iov_base + w;
            iov->iov_len -= w;
        }
    }
    return done;
}

ssize_t write_http_response(void* stack_anchor, T_devid devid, int filedes,
                            T_http_code http_result, T_aerr_code aerr, int header_only,
                            int binary_content, const char* app_response, int agent_delay,
                            const char* content, size_t content_size, int skip_delay) {
    (void)stack_anchor;
    if (filedes < 1 || (content && content_size == 0) || (!content && content_size != 0))
        return 0;
    // The cast makes negative values large, so one comparison guards the http_responses lookup at
    // both ends.
    if ((unsigned)http_result >= HTTP_INDEX)
        http_result = HTTP_GENERR;

    char* text = nullptr;
    const char* body = nullptr;
    size_t body_len = 0;
    // A binary body is sent straight from content; aerr, app_response and agent_delay have no
    // effect on it.
    if (binary_content && !header_only) {
        body = content;
        body_len = content_size;
    } else if (!header_only) {
        char delay[7];
        snprintf(delay, sizeof delay, "%d", agent_delay);
        const char* code = (unsigned)aerr < AERR_INDEX ? aerr_responses[aerr] : nullptr;
        const char* app = app_response ? app_response : "";
        /* Sized exactly before it is filled. */
        size_t n = (code ? strlen(code) + 1 : 0) + strlen(app) +
                   (skip_delay ? 0 : 1 + strlen(delay)) + (content ? 2 + content_size : 0);
        text = quvlib_alloc(n + 1, nullptr);
        size_t o = 0;
        auto put = [&](const char* s, size_t len) {
            memcpy(text + o, s, len);
            o += len;
        };
        if (code) {
            put(code, strlen(code));
            put(":", 1);
        }
        put(app, strlen(app));
        if (!skip_delay) {
            put(":", 1);
            put(delay, strlen(delay));
        }
        if (content) {
            put("\r\n", 2);
            put(content, content_size);
        }
        body = text;
        body_len = o;
    }

    char head[160];
    int hl;
    if (header_only)
        hl = snprintf(head, sizeof head, "%s\r\n\r\n", http_responses[http_result]);
    else
        hl = snprintf(head, sizeof head, "%s\r\nContent-Length: %ld\r\nContent-Type: %s\r\n\r\n",
                      http_responses[http_result], (long)body_len,
                      binary_content ? "application/octec-stream" : "text/plain");

    struct iovec iov[2] = {{head, (size_t)hl}, {(void*)body, body_len}};
    // The dump must come before the send, which alters iov; it therefore records the intended
    // answer even if the write then fails.
    if (devid && dump_responses(devid))
        dump_write(devid, DDF_DATARESP, iov, body_len ? 2 : 1);
    ssize_t w = write_fully(filedes, iov, body_len ? 2 : 1,
                            request_now_ms() + RESPONSE_WRITE_DEADLINE_MS);
    // Keeps the errno of a failed write for the caller, since freeing may change it.
    int saved = errno;
    quvlib_free(text, nullptr);
    errno = saved;
    return w;
}

const char* healthcheck_text() {
    static char text[96];
    static std::once_flag once;
    // The process id is fixed at the first call; concurrent first callers wait until the text is
    // complete.
    std::call_once(once, [] {
        snprintf(text, sizeof text, "%d/Tavikwatch %hu.%hu.%hu.%hu on-line", (int)getpid(),
                 quvex_version[0], quvex_version[1], quvex_version[2], quvex_version[3]);
    });
    return text;
}

const char* ok_jresp_text() {
    static char* text;
    static std::once_flag once;
    // The string is kept for the life of the process and shared, so callers must not free it.
    std::call_once(once, [] { text = get_json_oper_result_string(0, "", nullptr, 0, nullptr); });
    return text;
}
