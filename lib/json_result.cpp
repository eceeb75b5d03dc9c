/* json_result.cpp -- the JSON operation result, built with json-c. */
#include "json_result.h"

#include <json.h>

#include <cstring>
#include <string>

#include "log.h"
#include "mem.h"
#include "qrv.h"
#include "utf8.h"

/* A description echoes request items and program output: bytes that are
 * not UTF-8 are replaced, so every answer is valid JSON. */
static json_object* oper_result_object(int errcode, const char* errmsg) {
    json_object* obj = json_object_new_object();
    json_object_object_add(obj, "Code", json_object_new_int(errcode));
    json_object_object_add(obj, "Description",
                           json_object_new_string(utf8_repaired(errmsg ? errmsg : "").c_str()));
    return obj;
}

char* get_json_oper_result(int errcode, const char* errmsg, json_object** gimme) {
    json_object* obj = oper_result_object(errcode, errmsg);
    if (gimme) {
        *gimme = obj;
        return nullptr;
    }
    char* text =
        quvlib_strdup(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY), nullptr);
    json_object_put(obj);
    return text;
}

/* The answer document's pretty text as a new text. */
static char* answer_text(int errcode, const char* description) {
    json_object* doc = json_object_new_object();
    json_object_object_add(doc, "operation_result", oper_result_object(errcode, description));
    char* text =
        quvlib_strdup(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY), nullptr);
    json_object_put(doc);
    return text;
}

/* Shortens the description until the document fits buflen bytes; a cut never
 * splits a UTF-8 sequence. Cutting n bytes of text shortens the document by
 * at least n, so this ends after a few rounds. 0, or QRV_EFAIL (buff "")
 * when not even the empty description fits. */
static int fit_answer(int errcode, char* description, char* buff, unsigned buflen) {
    size_t dlen = strlen(description);
    for (int round = 0;; round++) {
        char* text = answer_text(errcode, description);
        size_t tlen = strlen(text);
        if (tlen < buflen) {
            memcpy(buff, text, tlen + 1);
            quvlib_free(text, nullptr);
            return 0;
        }
        quvlib_free(text, nullptr);
        if (dlen == 0) {
            quvlib_debug_area(0, QDA_GENERIC, QDL_ERR,
                              "json: a buffer of %u bytes cannot hold an operation result", buflen);
            buff[0] = '\0';
            return QRV_EFAIL;
        }
        if (round == 0)
            quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE,
                              "json: operation result description shortened to fit %u bytes",
                              buflen);
        size_t excess = tlen - (buflen - 1);
        dlen = excess >= dlen ? 0 : dlen - excess;
        while (dlen > 0 && ((unsigned char)description[dlen] & 0xC0) == 0x80)
            dlen--;
        description[dlen] = '\0';
    }
}

char* get_json_oper_result_string(int errcode, const char* errmsg, char* buff, unsigned buflen,
                                  const char* extra_message) {
    /* Repaired before any cut, so that a cut never splits what it put in. */
    std::string joined = utf8_repaired(
        (std::string(errmsg ? errmsg : "") + (extra_message ? extra_message : "")).c_str());
    char* description = quvlib_strdup(joined.c_str(), nullptr);

    char* result;
    if (buff && buflen > 0) {
        result = fit_answer(errcode, description, buff, buflen) == 0 ? buff : nullptr;
    } else {
        result = answer_text(errcode, description);
    }
    quvlib_free(description, nullptr);
    return result;
}
