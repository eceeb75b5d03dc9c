/* json_result.h -- the JSON operation result of the webservices:
 * {"Code": n, "Description": text}, alone or as a whole answer document. */
#pragma once

struct json_object;

/* The object {"Code": errcode, "Description": errmsg or ""}. With gimme it is
 * handed out in *gimme (the caller owns it) and NULL returned; otherwise its
 * pretty text is returned as a new text the caller frees with quvlib_free. */
char* get_json_oper_result(int errcode, const char* errmsg, json_object** gimme);

/* The pretty text of {"operation_result": {...}} with the description errmsg
 * followed by extra_message (either may be NULL). With buff and buflen > 0 it
 * goes into buff, which is returned; a document too long for buff keeps its
 * shape and gets a shortened description, so buff holds valid JSON. When not
 * even an empty description fits, NULL is returned (buff holds ""). Otherwise
 * a new text the caller frees with quvlib_free. */
char* get_json_oper_result_string(int errcode, const char* errmsg, char* buff, unsigned buflen,
                                  const char* extra_message);
