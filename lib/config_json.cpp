/* config_json.cpp -- the JSON document of the options the web user sees or
 * may set, served by the user-option webservices. */
#include <json.h>

#include "config_priv.h"
#include "json_result.h"
#include "mem.h"
#include "values.h"

/* A value as the web user interface shows it: numbers in decimal, booleans
 * "1"/"0", unset "". */
static json_object* web_text(const T_var_value* v) {
    char buf[QUVEXOPT_STR_LEN + 1];
    const char* s = var_value_getstring(*v, 1, 0, buf, sizeof(buf), nullptr, 1, STAR_NONE);
    return json_object_new_string(s ? s : "");
}

/* The limit of the highest layer that sets one. */
static const T_var_value* top_limit(const T_quvex_option* o, T_quvex_vmm kind) {
    // Layer 0 is left out of the search because it is the fallback, returned even when unset. With
    // SERVICE_TTL_MIN=6 in tavikw.ini, layer 2 holds 6 and hides the compiled-in 2.
    for (int l = QOPT_LAYERS - 1; l > 0; l--)
        if (o->valminmax[l][kind].type != TVT_NONE)
            return &o->valminmax[l][kind];
    return &o->valminmax[0][kind];
}

// Takes no lock itself: the caller must hold option_lock, which is not recursive.
static json_object* option_object(const T_quvex_option* o) {
    json_object* obj = json_object_new_object();
    json_object_object_add(obj, "Option", json_object_new_string(o->txtkey));
    json_object_object_add(obj, "Caption", json_object_new_string(o->caption));
    json_object_object_add(obj, "Unit", json_object_new_string(o->unit));
    json_object_object_add(obj, "Description", json_object_new_string(o->webdesc));
    json_object_object_add(obj, "Writable", json_object_new_int(o->level_flags & QOF_USER ? 1 : 0));
    json_object_object_add(obj, "Type", json_object_new_int(convert_valtype_to_web(o->type)));
    // The user's value is stored unclamped, so it can differ from the one in force: 10 for
    // DEVICE_INTERVAL_DEFAULT shows as "10" here but as "30" under "Actual Value".
    json_object_object_add(obj, "User Value", web_text(&o->val_user));
    json_object_object_add(obj, "Actual Value", web_text(&o->val_actual));
    // Layer 0 only; a value set in tavikw.ini shows up under "Actual Value", not here.
    json_object_object_add(obj, "Default", web_text(&o->valminmax[0][QVMM_VAL]));
    json_object_object_add(obj, "Minimum", web_text(top_limit(o, QVMM_MIN)));
    json_object_object_add(obj, "Maximum", web_text(top_limit(o, QVMM_MAX)));
    return obj;
}

char* get_user_config(int only_option, int add_opercode, int opercode, const char* opernote) {
    json_object* doc = json_object_new_object();
    if (add_opercode) {
        json_object* res = nullptr;
        get_json_oper_result(opercode, opernote, &res);
        // doc takes over the reference to res, so the final put releases it too.
        json_object_object_add(doc, "operation_result", res);
    }
    json_object* list = json_object_new_array();
    {
        std::lock_guard<std::mutex> guard(option_lock); /* one consistent picture */
        for (int i = QOPT_LEGACY_QD_OPTION + 1; i < QOPT_MAX; i++) {
            const T_quvex_option* o = &quvex_options[i];
            // Below 1 lists all eligible options; a number matching none of them leaves the array
            // empty.
            if (only_option >= 1 && i != only_option)
                continue;
            if ((o->level_flags & QOF_USER) || (o->exposure_flags & QEXP_VISIBLE))
                json_object_array_add(list, option_object(o));
        }
    }
    json_object_object_add(doc, "configuration", list);
    // The serialised text belongs to doc, so it must be copied before the put frees it.
    char* text =
        quvlib_strdup(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY), nullptr);
    json_object_put(doc);
    return text;
}
