/* request_tables.cpp -- the fixed texts of the front end: field and file
 * names, request codes, admitted prefixes, status lines, answer codes. */
#include "request.h"

/* By T_req_fields. */
const char* const supported_fields[RF_INDEX] = {
    "device_type",      /* RF_DEVTYPE */
    "protocol_version", /* RF_PROTVER */
    "machine_id",       /* RF_MACHID */
    "device_id",        /* RF_DEVID */
    "device_token",     /* RF_DEVTOKEN */
    "filedata",         /* RF_FILEDATA */
    "defdata",          /* RF_DEFDATA */
    "cfgdata",          /* RF_CFGDATA */
    "server_id",        /* RF_SERVID */
    "preferred_devid",  /* RF_PREFDEVID */
    "requested_file",   /* RF_FILEID */
    "sec_token",        /* RF_SECTOKEN */
};

/* 1: the field carries a file. */
const int file_fields[RF_INDEX] = {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0};

/* By T_req_files, with the content type each must carry. */
const char* const supported_files[RD_INDEX] = {"data.txt", "defaults.tgz", "cfgbackup.tgz"};
const char* const binary_files[RD_INDEX] = {"text/plain", "application/octet-stream",
                                            "application/octet-stream"};

/* Agent letters by type 0..5. */
const char supported_short_requests[] = "rjdhcf";

/* Webservice codes by type - 7. */
const char* const supported_long_requests[24] = {
    "dashb", "getcf", "setcf", "synch", "altrd", "alpad", "clral", "devde",
    "mgget", "apget", "apset", "apdel", "apass", "puins", "psnmp", "align",
    "rasms", "csver", "reboo", "cpget", "cpupd", "cpset", "fwnew", "snmpn",
};

/* Prefix bits each kind admits: agents directly or through the proxy (5),
 * webservices only directly (2); REQ_SHORT_INDEX is never reachable (8). */
const int request_prefix_map[REQ_INDEX] = {
    5, 5, 5, 5, 5, 5, /* agent kinds */
    8,                /* REQ_SHORT_INDEX */
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
};

/* By T_http_code. */
const char* const http_responses[HTTP_INDEX] = {
    "HTTP/1.1 200 OK",
    "HTTP/1.1 422 Unprocessable Entity",
    "HTTP/1.1 401 Unauthorized",
    "HTTP/1.1 403 Forbidden",
    "HTTP/1.1 410 Gone",
    "HTTP/1.1 400 Bad Request",
    "HTTP/1.1 507 Insufficient Storage",
    "HTTP/1.1 404 Not Found",
    "HTTP/1.1 500 Internal Server Error",
};

/* By T_aerr_code: the number as text. */
const char* const aerr_responses[AERR_INDEX] = {"0", "1", "2", "3", "4", "5",
                                                "6", "7", "8", "9", "10"};

/* By T_dumpfiletype. */
const char* const ddumpfile_prefixes[DDF_INDEX] = {"push", "resp"};
