/* ws_common.cpp -- small pieces shared by the action webservices. */
#include <unistd.h>

#include <cerrno>

#include "json_result.h"
#include "ws_actions.h"

int ws_oper_result(T_wsreq* ws, int code, const char* msg, const char* extra) {
    get_json_oper_result_string(code, msg, ws->err_resp, ERR_RESP_SIZE, extra);
    return code;
}

const char* ws_param_text(const T_req_param* p) {
    return p && p->value.type == TVT_STR ? p->value.str : nullptr;
}

int ws_write_all(int fd, const char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, buf + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += (size_t)w;
    }
    return 0;
}
