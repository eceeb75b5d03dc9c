/* confprof_render.cpp -- profiles as the KEY=value text a device receives
 * and as the JSON document of the profile webservice. */
#include <json.h>

#include "confprof.h"

/* The DT_CONF_KEYS row lock is held; NULL for an index no key has. */
static const char* key_name(int keyidx) {
    return keyidx >= 0 && keyidx < simpletable_elems(DT_CONF_KEYS) ? conf_keys[keyidx].key
                                                                     : nullptr;
}

char* dump_profile(const T_map_intstr* prof) {
    std::string text;
    if (prof) {
        simpletable_lock(DT_CONF_KEYS);
        for (const auto& [k, v] : *prof) {
            const char* name = key_name(k);
            if (!name)
                continue;
            /* Every line of the value is one occurrence of the key; a
             * trailing line break leaves an empty last line. */
            size_t start = 0;
            for (;;) {
                size_t nl = v.find('\n', start);
                if (!text.empty())
                    text += '\n';
                text.append(name).append("=").append(v, start,
                                                      nl == std::string::npos ? std::string::npos
                                                                              : nl - start);
                if (nl == std::string::npos)
                    break;
                start = nl + 1;
            }
        }
        simpletable_unlock(DT_CONF_KEYS);
    }
    return quvlib_strdup(text.c_str(), nullptr);
}

char* dump_profile_json(T_profile* prof) {
    if (!prof)
        return nullptr;
    T_map_intstr values;
    cp_copy_values(prof, 0, &values);
    json_object* doc = json_object_new_object();
    json_object* result = nullptr;
    get_json_oper_result(0, "", &result);
    json_object_object_add(doc, "operation_result", result);
    json_object* list = json_object_new_array();
    simpletable_lock(DT_CONF_KEYS);
    for (const auto& [k, v] : values) {
        const char* name = key_name(k);
        if (!name)
            continue;
        json_object* item = json_object_new_object();
        json_object_object_add(item, "key", json_object_new_string(name));
        json_object_object_add(item, "value", json_object_new_string_len(v.data(), (int)v.size()));
        json_object_array_add(list, item);
    }
    simpletable_unlock(DT_CONF_KEYS);
    json_object_object_add(doc, "Profile", list);
    char* text =
        quvlib_strdup(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY), nullptr);
    json_object_put(doc);
    return text;
}
