/* ws_cpupd.cpp -- "cpupd": a directive configuration profile created (empty,
 * or from a source profile or device) or updated from the JSON body
 * {"Profile": [{"key": name, "value": text}, ...]}, then written to the
 * database and its devices compared with it again. */
#include <json.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "confprof.h"
#include "export.h"
#include "registry.h"
#include "simpletable_sync.h"
#include "utf8.h"
#include "ws_profiles.h"
#include "wsparams.h"

/* The error answer so far; a later one replaces an earlier one. */
struct T_cpupd_err {
    // 0 means no error so far; ws_cpupd tests it before each further step and finally returns it
    // to its caller.
    int code;
    char text[256];
};

// Copies the text, cut to 255 characters and a NUL, so the caller's buffer need not outlive the
// call.
static void cpupd_fail(T_cpupd_err* e, int code, const char* text) {
    e->code = code;
    snprintf(e->text, sizeof e->text, "%s", text);
}

/* The target or source the parameters name; body_needed when the body
 * alone gives the values. */
static void cpupd_params(const T_req_param* items, int n, T_profile** target, T_profile** source,
                         bool* create, bool* body_needed, T_cpupd_err* e) {
    // One number updates an existing profile: 12 makes profile 12 the target and leaves create
    // false. Nothing but the body can supply values here, so it must parse. A failed lookup leaves
    // the target null but sets an error code, which keeps ws_cpupd from using it.
    if (n == 1) {
        if (items[0].parameter == RP_NUMVAL && items[0].value.num != 0 &&
            (*target = conf_profile_getcreate(nullptr, items[0].value.num, 0, nullptr, 0, 0, 0, 0)))
            *body_needed = true;
        else
            cpupd_fail(e, QRV_EINVAL,
                       "REQ_CPROF_UPD webservice called with one parameter that does not represent "
                       "existing configuration profile DB id/requested profile ID not found.");
        return;
    }
    if (n != 2) {
        cpupd_fail(e, QRV_EINVAL, "REQ_CPROF_UPD webservice needs one or two parameters.");
        return;
    }
    // With two parameters the leading 0 stands for "new profile" and the second one says where its
    // first values come from.
    if (items[0].parameter != RP_NUMVAL || items[0].value.num != 0) {
        cpupd_fail(e, QRV_EINVAL,
                   "REQ_CPROF_UPD webservice called with two parameters while first is non-zero.");
        return;
    }
    *create = true;
    const bool num = items[1].parameter == RP_NUMVAL || items[1].parameter == RP_DEVICE_ID;
    const int v = num ? items[1].value.num : 0;
    // The pair 0 and number 7 starts the new profile from profile 7. The number 0 is refused here,
    // whereas a device id of 0 is accepted below.
    if (items[1].parameter == RP_NUMVAL) {
        if (v == 0 || !(*source = conf_profile_getcreate(nullptr, v, 0, nullptr, 0, 0, 0, 0)))
            cpupd_fail(e, QRV_EINVAL,
                       "REQ_CPROF_UPD webservice parameters: nval and nval - second nval must be "
                       "valid cfg profile ID.");
    } else if (items[1].parameter == RP_DEVICE_ID) {
        // Device id 0 asks for a profile without a source, so the body becomes mandatory. Any
        // other id must pass the range check before its flags are looked up, then be in use and
        // have a profile.
        if (v == 0)
            *body_needed = true;
        else if (!valid_devid(v) || !(device_flags((T_devid)v).load() & POS_USED) ||
                 !(*source = conf_profile_getcreate(nullptr, 0, (T_devid)v, nullptr, 0, 0, 0, 0)))
            cpupd_fail(e, QRV_EINVAL,
                       "REQ_CPROF_UPD the devid provided does not have a valid cfg profile "
                       "(invalid devid?).");
    } else {
        cpupd_fail(e, QRV_EINVAL,
                   "REQ_CPROF_UPD webservice called with two parameters but the second was not "
                   "recognized.");
    }
}

/* config_values.key_value is a TEXT: the server refuses a longer value,
 * and any text that is not UTF-8. */
#define CPUPD_VALUE_MAX 65535

/* Why the database could not hold a value of len bytes, or NULL. */
static const char* cpupd_value_unfit(const char* value, size_t len) {
    // The limit counts bytes, not characters: 65535 bytes pass, 65536 do not.
    if (len > CPUPD_VALUE_MAX)
        return "is longer than 65535 bytes";
    // The C string functions stop at the first NUL, so a shorter strlen reveals one inside the
    // value: "ab", NUL, "cd" has len 5 but strlen 2. Testing this first also means utf8_valid sees
    // the whole value.
    if (strlen(value) != len || !utf8_valid(value))
        return "holds a NUL byte or text that is not UTF-8";
    return nullptr;
}

// Returns 0 or QRV_EINVDATA, and writes errtext only in the second case. Reading stops at the
// first bad item with the earlier ones already in values, so after a failure the caller must not
// use the map.
int cpupd_body_values(const char* body, int body_needed, T_map_intstr* values, char* errtext,
                      size_t errsize) {
    int code = 0;
    auto fail = [&](const char* text) {
        code = QRV_EINVDATA;
        snprintf(errtext, errsize, "%s", text);
    };
    json_object* doc = json_tokener_parse(body);
    json_object* list = nullptr;
    if (!doc || !json_object_is_type(doc, json_type_object)) {
        // Without body_needed a body that is empty or no JSON object counts as "no values given",
        // and the source profile supplies them all.
        if (body_needed)
            fail("Failed to parse json object from content.");
    } else if (!json_object_object_get_ex(doc, "Profile", &list) ||
               !json_object_is_type(list, json_type_array)) {
        // Once the body is a JSON object it must hold the Profile array, even when body_needed is
        // 0.
        fail("Failed to parse Profile from the provided JSON.");
    } else {
        size_t count = json_object_array_length(list);
        /* Key names are whatever the caller sent: such texts are cut at 99. */
        const size_t keyed = errsize < 100 ? errsize : 100;
        for (size_t i = 0; i < count; i++) {
            json_object *item = json_object_array_get_idx(list, i), *k = nullptr, *v = nullptr;
            // json-c represents a JSON null as a null pointer, so {"key": "a", "value": null} is
            // refused like a missing value.
            if (!json_object_object_get_ex(item, "key", &k) || !k ||
                !json_object_object_get_ex(item, "value", &v) || !v) {
                fail("Some JSON array item is missing key or value.");
                break;
            }
            // The string belongs to the JSON document and is valid only until json_object_put; a
            // key given as the number 5 is read as "5".
            const char* key = json_object_get_string(k);
            int idx = confkey_getcreate(key, 0, 0, nullptr, 1, 0);
            if (idx < 0) {
                code = QRV_EINVDATA;
                snprintf(errtext, keyed,
                         "Key %s does not exist (only existing keys reported by devices could be "
                         "used in CFG profile).",
                         key);
                break;
            }
            /* The export leaves such a value out for good: refuse it now. */
            const char* value = json_object_get_string(v);
            if (conf_text_unsafe(value)) {
                code = QRV_EINVDATA;
                snprintf(errtext, keyed,
                         "Value of key %s holds a carriage return or a section marker.", key);
                break;
            }
            /* A number or true stands as its text; only a string holds a NUL. */
            size_t len = json_object_is_type(v, json_type_string)
                             ? (size_t)json_object_get_string_len(v)
                             : strlen(value);
            if (const char* why = cpupd_value_unfit(value, len)) {
                code = QRV_EINVDATA;
                snprintf(errtext, keyed, "Value of key %s %s.", key, why);
                break;
            }
            // try_emplace never overwrites, so when a key occurs twice in the array its first
            // value stands.
            values->try_emplace(idx, value);
        }
    }
    // Every path through the loop leaves by break or by its end and so reaches this release. The
    // error texts quoting a key have been formatted by then.
    if (doc)
        json_object_put(doc);
    return code;
}

/* Replaces the target's values, recording every key that changed; false
 * when they are equal. The profile's lock is held. */
static bool cpupd_replace(T_profile* p, const T_map_intstr& values) {
    // A profile without a map is treated as one with no values, so an empty new set counts as
    // equal and returns false.
    if (!p->values)
        p->values = new T_map_intstr;
    if (*p->values == values)
        return false;
    // Both loops need the old map and so run before the assignment. This one finds keys that
    // disappear, the next those added or altered: from {1:a, 2:b} to {2:c, 3:d} it records 1 here,
    // then 2 and 3, each once.
    for (const auto& [k, v] : *p->values)
        if (!values.count(k))
            cp_value_changed(p, k);
    for (const auto& [k, v] : values) {
        auto old = p->values->find(k);
        if (old == p->values->end() || old->second != v)
            cp_value_changed(p, k);
    }
    *p->values = values;
    p->synced_to_db = CPS_UNSYNCED;
    return true;
}

/* Marks the profile directive, keeping its other attributes. */
static void cpupd_directive(T_profile* p) {
    // The attributes are read together under the array lock, which is released before
    // conf_profile_update receives them back unchanged.
    pthread_mutex_lock(&conf_profile_array_lock);
    bool already = p->is_directive != 0;
    T_ost_entry* osver = p->osver;
    int fwfname = p->fwfname, autoprof = p->autoprofile_id, master = p->master_id;
    pthread_mutex_unlock(&conf_profile_array_lock);
    if (!already)
        conf_profile_update(p, osver, fwfname, autoprof, master, 1, 0);
}

/* Compares every device the profile governs with it again. */
static void cpupd_check_consumers(T_profile* p, int dbid) {
    // The consumer list is copied so that the profile's lock is released before any device's
    // update lock is taken; the two are never held together here.
    std::vector<T_devid> devs;
    pthread_mutex_lock(&p->lock);
    devs.assign(p->consumers, p->consumers + p->consumers_elems);
    pthread_mutex_unlock(&p->lock);
    for (T_devid dev : devs) {
        if (dev == 0 || !valid_devid(dev))
            continue;
        // The check and the recording of its verdict happen under one hold of the device's update
        // lock.
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        cfg_profile_verdict(dev, dbid, conf_profile_check_device(dev));
        unlock_deviceupd(dev);
    }
}

static int profile_dbid(T_profile* p) {
    pthread_mutex_lock(&conf_profile_array_lock);
    int id = p->db_id;
    pthread_mutex_unlock(&conf_profile_array_lock);
    return id;
}

// Parameters and body are checked in full before anything is created or changed. The values are
// then replaced in memory, written to the database, and the devices compared last. The code
// returned is the one given in the answer.
int ws_cpupd(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    T_cpupd_err e = {0, ""};
    T_profile *target = nullptr, *source = nullptr;
    bool create = false, body_needed = false;
    cpupd_params(items, n, &target, &source, &create, &body_needed, &e);
    free_request_parameters(items, n);

    T_map_intstr values;
    const T_request* req = ws->req;
    // The body starts after the blank line that ends the headers, hence the 4 bytes skipped.
    // Without that separator an empty text is parsed, which is an error only when the body is
    // needed.
    long at = req_find(req->raw_content, 0, req->raw_content_size, "\r\n\r\n", 4);
    char bodyerr[sizeof e.text];
    int bodycode = cpupd_body_values(at < 0 ? "" : req->raw_content + at + 4, body_needed, &values,
                                     bodyerr, sizeof bodyerr);
    // A body error replaces a parameter error; if the body raises none, the parameter error stays.
    if (bodycode != 0) {
        e.code = bodycode;
        memcpy(e.text, bodyerr, sizeof e.text);
    }
    // The profile is created only now, so a request refused for its parameters or body leaves no
    // new profile behind.
    if (e.code == 0 && create) {
        int created = 0;
        target = conf_profile_getcreate(&created, 0, 0, nullptr, 0, 0, 1, 0);
        if (!target)
            cpupd_fail(&e, QRV_EINVDATA, "Failed to create new profile (internal error).");
    }
    // The source only fills keys the body did not set: body {5:x} with source {5:y, 6:z} gives
    // {5:x, 6:z}.
    if (e.code == 0 && source) {
        T_map_intstr from;
        cp_copy_values(source, 0, &from);
        for (const auto& [k, v] : from)
            values.try_emplace(k, v);
    }
    if (e.code != 0) {
        ws_prof_result(ws, e.code, e.text);
        return e.code;
    }

    pthread_mutex_lock(&target->lock);
    // An update with equal values succeeds without touching the database. A new profile must go on
    // even when empty, because it still needs its database id.
    if (!create && target->values && *target->values == values) {
        pthread_mutex_unlock(&target->lock);
        quvlib_debug_area(0, QDA_PROF, QDL_INFO,
                          "Profile update requested but no diverging values detected + not a new "
                          "profile.");
        ws_prof_result(ws, 0, "");
        return 0;
    }
    // Tested before cpupd_replace, so that without a connection an existing profile keeps its old
    // values in memory.
    if (!ws->db_conn) {
        pthread_mutex_unlock(&target->lock);
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Invalid DB connection when attempting to save CFG profile on "
                          "creation/update by user!");
        ws_prof_result(ws, QRV_EINVDATA,
                       "Failed to sync CFG profile to DB - DB connection failure.");
        return QRV_EINVDATA;
    }
    bool changed = cpupd_replace(target, values);
    pthread_mutex_unlock(&target->lock);
    if (changed) {
        cpupd_directive(target);
        if (!create)
            conf_profile_values_recompute(target, 1, 1);
    }

    int r =
        simpletable_sync(ws->stack_anchor, "parse_request", "17751", ws->db_conn, DT_CONF_PROFILES,
                         DBSF_TO | DBSF_UPDATE | DBSF_SPECIFIC, target->index, nullptr);
    // A failed write does not return at once: memory already holds the new values, so the devices
    // are still compared before the error is answered.
    if (r != 0) {
        quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR,
                          "Failed to sync/update CFG profiles to DB after user profile "
                          "update/creation; error: %s",
                          quvlib_retval_string(r));
        cpupd_fail(&e, QRV_EINVDATA, "Failed to sync CFG profile to DB.");
    }
    // Read only after the sync, since a new profile has no id before it is written.
    const int dbid = profile_dbid(target);
    if (dbid != 0)
        cpupd_check_consumers(target, dbid);
    if (create && dbid == 0) {
        quvlib_debug_area(0, QDA_PROF, QDL_WARN,
                          "New profile has id 0 after DB sync, probably an error.");
        /* The user interface was told it failed and cannot name it: no later
         * write-back may bring it in after all. */
        std::atomic_ref<int>(target->deleted).store(1, std::memory_order_relaxed);
        if (e.code == 0)
            cpupd_fail(&e, QRV_EINVDATA, "Failed to sync CFG profile to DB.");
    }
    if (e.code != 0) {
        ws_prof_result(ws, e.code, e.text);
        return e.code;
    }
    // Only a creation reports an id, such as "42"; an update answers success with an empty text.
    char id[16] = "";
    if (create)
        snprintf(id, sizeof id, "%d", dbid);
    ws_prof_result(ws, 0, id);
    return 0;
}
