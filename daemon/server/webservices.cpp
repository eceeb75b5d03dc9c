/* webservices.cpp -- the webservice kinds and their handlers, one slot per
 * request type from REQ_DASHBOARD on. */
#include "webservice.h"
#include "ws_actions.h"
#include "ws_frame.h"
#include "ws_monitor.h"
#include "ws_profiles.h"

const T_ws_handler ws_handlers[REQ_INDEX - REQ_DASHBOARD] = {
    ws_dashb, /* REQ_DASHBOARD    "dashb" */
    ws_getcf, /* REQ_GETCONFIG    "getcf" */
    ws_setcf, /* REQ_SETCONFIG    "setcf" */
    ws_synch, /* REQ_SYNC         "synch" */
    ws_altrd, /* REQ_AL_TRIG_DEVS "altrd" */
    ws_alpad, /* REQ_AL_PAST_DEVS "alpad" */
    ws_clral, /* REQ_AL_CLEAR     "clral" */
    ws_dev_delete, /* REQ_DEV_DELETE   "devde" */
    ws_mgget, /* REQ_MGRP_SUBSET  "mgget" */
    ws_apget, /* REQ_APROF_GET    "apget" */
    ws_apset, /* REQ_APROF_SET    "apset" */
    ws_apdel, /* REQ_APROF_DEL    "apdel" */
    ws_apass, /* REQ_APROF_ASSIGN "apass" */
    ws_push_insone, /* REQ_PUSH_INSONE  "puins" */
    ws_push_snmp, /* REQ_PUSH_SNMP    "psnmp" */
    ws_align, /* REQ_AL_DEV_IGN   "align" */
    ws_act_smsend, /* REQ_ACT_SMSEND   "rasms" */
    ws_verify_cs, /* REQ_VERIFY_CS    "csver" (with its body) */
    ws_reboot, /* REQ_REBOOT       "reboo" */
    ws_cpget, /* REQ_CPROF_GET    "cpget" */
    ws_cpupd, /* REQ_CPROF_UPD    "cpupd" (with its body) */
    ws_cpset, /* REQ_CPROF_SET    "cpset" */
    ws_fwver_new, /* REQ_FWVER_NEW    "fwnew" */
    ws_snmp_new, /* REQ_SNMP_NEW     "snmpn" */
};

int run_webservice(T_wsreq* ws) {
    int t = ws->req->type;
    if (t < REQ_DASHBOARD || t >= REQ_INDEX || !ws_handlers[t - REQ_DASHBOARD])
        return QRV_ENOTIMPLEMENTED;
    return ws_handlers[t - REQ_DASHBOARD](ws);
}
