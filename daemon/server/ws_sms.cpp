/* ws_sms.cpp -- "rasms": one SMS sent through the router the user interface
 * marked for it, by the outside program send_sms.py, tried on the router's
 * IPv4 address and then its IPv6 address until one attempt succeeds. */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "devices.h"
#include "log.h"
#include "mem.h"
#include "progrun.h"
#include "ws_actions.h"
#include "ws_frame.h"
#include "ws_sms.h"

/* The router answers within seconds; a hung login must not hold the
 * listener thread. */
#define SMS_RUN_LIMIT 120
/* Standard error beyond its first line is read and dropped. */
#define SMS_FIRSTLINE_MAX 1024
/* Longest target number and message passed on; a longer one is refused,
 * never cut into another number or a shorter message. */
#define SMS_MSISDN_MAX 64
#define SMS_TEXT_MAX 4096

/* The items' checks; NULL when they pass, else the refusal. */
static const char* sms_check(int dev, const char* msisdn, const char* text) {
    if (dev < 1 || dev > 65534 || !(device_flags((T_devid)dev).load() & POS_USED))
        return "Selected SMS-sending device does not exist.";
    if (strlen(msisdn) < 5)
        return "Target number is too short.";
    if (strlen(msisdn) > SMS_MSISDN_MAX)
        return "Target number is too long.";
    for (const char* c = msisdn; *c; c++)
        if (*c != '+' && (*c < '0' || *c > '9'))
            return "Target number contains invalid character.";
    if (!*text)
        return "Cannot send empty message";
    if (strlen(text) > SMS_TEXT_MAX)
        return "Message text is too long.";
    for (const unsigned char* c = (const unsigned char*)text; *c; c++)
        if (*c < 32 || *c > 126 || *c == '"')
            return "Message text contains disallowed character.";
    return nullptr;
}

/* Runs argv with its standard error read through a pipe: the first line
 * into first (line end kept), the rest dropped, all within the run limit.
 * The wait status, or QRV_EFAIL when the program could not be started. */
static int sms_run(const char* const argv[], std::string* first) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return QRV_EFAIL;
    pid_t pid = quvlib_spawn_start(argv, nullptr, -1, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return QRV_EFAIL;
    }
    long deadline = request_now_ms() + SMS_RUN_LIMIT * 1000L;
    bool line_done = false, eof = false;
    char buf[1024];
    while (!eof) {
        long left = deadline - request_now_ms();
        struct pollfd pf = {fds[0], POLLIN, 0};
        if (left <= 0)
            break;
        int r = poll(&pf, 1, (int)left);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        eof = got <= 0;
        for (ssize_t i = 0; i < got && !line_done; i++) {
            if (first->size() < SMS_FIRSTLINE_MAX)
                first->push_back(buf[i]);
            line_done = buf[i] == '\n';
        }
    }
    close(fds[0]);
    long left_s = (deadline - request_now_ms()) / 1000;
    return quvlib_spawn_wait_status(pid, argv[0], eof && left_s > 1 ? (int)left_s : 1);
}

/* Tries each address in turn; 0 once one attempt sent the message, else
 * the code with the attempts' records (or the start failure) in desc. */
static int sms_send(const T_sms_router* r, bool use_key, const char* cred_path, const char* msisdn,
                    const char* text, char* desc) {
    char prog[4096], mode[32], file[4200], to[SMS_MSISDN_MAX + 16], msg[SMS_TEXT_MAX + 16],
        address[1024], joined[16384];
    const char* bindir = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_BINDIR);
    snprintf(prog, sizeof prog, "%s/send_sms.py", bindir);
    snprintf(mode, sizeof mode, "--mode=%s", use_key ? "keyfile" : "passwd");
    snprintf(file, sizeof file, "--file=%s", cred_path);
    snprintf(to, sizeof to, "--msisdn=%s", msisdn);
    snprintf(msg, sizeof msg, "--message=%s", text);
    std::string records;
    for (const char* addr : r->addr) {
        if (!addr)
            continue;
        snprintf(address, sizeof address, "--address=%s@%s", r->login, addr);
        const char* argv[] = {prog, address, mode, file, to, msg, nullptr};
        snprintf(joined, sizeof joined, "%s %s %s %s %s %s", prog, address, mode, file, to, msg);
        char esc[sizeof joined];
        log_text(esc, sizeof esc, joined);
        quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "About to execute sms command: \"%s\"", esc);
        std::string first;
        int status = sms_run(argv, &first);
        if (status == QRV_EFAIL) {
            quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR,
                              "Unable to execute SMS send script (%s). Report to server admin.",
                              esc);
            snprintf(desc, SMS_DESC_SIZE,
                     "Unable to execute SMS send script. Report to server "
                     "admin.");
            return QRV_EFAIL;
        }
        /* Only a normal exit with 0 is a sent message; a signal is not. */
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return 0;
        char rec[4096];
        snprintf(rec, sizeof rec, "SMS via %s returned %s", addr, first.c_str());
        records += rec;
    }
    snprintf(desc, SMS_DESC_SIZE, "%s", records.c_str());
    return QRV_EFAIL;
}

/* The whole rasms after the items were found; the code, desc filled. */
static int sms_process(T_wsreq* ws, int dev, const char* msisdn, int netdev, const char* text,
                       char* desc) {
    if (const char* why = sms_check(dev, msisdn, text)) {
        snprintf(desc, SMS_DESC_SIZE, "%s", why);
        return QRV_EINVAL;
    }
    T_sms_router r;
    int rc = sms_router_read(ws->db_conn, dev, netdev, &r, desc);
    if (rc != 0)
        return rc;
    /* An empty key is no key: a good password is used then. */
    bool use_key = r.key.data && r.key.len > 0;
    char path[SMS_DESC_SIZE];
    rc = sms_cred_file(use_key ? &r.key : &r.pwd, use_key, path, desc);
    if (rc == 0) {
        rc = sms_send(&r, use_key, path, msisdn, text, desc);
        unlink(path);
    }
    mysql_free_result(r.res);
    return rc;
}

int ws_act_smsend(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    const T_req_param* dev = get_ws_parameter(p, (int16_t)n, RP_DEVICE_ID);
    const char* msisdn = ws_param_text(get_ws_parameter(p, (int16_t)n, RP_DEV_ADDR));
    const T_req_param* netdev = get_ws_parameter(p, (int16_t)n, RP_NUMVAL);
    const char* text = ws_param_text(get_ws_parameter(p, (int16_t)n, RP_STRVAL));
    char* desc = quvlib_alloc(SMS_DESC_SIZE, nullptr);
    int rc;
    if (!dev || !msisdn || !netdev || !text) {
        rc = QRV_EINVAL;
        snprintf(desc, SMS_DESC_SIZE,
                 "Required parameter missing (DeviceID, MSISDN, Interface ID, Message text).");
    } else {
        rc = sms_process(ws, dev->value.num, msisdn, netdev->value.num, text, desc);
        if (rc == 0)
            snprintf(desc, SMS_DESC_SIZE, "SMS send successfully.");
    }
    free_request_parameters(p, n);
    ws_answer_own(ws, get_json_oper_result_string(rc, desc, nullptr, 0, nullptr));
    quvlib_free(desc, nullptr);
    return 0;
}
