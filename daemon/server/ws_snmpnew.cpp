/* ws_snmpnew.cpp -- "snmpn": SNMP devices are not added through the daemon;
 * the webservice only says so. */
#include "log.h"
#include "ws_actions.h"

int ws_snmp_new(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    free_request_parameters(p, n);
    const char* msg = "This webservice is not active.";
    quvlib_debug_area(0, QDA_USERACT, QDL_WARN,
                      "REQ_SNMP_NEW webservice: code:%d, msg:%s extramsg:%s", QRV_EPARSE, msg, "");
    ws_oper_result(ws, QRV_EPARSE, msg, nullptr);
    return 0;
}
