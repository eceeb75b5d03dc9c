/* valconv.h -- an incoming value converted to the type a key is stored in,
 * within the key's limits: the value store's one gate for texts and numbers
 * from devices and from the database. */
#pragma once

#include <cstddef>

#include "keytable.h"

/* Room for a text of 255 characters whose every byte became U+FFFD. */
#define STORED_CLEAN_BYTES (255 * 3 + 1)

/* A value in a key's stored type. */
struct T_stored_form {
    T_valtype type; /* the key's dstype */
    int64_t i;      /* TVT_NUM (within 32 bits), TVT_LONG */
    uint64_t u;     /* TVT_ULONG */
    double d;       /* TVT_FLO, always finite */
    const char* s;  /* TVT_STR: NULL for a NULL text; slen bytes, not terminated there */
    size_t slen;
    char buf[32];                   /* a number rendered for a text key */
    char clean[STORED_CLEAN_BYTES]; /* a text whose stray bytes became U+FFFD */
};

/* Converts in to kd->dstype for key of device (ids: its id string, for the
 * log lines). Texts: numbers rendered, each byte outside well-formed UTF-8
 * replaced by U+FFFD, len enforced in characters, BF_POLISH trimmed.
 * Numbers: texts parsed (no digits, too long, not finite: refused), the
 * field's width and dslen enforced; a negative number for an unsigned field
 * stores 0. 0 with out set; QRV_EPARSE, QRV_ERANGE or QRV_EDATATYPE with
 * the refusal logged. */
int store_convert(T_devid device, const char* ids, T_key_uids key, const T_keystruct* kd,
                  const T_var_value* in, T_stored_form* out);
