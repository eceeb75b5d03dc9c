/* request.h -- one HTTP request as the front end reads it: its kind, its
 * multipart fields, the reading state, the answer writer, the dump files and
 * the listener threads that serve the daemon's only network entry. */
#pragma once

#include <curl/curl.h>
#include <mysql.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "taviklib.h"

/* Form fields; index into supported_fields and file_fields. */
enum T_req_fields : int {
    RF_DEVTYPE = 0,
    RF_PROTVER = 1,
    RF_MACHID = 2,
    RF_DEVID = 3,
    RF_DEVTOKEN = 4,
    RF_FILEDATA = 5,
    RF_DEFDATA = 6,
    RF_CFGDATA = 7,
    RF_SERVID = 8,
    RF_PREFDEVID = 9,
    RF_FILEID = 10,
    RF_SECTOKEN = 11,
    RF_INDEX = 12, /* any field */
};

/* Accepted files; index into supported_files and binary_files. */
enum T_req_files : int {
    RD_DATA = 0,
    RD_DEFAULTS = 1,
    RD_BACKUP = 2,
    RD_INDEX = 3, /* not a file */
};

/* 0..5 agent kinds (letters of supported_short_requests), 7..30 webservices
 * (codes of supported_long_requests, index + 7). */
enum T_request_type : int {
    REQ_REGISTER = 0,
    REQ_CONNECT = 1,
    REQ_DATAPUSH = 2,
    REQ_HEALTHCHECK = 3,
    REQ_CERTUPDATE = 4,
    REQ_GETFILE = 5,
    REQ_SHORT_INDEX = 6,
    REQ_DASHBOARD = 7,
    REQ_GETCONFIG = 8,
    REQ_SETCONFIG = 9,
    REQ_SYNC = 10,
    REQ_AL_TRIG_DEVS = 11,
    REQ_AL_PAST_DEVS = 12,
    REQ_AL_CLEAR = 13,
    REQ_DEV_DELETE = 14,
    REQ_MGRP_SUBSET = 15,
    REQ_APROF_GET = 16,
    REQ_APROF_SET = 17,
    REQ_APROF_DEL = 18,
    REQ_APROF_ASSIGN = 19,
    REQ_PUSH_INSONE = 20,
    REQ_PUSH_SNMP = 21,
    REQ_AL_DEV_IGN = 22,
    REQ_ACT_SMSEND = 23,
    REQ_VERIFY_CS = 24,
    REQ_REBOOT = 25,
    REQ_CPROF_GET = 26,
    REQ_CPROF_UPD = 27,
    REQ_CPROF_SET = 28,
    REQ_FWVER_NEW = 29,
    REQ_SNMP_NEW = 30,
    REQ_INDEX = 31, /* not classified */
};

/* Path prefix letters; a path carries bit 1 << value for each. */
enum T_request_prefixes : int {
    PREQ_DEVICE = 0, /* d */
    PREQ_UI = 1,     /* g */
    PREQ_PROXY = 2,  /* p */
    PREQ_INDEX = 3,
};

/* Why reading ended. */
enum T_urlparse_exitpoint : int {
    UPE_REQCOMP = 0,    /* complete */
    UPE_SERVOK = 1,     /* kind complete with its first line */
    UPE_SERVMASK = 2,   /* prefix not admitted for the kind */
    UPE_NOTPREF = 3,    /* unknown prefix letter */
    UPE_NOTSERV = 4,    /* unknown agent letter or webservice code */
    UPE_STRUCTURE = 5,  /* malformed path */
    UPE_ZEROBYTES = 6,  /* never set */
    UPE_TIMEO = 7,      /* no complete request by the deadline */
    UPE_READERR = 8,    /* read error */
    UPE_PROTERR = 9,    /* neither "GET " nor "POST " */
    UPE_HEADERR = 10,   /* bad header value, or a request over the size cap */
    UPE_HEADMISS = 11,  /* no length header in time */
    UPE_NOBODY = 12,    /* headers ended without a length header */
    UPE_PARSEERR = 13,  /* peer closed before the request was complete */
    UPE_INDEX = 14,     /* still reading */
};

enum T_http_code : int {
    HTTP_OK = 0,
    HTTP_WRONG_SERVER = 1,
    HTTP_INVALID_DEVID = 2,
    HTTP_NOT_ALLOWED = 3,
    HTTP_NOT_AVAILABLE = 4,
    HTTP_INVALID_REQUEST = 5,
    HTTP_SERVER_FULL = 6,
    HTTP_FILE_NOT_FOUND = 7,
    HTTP_GENERR = 8,
    HTTP_INDEX = 9,
};

/* Agent answer code; AERR_INDEX: the answer carries none. */
enum T_aerr_code : int {
    AERR_OK = 0,
    AERR_INVID = 1,
    AERR_NOTEX = 2,
    AERR_REGPR = 3,
    AERR_SERFU = 4,
    AERR_SERVE = 5,
    AERR_INVDA = 6,
    AERR_DATAL = 7,
    AERR_DATAP = 8,
    AERR_COMME = 9,
    AERR_NESER = 10,
    AERR_INDEX = 11,
};

enum T_dumpfiletype : int {
    DDF_DATAPUSH = 0, /* "push" */
    DDF_DATARESP = 1, /* "resp" */
    DDF_INDEX = 2,
};

/* One multipart part. content is owned, NUL-terminated beyond content_size;
 * NULL when the scan stopped before the part's content. */
struct T_request_field {
    T_req_fields type;
    T_req_files file;
    size_t content_size;
    char* content;
};

/* One request, owned by parse_request for the life of the connection.
 * raw_content is always NUL-terminated at raw_content_size. */
struct T_request {
    T_request_type type;
    uint16_t elems;
    T_request_field* fields;
    char* raw_content;
    size_t raw_content_size;
};

/* Reading state of one request, beside the request it fills. Positions are
 * offsets into raw_content; -1 while unknown. */
struct T_reqread {
    T_urlparse_exitpoint exit_point;
    size_t allocated;      /* bytes of raw_content */
    int prefix_bits;       /* of the path */
    int possible_params;   /* parameter text of the path */
    size_t scan_from;      /* first header line still to search */
    long content_length;   /* announced body length */
    long header_length;    /* position after the first blank line */
    long boundary_line;    /* line after the multipart Content-Type header */
    char separator[75];    /* "--" and the boundary */
    size_t separator_len;  /* 0: no boundary */
};

/* Content of one request at most (a few agent archives with room to spare);
 * an announced length above it is refused at once. */
#define REQUEST_MAX_CONTENT (4L << 20)
/* Headers must name the length within this many bytes. */
#define REQUEST_HEADER_WINDOW 2048
/* A read returns at most this much; the buffer grows in such steps. */
#define REQUEST_CHUNK 4096
/* One deadline for reading a whole request, in milliseconds. */
#define REQUEST_READ_DEADLINE_MS 2200
/* One deadline for writing a whole answer, in milliseconds. */
#define RESPONSE_WRITE_DEADLINE_MS 10000
/* Unread request bytes discarded before the close, bounded in size and time,
 * so that the kernel does not reset the connection under the answer. */
#define REQUEST_DRAIN_MAX (1L << 20)
#define REQUEST_DRAIN_MS 500
/* Buffer of a webservice's operation-result answer. */
#define ERR_RESP_SIZE 512

extern const char* const supported_fields[RF_INDEX];
extern const int file_fields[RF_INDEX];
extern const char* const supported_files[RD_INDEX];
extern const char* const binary_files[RD_INDEX];
extern const char supported_short_requests[];
extern const char* const supported_long_requests[24];
extern const int request_prefix_map[REQ_INDEX];
extern const char* const http_responses[HTTP_INDEX];
extern const char* const aerr_responses[AERR_INDEX];
extern const char* const ddumpfile_prefixes[DDF_INDEX];

/* This daemon's version, defined by the entry point. */
extern const T_ver_mmp quvex_version;

/* ---- Reading (request_read.cpp): functions over the bytes received ---- */

/* Position of needle in buf[from..to), or -1: the one search of the front
 * end, bound by length because requests carry any bytes. */
inline long req_find(const char* buf, size_t from, size_t to, const char* needle, size_t nlen) {
    if (from >= to || to - from < nlen)
        return -1;
    const void* p = memmem(buf + from, to - from, needle, nlen);
    return p ? (const char*)p - buf : -1;
}

/* An empty request and reading state. */
void request_init(T_request* req, T_reqread* rr);
/* Classifies the request line in buf[0..size): UPE_INDEX while the line has
 * not ended, UPE_SERVOK for a kind complete with its first line, UPE_REQCOMP
 * for a kind that needs its headers read (scan_from then follows the line),
 * else the refusal. Sets *type, the parameter offset and the prefix bits. */
T_urlparse_exitpoint classify_request(const char* buf, size_t size, T_request_type* type,
                                      T_reqread* rr);
/* Appends n received bytes, then classifies (once) and frames. The exit
 * point: UPE_INDEX while more is needed. */
T_urlparse_exitpoint request_take(T_request* req, T_reqread* rr, const char* data, size_t n);
/* 1 when the multipart end marker has arrived. */
int request_endmarker_seen(const T_request* req, const T_reqread* rr);
/* Splits the multipart body into req->fields: 0, or QRV_EPARSE for a body
 * to refuse. Keeps the fields taken before any other stop. */
int request_split_multipart(T_request* req, const T_reqread* rr);
/* Frees the fields and the received text. */
void request_free(T_request* req);

/* First field, in body order, of that file (when not RD_INDEX) or of that
 * type (when not RF_INDEX); NULL for none. */
const T_request_field* request_get_field(const T_request* req, T_req_fields type,
                                         T_req_files file);

/* ---- Answers (response.cpp) ---- */

/* Writes one complete answer (header, body) within its deadline: the bytes
 * written, -1 (errno set) when the write failed, 0 without writing for a
 * filedes below 1 or content and content_size not given together. */
ssize_t write_http_response(void* stack_anchor, T_devid devid, int filedes,
                            T_http_code http_result, T_aerr_code aerr, int header_only,
                            int binary_content, const char* app_response, int agent_delay,
                            const char* content, size_t content_size, int skip_delay);
/* Writes all n bytes of the iovecs to the non-blocking socket before the
 * monotonic deadline (ms): the bytes written, or -1 with errno. */
ssize_t write_fully(int fd, struct iovec* iov, int iovcnt, long deadline_ms);
/* The health-check text and the success result, built once, shared read-only. */
const char* healthcheck_text();
const char* ok_jresp_text();

/* ---- Dump files (dumps.cpp) ---- */

int dump_requests(T_devid devid);
int dump_responses(T_devid devid);
/* DATADUMPDIR "/" prefix "_" id "_" time ".dump" into fnamebuf (zeroed first):
 * 0, -1 for a bad type, QRV_EDISCARD when it does not fit. */
int get_pathname(T_devid devid, T_dumpfiletype type, char* fnamebuf, size_t fnamebuflen);
/* Writes the pieces into a new dump file of that type (owner-only, never an
 * existing file or a link); failures are ignored. */
void dump_write(T_devid devid, T_dumpfiletype type, const struct iovec* iov, int iovcnt);

/* ---- Serving a connection (parse_request.cpp) ---- */

int parse_request(void* stack_anchor, MYSQL* db_conn, T_memcaller_source* caller, int fd,
                  int dcl_token, CURL* curl_handle);
/* Monotonic milliseconds. */
long request_now_ms();

/* ---- Listener threads (listener.cpp) ---- */

/* The listener TCP port; set by the start-up before the threads start. */
extern int listen_port;
/* Entry of one listener thread; the argument is its T_thread_info record.
 * Ends with an allocated int (free()) holding its result code. */
void* listener_thread(void* your_info);
/* Shuts the listeners' one socket down for reading: every listener blocked
 * in accept returns and, with stop set, ends. */
void listen_socket_shutdown();
/* Closes that socket once every listener has been joined. */
void listen_socket_close();
