/* ws_common.cpp -- small pieces shared by the action webservices. */
#include "json_result.h"
#include "ws_actions.h"

int ws_oper_result(T_wsreq* ws, int code, const char* msg, const char* extra) {
    get_json_oper_result_string(code, msg, ws->err_resp, ERR_RESP_SIZE, extra);
    return code;
}

const char* ws_param_text(const T_req_param* p) {
    return p && p->value.type == TVT_STR ? p->value.str : nullptr;
}
