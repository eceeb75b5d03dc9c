/* ws_options.cpp -- "getcf" lists the user-level options, "setcf" sets one
 * (optid, value), drops its user value in memory (optid alone) or saves all
 * user values to user.ini (optid=0 alone). */
#include "config.h"
#include "json_result.h"
#include "mem.h"
#include "values.h"
#include "ws_frame.h"
#include "wsparams.h"

int ws_answer_own(T_wsreq* ws, char* text) {
    write_http_response(ws->stack_anchor, 0, ws->fd, HTTP_OK, AERR_INDEX, 0, 0, text ? text : "",
                        0, nullptr, 0, 1);
    quvlib_free(text, nullptr);
    return 0;
}

int ws_getcf(T_wsreq* ws) {
    return ws_answer_own(ws, get_user_config(0, 0, 0, nullptr));
}

/* An option name that reads strictly as the number 0 asks for the rewrite. */
static bool names_zero(const char* name) {
    T_var_value src = {};
    src.type = TVT_STR;
    src.str = const_cast<char*>(name);
    T_var_value n = {};
    n.type = TVT_NUM;
    return convert_var_value(&n, &src, PF_STRICT_NUMBER, 0, 0, 0) == 0 && n.num == 0;
}

/* optid alone: the user value goes from memory only; the file keeps it
 * until the next rewrite. */
static char* reset_option(const char* name) {
    T_quvex_option_id id = QOPT_MAX;
    int rc = process_cfg_keyval(QOF_LVL_USER, name, nullptr, &id);
    if (rc == 0)
        return get_user_config(id, 1, 0, "");
    if (rc == QRV_ENOTEXIST && names_zero(name))
        rc = write_user_config();
    return get_errdesc_configwrite(rc, 1);
}

/* A value the option refuses (unconvertible) leaves memory and user.ini as
 * they were and is answered with its own code. */
static char* set_option(const char* name, T_var_value* value) {
    T_quvex_option_id id = QOPT_MAX;
    int rc = process_cfg_keyval(QOF_LVL_USER, name, value, &id);
    if (rc < 0 || id == QOPT_MAX)
        return get_errdesc_configwrite(rc, 1);
    int wrc = write_user_config();
    char* desc = get_errdesc_configwrite(wrc, 0);
    char* text = get_user_config(id, 1, wrc, desc);
    quvlib_free(desc, nullptr);
    return text;
}

int ws_setcf(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    char* text;
    bool named = n >= 1 && p[0].parameter == RP_OPTION_ID;
    if (n == 1)
        text = named ? reset_option(p[0].value.str)
                     : get_json_oper_result_string(QRV_EINVAL, "Invalid parameter", nullptr, 0,
                                                   nullptr);
    else if (n == 2)
        text = named ? set_option(p[0].value.str, &p[1].value) : get_errdesc_configwrite(QRV_EINVAL, 1);
    else
        text = get_json_oper_result_string(QRV_EINVAL, "Invalid parmeter", nullptr, 0, nullptr);
    free_request_parameters(p, n);
    return ws_answer_own(ws, text);
}
