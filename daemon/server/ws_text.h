/* ws_text.h -- outside texts of the action webservices taken apart. */
#pragma once

#include <cstddef>

#include "osver.h"

/* Longest escaped output line of the agent push. */
#define PUSH_LINE_MAX 4095

/* Cuts base (a firmware file name without ".bin"; name is the whole name)
 * to the firmware file name of the version's family. NULL when it is one;
 * otherwise the refusal text, or "" for a version that does not match e. */
const char* fwnew_cut_base(char* base, const char* name, const T_ost_entry* e);

/* n bytes of an output line as a JSON string body into out (PUSH_LINE_MAX
 * + 1 bytes): quotes, backslashes and control bytes escaped, bytes that
 * are not UTF-8 replaced by U+FFFD, cut to PUSH_LINE_MAX characters without
 * splitting an escape or a character. The length. */
size_t push_json_escape(const char* in, size_t n, char* out);
