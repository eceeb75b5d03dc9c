/* wsparams.h -- the name=value parameters of the user-interface webservices
 * (/g/xxxxx?name=value&...), the lookup of one kind, and the texts of
 * configuration-write results. */
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "tw_common.h"

/* Parameter kinds; index into parameter_list and parameter_value_type. */
enum T_req_params : int {
    RP_ALERT_ID = 0,     /* "alid" */
    RP_DEVICE_ID = 1,    /* "devid" */
    RP_OPTION_ID = 2,    /* "optid" */
    RP_OPTION_VALUE = 3, /* "optval" */
    RP_MGRP_ID = 4,      /* "mgid" */
    RP_MGRP_SUBSET = 5,  /* "mgsset" */
    RP_APROF_ID = 6,     /* "apid" */
    RP_APROF_VALUE = 7,  /* "apval" */
    RP_AUTH_METHOD = 8,  /* "crtyp" */
    RP_AUTH_STR = 9,     /* "crstr" */
    RP_DEV_ADDR = 10,    /* "daddr" */
    RP_ID_STR = 11,      /* "idstr" */
    RP_NUMVAL = 12,      /* "nval" */
    RP_STRVAL = 13,      /* "text" */
    RP_INDEX = 14,
};

/* One parameter item: TVT_NUM for number kinds, TVT_STR (owned) for text. */
struct T_req_param {
    T_req_params parameter;
    T_var_value value;
};

extern const char* const parameter_list[RP_INDEX];
extern const T_valtype parameter_value_type[RP_INDEX];

/* Parses the parameter text at string into a new item array in *parameters
 * (left null when there are none); the count of items, or -1 with nothing
 * allocated when string or parameters is null or *parameters is not. Text
 * values are percent-decoded with curl_handle, taken as they are without it.
 * The caller releases the array with free_request_parameters. */
int parse_request_parameters(const char* string, T_req_param** parameters, CURL* curl_handle);

/* Frees every owned text of the first count items, then the array. */
void free_request_parameters(T_req_param* parameters, int count);

/* The first of the first count items of kind required_parameter, or null. */
T_req_param* get_ws_parameter(T_req_param* all_params, int16_t count,
                              T_req_params required_parameter);

/* The text of a configuration-write result as a new text the caller frees;
 * with want_json, wrapped as the JSON operation result with that code. */
char* get_errdesc_configwrite(int opercode, int want_json);
