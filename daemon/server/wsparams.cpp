/* wsparams.cpp -- the webservice parameter grammar: after "?", pieces split
 * at "&", each "name=value" with a known name prefix; number kinds read a
 * list of decimals, text kinds one percent-decoded text per piece. */
#include "wsparams.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "json_result.h"
#include "mem.h"

const char* const parameter_list[RP_INDEX] = {
    "alid",   /* RP_ALERT_ID */
    "devid",  /* RP_DEVICE_ID */
    "optid",  /* RP_OPTION_ID */
    "optval", /* RP_OPTION_VALUE */
    "mgid",   /* RP_MGRP_ID */
    "mgsset", /* RP_MGRP_SUBSET */
    "apid",   /* RP_APROF_ID */
    "apval",  /* RP_APROF_VALUE */
    "crtyp",  /* RP_AUTH_METHOD */
    "crstr",  /* RP_AUTH_STR */
    "daddr",  /* RP_DEV_ADDR */
    "idstr",  /* RP_ID_STR */
    "nval",   /* RP_NUMVAL */
    "text",   /* RP_STRVAL */
};

const T_valtype parameter_value_type[RP_INDEX] = {
    TVT_NUM, /* RP_ALERT_ID */
    TVT_NUM, /* RP_DEVICE_ID */
    TVT_STR, /* RP_OPTION_ID */
    TVT_STR, /* RP_OPTION_VALUE */
    TVT_NUM, /* RP_MGRP_ID */
    TVT_NUM, /* RP_MGRP_SUBSET */
    TVT_NUM, /* RP_APROF_ID */
    TVT_NUM, /* RP_APROF_VALUE */
    TVT_NUM, /* RP_AUTH_METHOD */
    TVT_STR, /* RP_AUTH_STR */
    TVT_STR, /* RP_DEV_ADDR */
    TVT_STR, /* RP_ID_STR */
    TVT_NUM, /* RP_NUMVAL */
    TVT_STR, /* RP_STRVAL */
};

/* The growing item array; room doubles so a long devid list copies linearly. */
struct T_param_array {
    T_req_param* items;
    int count, room;
};

static T_req_param* param_append(T_param_array* a, T_req_params kind) {
    if (a->count == a->room) {
        int room = a->room ? a->room * 2 : 8;
        a->items = (T_req_param*)quvlib_realloc(a->items, a->room * sizeof *a->items,
                                                room * sizeof *a->items, nullptr, 0);
        a->room = room;
    }
    T_req_param* p = &a->items[a->count++];
    p->parameter = kind;
    return p;
}

/* "[", "," skipped; each decimal one item, one character skipped after it;
 * stops at "]", the end, or where no number can be read. A number beyond
 * int saturates rather than wrapping onto some other identifier. */
static void read_numbers(T_param_array* a, T_req_params kind, const char* v) {
    for (;;) {
        while (*v == '[' || *v == ',')
            v++;
        if (*v == ']' || *v == '\0')
            return;
        char* end;
        long n = strtol(v, &end, 10);
        if (end == v)
            return;
        if (n > INT_MAX)
            n = INT_MAX;
        else if (n < INT_MIN)
            n = INT_MIN;
        T_req_param* p = param_append(a, kind);
        p->value.type = TVT_NUM;
        p->value.num = (int)n;
        p->value.flags = VFLAG_NONE;
        v = *end ? end + 1 : end;
    }
}

static void read_text(T_param_array* a, T_req_params kind, const char* v, CURL* curl_handle) {
    char* text = nullptr;
    if (curl_handle) {
        int len = 0;
        char* dec = curl_easy_unescape(curl_handle, v, 0, &len);
        if (dec) {
            text = quvlib_strdup(dec, nullptr);
            curl_free(dec);
        }
    }
    if (!text)
        text = quvlib_strdup(v, nullptr);
    T_req_param* p = param_append(a, kind);
    p->value.type = TVT_STR;
    p->value.str = text;
    p->value.flags = VFLAG_NONE;
}

/* The first kind, in table order, whose name begins the piece. */
static int piece_kind(const char* piece) {
    for (int k = 0; k < RP_INDEX; k++)
        if (strncmp(piece, parameter_list[k], strlen(parameter_list[k])) == 0)
            return k;
    return -1;
}

int parse_request_parameters(const char* string, T_req_param** parameters, CURL* curl_handle) {
    if (!string || !parameters || *parameters)
        return -1;
    while (isalnum((unsigned char)*string))
        string++;
    if (*string != '?')
        return 0;
    char* copy = quvlib_strdup(string + 1, nullptr);
    size_t cut = 0;
    while (copy[cut] && !isspace((unsigned char)copy[cut]))
        cut++;
    copy[cut] = '\0';

    T_param_array a = {nullptr, 0, 0};
    char* save = nullptr;
    for (char* piece = strtok_r(copy, "&", &save); piece; piece = strtok_r(nullptr, "&", &save)) {
        char* eq = strchr(piece, '=');
        int kind = eq ? piece_kind(piece) : -1;
        if (kind < 0)
            continue;
        if (parameter_value_type[kind] == TVT_STR)
            read_text(&a, (T_req_params)kind, eq + 1, curl_handle);
        else
            read_numbers(&a, (T_req_params)kind, eq + 1);
    }
    quvlib_free(copy, nullptr);
    *parameters = a.items;
    return a.count;
}

void free_request_parameters(T_req_param* parameters, int count) {
    if (!parameters)
        return;
    for (int i = 0; i < count; i++)
        if (parameters[i].value.type == TVT_STR && !(parameters[i].value.flags & VFLAG_STATIC))
            quvlib_free(parameters[i].value.str, nullptr);
    quvlib_free(parameters, nullptr);
}

T_req_param* get_ws_parameter(T_req_param* all_params, int16_t count,
                              T_req_params required_parameter) {
    for (int i = 0; all_params && i < count; i++)
        if (all_params[i].parameter == required_parameter)
            return &all_params[i];
    return nullptr;
}

/* Texts of the configuration-write results; other codes have none. */
static const struct {
    int code;
    const char* text;
} configwrite_texts[] = {
    {-1, "Invalid parameter provided / unable to process."},
    {-4, "Requested parameter does not exist."},
    {-7, "Unable to write config file."},
    {-11, "Internal error (non-user option level requested)."},
    {-13, "Option value string too long."},
    {-22, "Invalid data type provided (unable to convert)."},
    {-25, "Invalid file path."},
};

char* get_errdesc_configwrite(int opercode, int want_json) {
    const char* text = "";
    for (const auto& t : configwrite_texts)
        if (t.code == opercode)
            text = t.text;
    if (want_json)
        return get_json_oper_result_string(opercode, text, nullptr, 0, nullptr);
    return quvlib_strdup(text, nullptr);
}
