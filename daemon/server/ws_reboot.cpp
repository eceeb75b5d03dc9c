/* ws_reboot.cpp -- "reboo": a reboot command for each named device, to go
 * out with the device's next answer. */
#include "export.h"
#include "ids.h"
#include "log.h"
#include "registry.h"
#include "ws_actions.h"

// Turns a list of device ids into pending reboot marks and one summary answer. The handler passes
// each well-formed id to schedule_reboot, which sets the device's bit in a_upflags under its
// update lock, and the tallied results end up in ws->err_resp. An id repeated in one request finds
// its bit already set, unless it was cleared in between.
#define REBOOT_BIT (1u << (KEY_REBOOT - 1))
#define REBOOT_ANSWER_SIZE 200

/* Schedules one used device: 1 scheduled, 0 already pending, -1 refused.
 * The pending bit is read under the lock that guards its setting. */
static int schedule_reboot(T_devid dev) {
    T_devid_str ids;
    didstr_fast(ids, dev);
    // Checked without the lock first, so an unused id is refused without taking it; the state can
    // change before the lock is held, hence the second check.
    if (!(device_flags(dev).load() & POS_USED)) {
        quvlib_debug_area(dev, QDA_USERACT, QDL_DEBUG,
                          "Ignoring invalid device reboot request. [%d:%s]", (int)dev, ids);
        return -1;
    }
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    // Stays -1 when valid_export turns the reboot down.
    int r = -1;
    if (!(device_flags(dev).load() & POS_USED)) {
        r = -1; /* deleted meanwhile */
    } else if (a_upflags[dev].ff_exporter & REBOOT_BIT) {
        r = 0;
    } else if (valid_export(dev, KEY_REBOOT, US_USER)) {
        deviceflag_add(dev, DATA_PRESENT);
        a_upflags[dev].ff_exporter |= REBOOT_BIT;
        quvlib_debug_area(dev, QDA_USERACT, QDL_INFO, "Device reboot scheduled. [%d:%s]", (int)dev,
                          ids);
        quvlib_debug_area(dev, QDA_DEVSYNC, QDL_DEBUG, "%s: Setting FF exporter flag: %d [%d:%s]",
                          __func__, (int)KEY_REBOOT, (int)dev, ids);
        r = 1;
    }
    unlock_deviceupd(dev);
    return r;
}

int ws_reboot(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    int scheduled = 0, already = 0, total = 0;
    // Only logged here: the loop then does not run, and total 0 leads to the QRV_EINVAL answer.
    if (n <= 0)
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - no device id parameter for REQ_REBOOT webservice");
    for (int i = 0; i < n; i++) {
        if (p[i].parameter != RP_DEVICE_ID || p[i].value.num < 1 || p[i].value.num > 65534) {
            quvlib_debug_area(0, QDA_USERACT, QDL_INFO, "Invalid device-reboot WS parameters.");
            continue;
        }
        // Refused devices count too, malformed items do not.
        total++;
        int r = schedule_reboot((T_devid)p[i].value.num);
        scheduled += r == 1;
        already += r == 0;
    }
    free_request_parameters(p, n);

    char buf[REBOOT_ANSWER_SIZE];
    if (total > 0) {
        // One scheduled device is enough for code 0: results 1, 0 and -1 give "Success: 1,
        // Already: 1, Total: 3"; 0 and -1 give QRV_ENOTUNIQUE, -1 alone QRV_ENOMATCH.
        int code = scheduled ? 0 : already ? QRV_ENOTUNIQUE : QRV_ENOMATCH;
        char desc[96];
        snprintf(desc, sizeof desc, "Success: %d, Already: %d, Total: %d", scheduled, already,
                 total);
        quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "%s", desc);
        get_json_oper_result_string(code, desc, buf, sizeof buf, nullptr);
    } else {
        get_json_oper_result_string(QRV_EINVAL, "Error calling webservice.", buf, sizeof buf,
                                    nullptr);
    }
    snprintf(ws->err_resp, ERR_RESP_SIZE, "%s", buf);
    return 0;
}
