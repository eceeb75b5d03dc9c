/* ids.h -- device id strings, device and certificate tokens, and versions of
 * four numbers. */
#pragma once

#include <cstdint>

#include "tw_common.h"

/* Four letters, most significant hexadecimal digit first, and a NUL. */
typedef char T_devid_str[5];
/* A token: 32 lower-case hexadecimal digits and a NUL. */
typedef char T_key128_xstr[33];
/* The 16 bytes of a token and a zero byte. */
typedef char T_key128[17];
/* Versions are T_ver_mmp (tw_common.h), each number 0..65534. */

/* Letter k stands for the hexadecimal digit k. */
extern const char didchars[17];

/* Written instead of an id string for a number outside 0..65535: it names no
 * device and no device's data directory. */
#define DIDSTR_INVALID "----"

/* Writes the id string of inint (0..65535) into id (>= 5 bytes). 0;
 * QRV_ERANGE (DIDSTR_INVALID written) for another number; QRV_EINVAL for NULL id. */
int didstr_fast(char* id, int inint);

/* The number of an id string; *is_valid = 1 only for four letters of
 * didchars naming a non-zero number. A letter outside counts as digit 0. */
int didstr_tonum(const char* didstr, int* is_valid);

/* Writes 32 random lower-case hexadecimal digits into res[0..31] (no NUL) from
 * the kernel's random source. 0; QRV_EINVAL for NULL; QRV_EFAIL when the
 * random source fails (res untouched). */
int xstr_128(char* res);

/* The 16 bytes of a token into out (17 bytes, zeroed first): byte k is
 * 16 * digit(2k) + digit(2k+1); only '0'-'9' and 'a'-'f' have values, the
 * reading stops at the end of in. 0; QRV_EINVAL for NULL. */
int xstr_128_convert_char(const char* in, char* out);

/* Parses a dotted version (from the start, or the last dotted run with
 * backwards) into *outv; missing numbers are 0. *real_verstring_start gets the
 * version's start. 0; QRV_EINVAL; QRV_EINVDATA (forward: no digit first);
 * QRV_EPARSE (bad or out-of-range number, or none). */
int create_ver_mmp(const char* verstring, T_ver_mmp* outv, int backwards,
                   char** real_verstring_start, int silent);

/* -1, 0, 1 comparing number by number from the first. */
int vmmpcmp(const unsigned short* ver1, const unsigned short* ver2);

/* "%hu.%hu.%hu.%hu" into the caller's buffer *result of len bytes; 0 or -1. */
int print_mmp_version(char** result, int len, const uint16_t (*version)[4]);
