/* ws_push.cpp -- "puins" installs the agent on one device through the
 * outside program push_agent.py, streaming its output to the user interface
 * while it runs; "psnmp" only takes the push lock. One push at a time: a
 * second one is refused at once, never queued. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "ids.h"
#include "log.h"
#include "newfile.h"
#include "progrun.h"
#include "ws_actions.h"
#include "ws_sms.h"
#include "ws_text.h"

pthread_mutex_t push_process_run = PTHREAD_MUTEX_INITIALIZER;

enum T_push_auth_method : int {
    PUSH_AUTH_NONE = 0,
    PUSH_AUTH_PWD = 1,
    PUSH_AUTH_PWDFILE = 2,
    PUSH_AUTH_KEYFILE = 3,
};
static const char* const push_auth_method_strings[] = {"", "password", "passfile", "keyfile"};
static const char* const push_file_name = "ui_push_file.txt";

#define PUSH_TEXT_SIZE 4096
/* An installation over a slow link takes minutes, never an hour. */
#define PUSH_RUN_LIMIT 1800
static const char* const PUSH_REFUSED = "Error parsing the request (not processed).";

/* 0 with the push lock taken; otherwise the 507 is answered. */
static int push_lock(T_wsreq* ws) {
    int rc = pthread_mutex_trylock(&push_process_run);
    if (rc == 0)
        return 0;
    if (rc != EBUSY)
        quvlib_debug_area(0, QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE,
                          "Error %d when trying to lock push webservice.", rc);
    write_http_response(ws->stack_anchor, 0, ws->fd, HTTP_SERVER_FULL, AERR_INDEX, 1, 0, nullptr, 0,
                        nullptr, 0, 1);
    return -1;
}

int ws_push_snmp(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    free_request_parameters(p, n);
    if (push_lock(ws) != 0)
        return 0;
    ws_oper_result(ws, QRV_EPARSE, PUSH_REFUSED, nullptr);
    pthread_mutex_unlock(&push_process_run);
    return 0;
}

/* A field of the push line: no control byte, and no ':' unless escaped. */
static bool push_field_ok(const char* s, bool colon_ok) {
    for (const unsigned char* c = (const unsigned char*)s; *c; c++)
        if (*c < 0x20 || *c == 0x7f || (*c == ':' && !colon_ok))
            return false;
    return true;
}

/* A device address: no ':' but in an IPv6 address, bare or in brackets. */
static bool push_addr_ok(const char* a) {
    if (!strchr(a, ':'))
        return push_field_ok(a, false);
    struct in6_addr in6;
    size_t n = strlen(a);
    if (a[0] == '[' && n > 2 && a[n - 1] == ']')
        return inet_pton(AF_INET6, std::string(a + 1, n - 2).c_str(), &in6) == 1;
    return inet_pton(AF_INET6, a, &in6) == 1;
}

/* A password or key file the program is to read: a regular file, not a
 * link, inside the directory where the user interface keeps such files;
 * anything else could hand the program any file the daemon can read. */
static bool push_cred_file_ok(int method, const char* path) {
    const char* dir = get_config_conststring(
        QOPT_LEGACY_QD_OPTION, method == PUSH_AUTH_KEYFILE ? QD_KEYSDIR : QD_PWFILESDIR);
    char rdir[PATH_MAX], rpath[PATH_MAX];
    struct stat st;
    if (!dir || !*dir || !realpath(dir, rdir) || lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
        !realpath(path, rpath))
        return false;
    size_t dl = strlen(rdir);
    return strncmp(rpath, rdir, dl) == 0 && rpath[dl] == '/';
}

/* The push line into line (PUSH_TEXT_SIZE bytes), and the same with the
 * credential left out into shown. 0, or -1 for items that do not make one. */
static int push_line(const T_req_param* p, int n, char* line, char* shown) {
    const T_req_param* idstr = get_ws_parameter((T_req_param*)p, (int16_t)n, RP_ID_STR);
    const char* daddr = ws_param_text(get_ws_parameter((T_req_param*)p, (int16_t)n, RP_DEV_ADDR));
    const T_req_param* crtyp = get_ws_parameter((T_req_param*)p, (int16_t)n, RP_AUTH_METHOD);
    const char* crstr = ws_param_text(get_ws_parameter((T_req_param*)p, (int16_t)n, RP_AUTH_STR));
    if (!daddr || !crtyp || !crstr || crtyp->value.num < PUSH_AUTH_PWD ||
        crtyp->value.num > PUSH_AUTH_KEYFILE)
        return -1;
    int method = crtyp->value.num;
    T_devid_str ids = "";
    if (n != 3) {
        const char* t = ws_param_text(idstr);
        int valid = 0;
        if (!t || strlen(t) != 4 || didstr_tonum(t, &valid) == 0 || !valid)
            return -1;
        memcpy(ids, t, 5);
    }
    /* Control bytes or a bare ':' would shift the fields of the line. */
    if (!push_addr_ok(daddr) || !push_field_ok(crstr, method == PUSH_AUTH_PWD))
        return -1;
    if (method != PUSH_AUTH_PWD && !push_cred_file_ok(method, crstr))
        return -1;
    char cred[PUSH_TEXT_SIZE];
    size_t o = 0;
    const char* c = crstr;
    for (; *c && o + 2 < sizeof cred; c++) {
        if (*c == ':' && method == PUSH_AUTH_PWD)
            cred[o++] = '\\';
        cred[o++] = *c;
    }
    cred[o] = '\0';
    if (*c)
        return -1; /* a cut credential is another one */
    const char* sep = ids[0] ? ":" : "";
    int len = snprintf(line, PUSH_TEXT_SIZE, "%s:%s:%s:remove%s%s", daddr,
                       push_auth_method_strings[method], cred, sep, ids);
    snprintf(shown, PUSH_TEXT_SIZE, "%s:%s::remove%s%s", daddr, push_auth_method_strings[method],
             sep, ids);
    explicit_bzero(cred, sizeof cred);
    return len > 0 && len < PUSH_TEXT_SIZE ? 0 : -1;
}

/* The push file left by a push that did not end, removed. */
static void push_leftover_remove() {
    char path[PUSH_TEXT_SIZE];
    snprintf(path, sizeof path, "%s/%s",
             get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SECRETSDIR), push_file_name);
    if (unlink(path) == 0)
        quvlib_debug_area(0, QDA_USERACT, QDL_NOTE | QDL_NOTHROTTLE,
                          "Removed the push file a stopped push left behind.");
}

void ws_secret_leftovers_remove() {
    push_leftover_remove();
    sms_cred_leftovers_remove();
}

/* Writes the push line into a new owner-only file at path. 0 or -1. */
static int push_file_write(const char* path, const char* line) {
    /* A file left by a stop during a push is replaced; never followed. */
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int rc = quvlib_write_all(fd, line, strlen(line));
    if (close(fd) != 0 || rc != 0) {
        unlink(path);
        return -1;
    }
    return 0;
}

/* Sends a piece of the stream; after a failed write the rest is dropped
 * (the output is still read to its end). */
static void push_send(T_wsreq* ws, bool* gone, const char* a, size_t an, const char* b, size_t bn,
                      const char* c, size_t cn) {
    if (*gone)
        return;
    struct iovec iov[3] = {{(void*)a, an}, {(void*)b, bn}, {(void*)c, cn}};
    if (write_fully(ws->fd, iov, 3, request_now_ms() + RESPONSE_WRITE_DEADLINE_MS) < 0)
        *gone = true;
}

/* Streams the program's output lines until it ends or its time is up; the
 * wait status. */
static int push_stream(T_wsreq* ws, pid_t pid, int rfd, const char* prog) {
    bool gone = false;
    write_http_response(ws->stack_anchor, 0, ws->fd, HTTP_OK, AERR_INDEX, 1, 0, nullptr, 0, nullptr,
                        0, 1);
    push_send(ws, &gone, "{\n\"output\":[\n", 13, "", 0, "", 0);
    static const char pre[] = "{ \"line\": \"", post[] = "\" },\n";
    char buf[PUSH_LINE_MAX + 1], esc[PUSH_LINE_MAX + 1];
    size_t have = 0;
    long deadline = request_now_ms() + PUSH_RUN_LIMIT * 1000L;
    bool eof = false;
    while (!eof) {
        long left = deadline - request_now_ms();
        struct pollfd pf = {rfd, POLLIN, 0};
        if (left <= 0)
            break;
        int r = poll(&pf, 1, (int)(left > 60000 ? 60000 : left));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        ssize_t got = read(rfd, buf + have, sizeof buf - 1 - have);
        if (got < 0 && errno == EINTR)
            continue;
        eof = got <= 0;
        have += got > 0 ? (size_t)got : 0;
        /* Every complete line, a line that fills the buffer, and at the end
         * the rest. */
        size_t from = 0;
        for (;;) {
            const char* nl = (const char*)memchr(buf + from, '\n', have - from);
            size_t ln = nl ? (size_t)(nl - (buf + from)) + 1
                        : (have - from == sizeof buf - 1 || (eof && have > from)) ? have - from
                                                                                  : 0;
            if (ln == 0)
                break;
            size_t en = push_json_escape(buf + from, ln, esc);
            push_send(ws, &gone, pre, sizeof pre - 1, esc, en, post, sizeof post - 1);
            from += ln;
        }
        memmove(buf, buf + from, have - from);
        have -= from;
    }
    /* Past its time the program is given a second, then killed; one that
     * closed its output early has what is left of its time. */
    long left_s = (deadline - request_now_ms()) / 1000;
    int status = quvlib_spawn_wait_status(pid, prog, eof && left_s > 1 ? (int)left_s : 1);
    if (status == QRV_EFAIL)
        status = 0xff00;
    char tail[64];
    int tn = snprintf(tail, sizeof tail, "],\n\"operation_result\":{\n\"Code\":\"%d\"}\n}\n",
                      status == 0 ? 0 : -status);
    push_send(ws, &gone, tail, (size_t)tn, "", 0, "", 0);
    return status;
}

int ws_push_insone(T_wsreq* ws) {
    if (push_lock(ws) != 0)
        return 0;
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    char line[PUSH_TEXT_SIZE], shown[PUSH_TEXT_SIZE], path[PUSH_TEXT_SIZE];
    char prog[PUSH_TEXT_SIZE], agents[PUSH_TEXT_SIZE];
    const char* bindir = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_BINDIR);
    int rc = n >= 3 ? push_line(p, n, line, shown) : -1;
    free_request_parameters(p, n);
    if (rc == 0) {
        int pl =
            snprintf(path, sizeof path, "%s/%s",
                     get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SECRETSDIR), push_file_name);
        rc = pl >= 10 && pl < (int)sizeof path ? 0 : -1;
    }
    if (rc == 0 && (snprintf(prog, sizeof prog, "%s/push_agent.py", bindir) >= (int)sizeof prog ||
                    snprintf(agents, sizeof agents, "%s/agents", bindir) >= (int)sizeof agents))
        rc = -1;
    if (rc == 0) {
        char esc[PUSH_TEXT_SIZE];
        quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "Push-line to process: %s",
                          log_text(esc, sizeof esc, shown));
        rc = push_file_write(path, line);
    }
    explicit_bzero(line, sizeof line);
    int fds[2] = {-1, -1};
    pid_t pid = -1;
    if (rc == 0) {
        const char* argv[] = {prog, path, "--agent_dir", agents, nullptr};
        char esc[PUSH_TEXT_SIZE];
        char cmd[3 * PUSH_TEXT_SIZE + 32];
        snprintf(cmd, sizeof cmd, "%s %s --agent_dir %s", prog, path, agents);
        quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "Push-command to execute: %s",
                          log_text(esc, sizeof esc, cmd));
        if (pipe2(fds, O_CLOEXEC) == 0) {
            /* Standard error joins the output the user interface sees. */
            pid = quvlib_spawn_start(argv, nullptr, fds[1], fds[1]);
            close(fds[1]);
        }
        if (pid < 0) {
            rc = -1;
            unlink(path);
        }
    }
    if (rc == 0) {
        push_stream(ws, pid, fds[0], prog);
        unlink(path); /* the password does not outlive the push */
    } else {
        ws_oper_result(ws, QRV_EPARSE, PUSH_REFUSED, nullptr);
    }
    if (fds[0] >= 0)
        close(fds[0]);
    pthread_mutex_unlock(&push_process_run);
    return 0;
}
