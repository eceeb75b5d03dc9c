/* ws_sync.cpp -- "synch": the user interface asks the daemon to re-read what
 * it changed in the database: everything (no parameters: a change-intake
 * cycle of fromdb_syncer now), one table, a script mapping, or the change
 * log's settings. Every coded answer but the sync-all one carries Code 1,
 * also on success: the user interface reads it so. */
#include "custscripts.h"
#include "dcl.h"
#include "json_result.h"
#include "mem.h"
#include "simpletable_sync.h"
#include "threads.h"
#include "values.h"
#include "ws_frame.h"
#include "wsparams.h"

/* A parameter as a number: a number item as it is, a text item read
 * strictly (it must begin with a digit). */
static bool param_int(const T_req_param* p, int* out) {
    if (p->value.type == TVT_NUM) {
        *out = p->value.num;
        return true;
    }
    T_var_value n = {};
    n.type = TVT_NUM;
    if (convert_var_value(&n, &p->value, PF_STRICT_NUMBER, 0, 0, 0) != 0)
        return false;
    *out = n.num;
    return true;
}

static char* coded(int code, const char* text) {
    return get_json_oper_result_string(code, text, nullptr, 0, nullptr);
}

/* optid=0&nval=<table>: one table or mapping read again. */
static char* table_sync(T_wsreq* ws, int table) {
    switch (table) {
    case DT_CUSTOM_SCRIPTS:
        if (simpletable_sync(ws->stack_anchor, "ws_synch", "table", ws->db_conn,
                             DT_CUSTOM_SCRIPTS, DBSF_FROM, -1, nullptr) != 0)
            return coded(1, "Failed to sync DB table.");
        return coded(1, "DB table has been synced.");
    case DT_CS_APROF_MAP:
        reread_custscript_mapping(ws->db_conn, 1, 1, 0);
        return nullptr;
    case DT_CS_DEVT_MAP:
        reread_custscript_mapping(ws->db_conn, 0, 1, 0);
        return nullptr;
    case DT_SIM_CARDS:
        return nullptr;
    default:
        return coded(1, "Unknown DB table (cannot sync).");
    }
}

/* optid=<kind>&nval=<n>[&...]. */
static char* option_sync(T_wsreq* ws, const T_req_param* p, int n) {
    int kind, table = -1;
    if (!param_int(&p[0], &kind))
        return coded(1, "Unknown sync option value.");
    if (!ws->db_conn)
        return coded(1, "Invalid DB connection");
    switch (kind) {
    case 0:
        if (n > 2)
            return coded(1, "DB table index is missing.");
        param_int(&p[1], &table); /* nval is a number item */
        return table_sync(ws, table);
    case 1:
        return n > 2 ? coded(1, "Commit sync - commit number is missing.") : nullptr;
    case 2:
        quvlib_debug_area(0, QDA_USERACT, QDL_NOTE, "Reloading DCL atom logging configuration.");
        dcl_init(ws->db_conn);
        return nullptr;
    default:
        return coded(1, "Unknown DB sync type.");
    }
}

int ws_synch(T_wsreq* ws) {
    T_req_param* p = nullptr;
    int n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    if (n < 0)
        n = 0;
    int shown[3];
    for (int i = 0; i < 3; i++)
        if (i >= n || !param_int(&p[i], &shown[i]))
            shown[i] = -1;
    quvlib_debug_area(0, QDA_USERACT, QDL_DEBUG, "UI sync (params (%d): %d/%d/%d) requested.", n,
                      shown[0], shown[1], shown[2]);

    char* text;
    if (n == 0) {
        if (signal_thread_direct(fdbs_thread, STT_WORKREADY, 0) != 0)
            quvlib_debug_area(0, QDA_USERACT, QDL_ERR, "UI sync: the database reader is not running.");
        text = coded(0, "Old-style sync-all event from GUI.");
    } else if (p[0].parameter == RP_DEVICE_ID || p[0].parameter == RP_MGRP_ID) {
        text = nullptr;
    } else if (p[0].parameter == RP_OPTION_ID && n >= 2 && p[1].parameter == RP_NUMVAL) {
        text = option_sync(ws, p, n);
    } else {
        text = coded(1, "Unknown sync type or invalid parameters.");
    }
    free_request_parameters(p, n);
    return ws_answer_own(ws, text);
}
