/* ws_profresult.cpp -- the operation-result answers the profile webservices
 * leave for the front end's common exit. */
#include "json_result.h"
#include "ws_profiles.h"
#include "wsparams.h"

void ws_prof_result(T_wsreq* ws, int code, const char* text) {
    get_json_oper_result_string(code, text, ws->err_resp, ERR_RESP_SIZE, nullptr);
}

void ws_prof_result_cw(T_wsreq* ws, int code) {
    char* text = get_errdesc_configwrite(code, 0);
    ws_prof_result(ws, code, text);
    quvlib_free(text, nullptr);
}
