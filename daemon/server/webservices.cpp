/* webservices.cpp -- the webservice kinds and their handlers, one slot per
 * request type from REQ_DASHBOARD on. */
#include "webservice.h"
#include "ws_frame.h"
#include "ws_monitor.h"

const T_ws_handler ws_handlers[REQ_INDEX - REQ_DASHBOARD] = {
    ws_dashb, /* REQ_DASHBOARD    "dashb" */
    ws_getcf, /* REQ_GETCONFIG    "getcf" */
    ws_setcf, /* REQ_SETCONFIG    "setcf" */
    ws_synch, /* REQ_SYNC         "synch" */
    ws_altrd, /* REQ_AL_TRIG_DEVS "altrd" */
    ws_alpad, /* REQ_AL_PAST_DEVS "alpad" */
    ws_clral, /* REQ_AL_CLEAR     "clral" */
    nullptr, /* REQ_DEV_DELETE   "devde" */
    ws_mgget, /* REQ_MGRP_SUBSET  "mgget" */
    nullptr, /* REQ_APROF_GET    "apget" */
    nullptr, /* REQ_APROF_SET    "apset" */
    nullptr, /* REQ_APROF_DEL    "apdel" */
    nullptr, /* REQ_APROF_ASSIGN "apass" */
    nullptr, /* REQ_PUSH_INSONE  "puins" */
    nullptr, /* REQ_PUSH_SNMP    "psnmp" */
    ws_align, /* REQ_AL_DEV_IGN   "align" */
    nullptr, /* REQ_ACT_SMSEND   "rasms" */
    nullptr, /* REQ_VERIFY_CS    "csver" (with its body) */
    nullptr, /* REQ_REBOOT       "reboo" */
    nullptr, /* REQ_CPROF_GET    "cpget" */
    nullptr, /* REQ_CPROF_UPD    "cpupd" (with its body) */
    nullptr, /* REQ_CPROF_SET    "cpset" */
    nullptr, /* REQ_FWVER_NEW    "fwnew" */
    nullptr, /* REQ_SNMP_NEW     "snmpn" */
};

int run_webservice(T_wsreq* ws) {
    int t = ws->req->type;
    if (t < REQ_DASHBOARD || t >= REQ_INDEX || !ws_handlers[t - REQ_DASHBOARD])
        return QRV_ENOTIMPLEMENTED;
    return ws_handlers[t - REQ_DASHBOARD](ws);
}
