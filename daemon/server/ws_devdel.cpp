/* ws_devdel.cpp -- "devde": deletes one device from memory and database. */
#include "devdel.h"
#include "log.h"
#include "ws_actions.h"

int ws_dev_delete(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    const T_req_param* id = get_ws_parameter(p, (int16_t)n, RP_DEVICE_ID);
    bool has_id = id != nullptr;
    int num = id ? id->value.num : -1;
    free_request_parameters(p, n);
    /* Items without a device id delete nothing: answered as no items, never
     * as a success. */
    if (!has_id) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - no device id parameter for REQ_DEL_DELETE "
                          "webservice");
        return QRV_ENOMATCH;
    }
    if (num < 0 || num > 65534)
        return QRV_ENOMATCH;
    int rv = device_deletion((T_devid)num, 0);
    if (rv == QRV_EDBQ)
        rv = QRV_EFAIL; /* the row is marked again by a later deletion: a server fault */
    if (rv != 0)
        return rv;
    quvlib_debug_area(0, QDA_USERACT, QDL_WARN,
                      "DELETE_DEVICE webservice: code:%d, msg:%s extramsg:%s", 0, "success", "");
    ws_oper_result(ws, 0, "success", nullptr);
    return 0;
}
