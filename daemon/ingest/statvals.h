/* statvals.h -- the line helpers of the status handlers, the name tables of
 * the whole-subsection handlers, and the clock the handlers read. */
#pragma once

#include <atomic>
#include <ctime>

#include "dcl.h"
#include "linked_data.h"
#include "netdev.h"
#include "varistat.h"

/* "Now" for the status handlers: the system clock, or this time when a test
 * set it (0: the system clock). */
extern std::atomic<time_t> ingest_fixed_now;
time_t ingest_now();

/* Interface field names by T_ndstat; index NDS_MAX (7) is never matched,
 * 8 the MAC address, 9 and 10 the addresses. */
#define NDS_FIELD_MAC 8
#define NDS_FIELD_IPV4 9
#define NDS_FIELD_IPV6 10
extern const char* const ndstat_strings[11];
/* Various-value names by T_stat_various; 0 is the empty name. */
extern const char* const varistat_strings[10];

/* Line helpers: the device, the whole line, the push's vector. 0 appended
 * (or recorded), QRV_ENOTUNIQUE unchanged, else an error; nothing is
 * appended unless 0. */
int phand_fwver(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token);
/* A new push begins on this thread: phand_fwver reads its first firmware
 * line of a known family and answers QRV_ENOTUNIQUE to the others. */
void fwver_push_start();
int phel_serno(T_devid devid, const char* line, T_linked_data** data, int* data_elems);
int phel_voltage(T_devid devid, const char* line, T_linked_data** data, int* data_elems);
int phel_temperature(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                     int dcl_token);
int phel_iccid(T_devid devid, const char* line, T_linked_data** data, int* data_elems);
int phel_asim(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
              int dcl_token);
/* key: KEY_SIGS, KEY_SIGQ, KEY_SIGCSQ or KEY_SIGRSSI, else QRV_EINVAL. */
int phel_sigany(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token, T_key_uids key);
int phel_sigstr(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token);
int phel_sigqua(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token);
int phel_sigcsq(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token);
int phel_sigrssi(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                 int dcl_token);
/* The model-name line and the two address lines of the mobile WAN. */
int phel_model(T_devid devid, const char* line, T_linked_data** data, int* data_elems);
int phel_simip(T_devid devid, const char* line, T_linked_data** data, int* data_elems, int ipv6);

/* The device clock of a "sysclock" value: 0 skew appended, QRV_EINVAL no
 * text, QRV_ENOTUNIQUE skew unchanged, QRV_EINVDATA not a time. */
int phel_time(T_devid devid, const char* text, T_linked_data** data, int* data_elems);

/* The first name of varistat_strings with which text begins (0: none);
 * *rest gets the character after it when the text goes on. */
T_stat_various get_varistat(char* text, char** rest);
/* 1 for the cellular interface of the family: "wwan0" on ZT-Veka, "usb0"
 * elsewhere; 0 otherwise and without a name. */
int netdev_is_cellular(const char* name, T_devtype devtype);

/* ---- shared by the helpers (statvals.cpp) ---- */

/* A new zeroed item of key at the end of the vector. */
T_linked_data* stat_append(T_linked_data** data, int* data_elems, T_key_uids key);
/* An item of key with a text (owned by the vector from now on), a number
 * or a real. */
void stat_append_str(T_linked_data** data, int* data_elems, T_key_uids key, char* text);
void stat_append_num(T_linked_data** data, int* data_elems, T_key_uids key, int num);
void stat_append_flo(T_linked_data** data, int* data_elems, T_key_uids key, double real);
/* A new copy of the first n bytes of text, each byte outside well-formed
 * UTF-8 replaced by U+FFFD, cut to fit key's column (in characters). */
char* stat_copy_for(T_key_uids key, const char* text, size_t n);
/* The text two characters after the line's first ':', NULL when the line
 * has no ':' or nothing after it. */
const char* stat_value_text(const char* line);
/* A change-log record of a device report (text or number), when the token
 * is valid and the value is tracked; the agent's own values (its version)
 * in the agent context. */
void stat_dcl_num(int dcl_token, T_devid devid, T_key_uids key, T_stat_various sv,
                  T_stat_target star, int changed, long value, T_valtype type);
void stat_dcl_text(int dcl_token, T_devid devid, T_key_uids key, int changed, const char* text,
                   T_dcl_context context = DCL_CONTEXT_DEVICE);
