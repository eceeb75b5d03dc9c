/* ws_apget.cpp -- "apget": one agent profile's exposed options as the user
 * interface shows and bounds them. */
#include <json.h>

#include "aprof.h"
#include "json_result.h"
#include "ws_profiles.h"
#include "wsparams.h"

/* A built-in limit of the option; 0 (logged) when it cannot be read. */
static int option_limit(T_quvex_option_id opt, int want_min) {
    int v = 0;
    if (cfgval_get_opt_minmax_numeric(opt, &v, want_min) != 0) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR,
                          want_min ? "Unable to get minimum limit for option %d."
                                   : "Unable to get maximum limit for option %d.",
                          (int)opt);
        // Cleared again so that nothing the failed call may have stored reaches the answer.
        v = 0;
    }
    return v;
}

// Builds a JSON tree and returns its text as a copy the caller releases with quvlib_free. For an
// index out of range or an unused slot the text simply lacks "configuration".
char* get_json_agent_profile(int profid, int add_opercode, int opercode, const char* opernote) {
    json_object* doc = json_object_new_object();
    if (add_opercode) {
        json_object* result = nullptr;
        get_json_oper_result(opercode, opernote, &result);
        // The add hands ownership of result to doc, as later adds do for row and list, so the
        // single put at the end frees the whole tree.
        json_object_object_add(doc, "operation_result", result);
    }
    // The range test must come first, since it guards the array access behind it.
    if (profid >= 0 && profid < AGENT_PROFILE_SLOTS &&
        (aprof_word(agent_profiles[profid].flags).load() & 1)) {
        json_object* list = json_object_new_array();
        // The index i is shared: row i of agent_options describes element i of the profile's
        // numeric_elems, so both tables must keep the same order.
        for (int i = 0; i < APR_MAX; i++) {
            const T_agent_option* o = &agent_options[i];
            if (!o->exposed)
                continue;
            json_object* row = json_object_new_object();
            json_object_object_add(row, "Option", json_object_new_string(o->txtkey));
            json_object_object_add(row, "Caption", json_object_new_string(o->caption));
            json_object_object_add(row, "Description", json_object_new_string(o->webdesc));
            json_object_object_add(row, "Type",
                                   json_object_new_int(convert_valtype_to_web(o->type)));
            json_object_object_add(
                row, "Actual Value",
                json_object_new_int(aprof_word(agent_profiles[profid].numeric_elems[i]).load()));
            // The default comes from the governing option's first value entry, not from the
            // default agent profile in slot 0.
            json_object_object_add(
                row, "Default",
                json_object_new_int(quvex_options[o->governing_option].valminmax[0][QVMM_VAL].num));
            json_object_object_add(row, "Minimum",
                                   json_object_new_int(option_limit(o->governing_option, 1)));
            json_object_object_add(row, "Maximum",
                                   json_object_new_int(option_limit(o->governing_option, 0)));
            json_object_array_add(list, row);
        }
        json_object_object_add(doc, "configuration", list);
    }
    // The serialised string belongs to doc and dies with it, so it is copied before the put.
    char* text =
        quvlib_strdup(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY), nullptr);
    json_object_put(doc);
    return text;
}

// Refusals go through ws_prof_result; a found profile is written straight to the socket. Both ways
// return 0.
int ws_apget(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    if (n != 1 || items[0].parameter != RP_APROF_ID || items[0].value.type != TVT_NUM) {
        ws_prof_result(ws, QRV_EINVAL, "Invalid parameter");
    } else {
        int apid = items[0].value.num;
        int slot = get_agent_profile_index(apid);
        // The lookup result is used as an index without a test of its own, so comparing the slot's
        // db_id with the requested id is what detects an unknown profile.
        if (aprof_word(agent_profiles[slot].db_id).load() != apid) {
            ws_prof_result(ws, QRV_ENOMATCH, "Profile not found");
        } else {
            // Operation code 0 with an empty note is added, so a successful answer carries
            // "operation_result" beside the configuration.
            char* text = get_json_agent_profile(slot, 1, 0, "");
            write_http_response(ws->stack_anchor, 0, ws->fd, HTTP_OK, AERR_INDEX, 0, 0, text, 0,
                                nullptr, 0, 1);
            quvlib_free(text, nullptr);
        }
    }
    free_request_parameters(items, n);
    return 0;
}
