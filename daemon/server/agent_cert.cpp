/* agent_cert.cpp -- the certificate update: the server's certificate
 * encrypted with the device's own tokens, so that only the device reads it. */
#include <unistd.h>

#include "agent_answer.h"
#include "fcrypt.h"
#include "registry.h"

// Serves an agent the server's certificate, encrypted under tokens stored for its own device.
// Protocol version, server id and device id are checked in that order, and the first failure sets
// an answer code with a delay of 600 or 3600 seconds and returns. The device's two tokens are
// copied under its update lock, dev_token as key and cert_token as iv, and the file is encrypted
// only after the lock is released. The result goes into the answer state, which the common tail of
// process_request sends.
void agent_certupdate(T_request* req, T_agent_answer* ans) {
    agent_answer_set(ans, "", 0);
    const T_request_field* f = request_get_field(req, RF_PROTVER, RD_INDEX);
    if (f == nullptr) {
        quvlib_debug_area(0, QDA_DEVSYNC, QDL_NOTE,
                          "Ignoring invalid cert update request - protocol version missing");
        ans->response_aerr = AERR_COMME;
        ans->rv = 3600;
        return;
    }
    if (agent_field_number(f) <= 0) {
        quvlib_debug_area(0, QDA_DEVSYNC, QDL_NOTE,
                          "Ignoring invalid cert update request - unknown protocol version.");
        ans->response_aerr = AERR_COMME;
        ans->rv = 3600;
        return;
    }
    if (int sv = agent_servid_check(req, QDA_DEVSYNC, "cert update")) {
        ans->response_aerr = AERR_NESER;
        ans->rv = sv == SERVID_MISSING ? 3600 : 600;
        return;
    }
    f = request_get_field(req, RF_DEVID, RD_INDEX);
    if (f == nullptr) {
        quvlib_debug_area(0, QDA_DEVSYNC, QDL_NOTE,
                          "Dropping cert update request - Device ID is missing");
        ans->response_aerr = AERR_INVID;
        ans->rv = 600;
        return;
    }
    int valid = 0;
    int dev = didstr_tonum(f->content, &valid);
    /* The slot and its tokens are read under the update lock: a slot being
     * taken shows POS_USED before its tokens are written. */
    bool known = valid && valid_devid(dev);
    T_key128 key, iv;
    if (known) {
        lock_deviceupd((T_devid)dev, LCK_NOLOCKER, 0);
        uint16_t flags = device_flags((T_devid)dev).load();
        // A slot counts only when POS_USED is set and DELETED is clear; otherwise key and iv stay
        // unfilled, and the refusal below returns before they are used.
        known = !(flags & DELETED) && (flags & POS_USED);
        if (known) {
            xstr_128_convert_char(d_devices[dev].dev_token, key);
            xstr_128_convert_char(d_devices[dev].cert_token, iv);
        }
        unlock_deviceupd((T_devid)dev);
    }
    if (!known) {
        quvlib_debug_area(0, QDA_DEVSYNC, QDL_NOTE,
                          "Dropping cert update request - provided DevID is invalid.");
        ans->response_aerr = AERR_INVID;
        ans->rv = 3600;
        return;
    }
    ans->devid = (T_devid)dev;
    const char* path = agent_certpath();
    if (access(path, F_OK) != 0) {
        ans->response_aerr = AERR_NOTEX;
        return;
    }
    ans->encrypted_pem = encrypt_file(path, key, iv);
    if (ans->encrypted_pem == nullptr) {
        ans->response_aerr = AERR_SERVE;
        return;
    }
    ans->response_aerr = AERR_OK;
    // The body points into the buffer that encrypted_pem owns, so that buffer must outlive the
    // sending of the answer.
    ans->response_content = ans->encrypted_pem;
    ans->response_content_size = strlen(ans->encrypted_pem);
}
