/* webservice.h -- what a user-interface webservice sees of its request, and
 * the table the front end dispatches the webservice kinds through. */
#pragma once

#include "request.h"

/* One webservice call; lives on the listener thread's stack. */
struct T_wsreq {
    void* stack_anchor;
    T_request* req;       /* raw_content and, for "csver" and "cpupd", the body */
    const char* params;   /* parameter text of the path (never null) */
    MYSQL* db_conn;       /* the listener thread's connection */
    CURL* curl_handle;    /* the thread's URL-decoding handle */
    int fd;               /* the socket, for an answer written by the handler */
    int dcl_token;        /* the thread's change-log token */
    char* err_resp;       /* ERR_RESP_SIZE bytes, empty on entry */
};

/* A handler either writes its whole answer and returns 0 with err_resp empty,
 * or fills err_resp and returns the code that selects the status. */
typedef int (*T_ws_handler)(T_wsreq* ws);

/* Indexed by type - REQ_DASHBOARD; null: not served here (status 400). */
extern const T_ws_handler ws_handlers[REQ_INDEX - REQ_DASHBOARD];

/* Runs the webservice of req->type; QRV_ENOTIMPLEMENTED when none serves it. */
int run_webservice(T_wsreq* ws);
