/* dcl_influx_reply.h -- the head of an HTTP reply from InfluxDB, parsed from
 * the bytes read so far. */
#pragma once

#include <cstddef>

#define INFLUX_REPLY_HEAD_MAX 2048 /* a head must end within this many bytes */

struct T_influx_reply {
    int status;       /* 100..599 */
    size_t head_len;  /* bytes up to and including the empty line */
    long body_len;    /* bytes of body that follow; -1 when the length is not known */
    int close;        /* the server ends the connection, or it cannot be reused */
};

/* 1 with *out filled once the head is complete, 0 when more bytes are
 * needed, QRV_EPARSE for a malformed head or one longer than the limit. */
int influx_reply_parse(const char* buf, size_t len, T_influx_reply* out);
