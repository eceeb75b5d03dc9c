/* ws_verifycs.cpp -- "csver": checks a custom script before the user
 * interface stores it; nothing is kept. */
#include <cstdio>

#include "ws_actions.h"
#include "ws_frame.h"

#define CS_MIN_SIZE 10
#define CS_MAX_SIZE 4096

/* A printable character or white space of the C locale; 128 and above are
 * neither, whatever the daemon's locale. */
static bool cs_byte_ok(unsigned char c) {
    return (c >= 0x20 && c < 0x7f) || c == ' ' || (c >= '\t' && c <= '\r');
}

int ws_verify_cs(T_wsreq* ws) {
    const T_request_field* f = request_get_field(ws->req, RF_INDEX, RD_DATA);
    if (!f || !f->content)
        return ws_oper_result(ws, QRV_EINVAL, "No script data (script is empty).", nullptr);
    size_t size = f->content_size;
    const unsigned char* s = (const unsigned char*)f->content;
    if (size < CS_MIN_SIZE || size > CS_MAX_SIZE) {
        char msg[300];
        snprintf(msg, sizeof msg, "Script is (%zu) is too small (<%d) or too big (>%d).", size,
                 CS_MIN_SIZE, CS_MAX_SIZE);
        return ws_oper_result(ws, QRV_EINVAL, msg, nullptr);
    }
    if (s[0] != '#' || s[1] != '!')
        return ws_oper_result(ws, QRV_EINVAL, "Script must start with these two characters: #!",
                              nullptr);
    for (size_t i = 2; i < size; i++)
        if (!cs_byte_ok(s[i])) {
            char msg[128];
            snprintf(msg, sizeof msg,
                     "Script contains non-printable or non-ascii chracters, first on position "
                     "%zu.",
                     i + 1);
            return ws_oper_result(ws, QRV_EINVAL, msg, nullptr);
        }
    return ws_answer_own(ws, nullptr);
}
