/* ws_actions.h -- the webservices that act on devices and on files the user
 * interface left on the server (reboot, deletion, firmware registration,
 * custom-script check), start outside programs (agent push, SMS), or only
 * answer that they are not active. */
#pragma once

#include <pthread.h>

#include "webservice.h"
#include "wsparams.h"

int ws_reboot(T_wsreq* ws);      /* "reboo" */
int ws_dev_delete(T_wsreq* ws);  /* "devde" */
int ws_fwver_new(T_wsreq* ws);   /* "fwnew" */
int ws_verify_cs(T_wsreq* ws);   /* "csver" */
int ws_snmp_new(T_wsreq* ws);    /* "snmpn" */
int ws_push_insone(T_wsreq* ws); /* "puins" */
int ws_push_snmp(T_wsreq* ws);   /* "psnmp" */
int ws_act_smsend(T_wsreq* ws);  /* "rasms" */

/* Removes what a push or an SMS killed mid-way left: the push file (a
 * password in clear) and decoded router credentials. Only at start-up,
 * before any listener runs; nothing but those exact names is touched. */
void ws_secret_leftovers_remove();

/* One agent push at a time across all listener threads; only ever tried. */
extern pthread_mutex_t push_process_run;

/* The JSON operation result (description followed by extra, either may be
 * NULL) in the frame's answer buffer; returns code. */
int ws_oper_result(T_wsreq* ws, int code, const char* msg, const char* extra);

/* The text of a parameter item, or NULL when it is missing or not a text. */
const char* ws_param_text(const T_req_param* p);
