/* ws_cpget.cpp -- "cpget": one configuration profile's own values as JSON,
 * named by a device (its automatic profile) or by the profile's id. */
#include "confprof.h"
#include "ws_profiles.h"
#include "wsparams.h"

int ws_cpget(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    int rv = 0;
    const char* missing = nullptr;
    T_profile* prof = nullptr;
    if (n < 1 || (items[0].parameter != RP_DEVICE_ID && items[0].parameter != RP_NUMVAL)) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - configuration profile parameter for "
                          "REQ_CPROF_GET webservice");
        rv = QRV_EINVAL; /* header-only 400 */
    } else if (items[0].parameter == RP_DEVICE_ID) {
        int dev = items[0].value.num;
        if (!valid_devid(dev) || !(device_flags((T_devid)dev).load() & POS_USED))
            missing = "Specified device does not exist";
        else if (!(prof = conf_profile_getcreate(nullptr, 0, (T_devid)dev, nullptr, 0, 0, 0, 0)))
            missing = "Profile for specified device does not exist";
    } else {
        int id = items[0].value.num;
        if (id == 0 || !(prof = conf_profile_getcreate(nullptr, id, 0, nullptr, 0, 0, 0, 0)))
            missing = "Requested profile does not exist";
    }
    if (missing) {
        ws_prof_result(ws, QRV_ENOMATCH, missing);
    } else if (prof) {
        /* The values are copied under the profile's lock: cpupd replaces them. */
        char* text = dump_profile_json(prof);
        write_http_response(ws->stack_anchor, 0, ws->fd, HTTP_OK, AERR_INDEX, 0, 0, text, 0,
                            nullptr, 0, 1);
        quvlib_free(text, nullptr);
    }
    free_request_parameters(items, n);
    return rv;
}
