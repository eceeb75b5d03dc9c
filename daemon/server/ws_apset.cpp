/* ws_apset.cpp -- "apset": an agent profile edited, or created from a copy
 * of the default profile, by option=value pairs, and saved. The pairs are
 * applied to a private copy, the row is written from it without the
 * DT_APROF lock, which every push takes, and the copy is published under
 * that lock only once the database took it. */
#include <cctype>
#include <cstdio>
#include <cstring>

#include "aprof.h"
#include "simpletables.h"
#include "utf8.h"
#include "ws_profiles.h"
#include "wsparams.h"

/* Counts of one request. */
struct T_apset_counts {
    int updates, out_of_bounds, not_set;
};

/* A text that is a number and nothing more. */
static bool plain_number(const char* s) {
    if (!s || !*s)
        return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s))
            return false;
    return true;
}

/* The rename pair; a name the database would refuse (not UTF-8) is not taken. */
static void apset_name(T_agent_profile* p, const T_var_value* v, T_apset_counts* c) {
    if (v->type == TVT_STR && v->str && utf8_valid(v->str) && p->numeric_elems[APR_SYSTEM] == 0 &&
        strcmp(v->str, p->name) != 0) {
        aprof_set_name(p, v->str);
        p->version++;
        c->updates++;
        return;
    }
    quvlib_debug_area(0, QDA_PROF, QDL_WARN,
                      "Invalid (or identic) name for agent profile %d provided or attempted to "
                      "rename system agent profile.",
                      p->db_id);
}

/* One option pair; nothing counted when the pair is skipped. */
static void apset_option(T_agent_profile* p, const char* key, const T_var_value* v,
                         T_apset_counts* c) {
    int row = -1;
    for (int i = 0; i < APR_MAX && row < 0; i++)
        if (agent_options[i].exposed && strcmp(agent_options[i].txtkey, key) == 0)
            row = i;
    if (row < 0)
        return;
    const T_agent_option* o = &agent_options[row];
    T_var_value val = *v;
    if (val.type != o->type) {
        T_var_value conv{};
        conv.type = o->type;
        /* The library's strict mode looks at the first character only. */
        if ((v->type == TVT_STR && !plain_number(v->str)) ||
            convert_var_value(&conv, v, PF_STRICT_NUMBER, 0, 0, 0) != 0)
            return;
        val = conv;
    }
    if (o->type != TVT_NUM) {
        quvlib_debug_area(
            0, QDA_PROF, QDL_ERR,
            "Agent option %d is different type than TVT_NUM which is not-implemented, "
            "skipping option processing.",
            row);
        return;
    }
    int min = 0, max = 0;
    if (cfgval_get_opt_minmax_numeric(o->governing_option, &min, 1) != 0 ||
        cfgval_get_opt_minmax_numeric(o->governing_option, &max, 0) != 0) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR, "Unable to get min/max for agent option %d.", row);
        return;
    }
    if (val.num < min || val.num > max) {
        c->out_of_bounds++;
    } else if (val.num == p->numeric_elems[row]) {
        c->not_set++;
    } else {
        p->numeric_elems[row] = val.num;
        p->version++;
        c->updates++;
    }
}

/* The pairs after the first item, applied to p, a private copy. */
static void apset_pairs(T_agent_profile* p, const T_req_param* items, int n, T_apset_counts* c) {
    for (int i = 1; i + 1 < n; i += 2) {
        const T_req_param *k = &items[i], *v = &items[i + 1];
        if (k->parameter != RP_OPTION_ID || k->value.type != TVT_STR || !k->value.str)
            continue;
        if (v->parameter != RP_APROF_VALUE &&
            !(v->parameter == RP_OPTION_VALUE && v->value.type == TVT_STR && v->value.str))
            continue;
        if (strcmp(k->value.str, "NAME") == 0)
            apset_name(p, &v->value, c);
        else
            apset_option(p, k->value.str, &v->value, c);
    }
}

int ws_apset(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    int rv = 0, slot = 0;
    bool create = false;
    T_apset_counts c = {0, 0, 0};
    if (n < 1 || items[0].parameter != RP_APROF_ID || items[0].value.num < 0) {
        ws_prof_result_cw(ws, QRV_EINVAL);
        free_request_parameters(items, n);
        return 0;
    }
    const int apid = items[0].value.num;
    /* One edit at a time: the slot copied and its row stay this edit's. */
    pthread_mutex_lock(&aprof_edit_lock);
    T_agent_profile work;
    simpletable_lock(DT_APROF);
    if (apid == 0) {
        create = true;
        work = agent_profiles[0];
        slot = aprof_free_slot();
    } else {
        slot = get_agent_profile_index(apid);
        work = agent_profiles[slot];
        if (work.db_id != apid)
            rv = QRV_ENOTEXIST;
    }
    simpletable_unlock(DT_APROF);

    if (create) {
        work.db_id = 0;
        work.numeric_elems[APR_SYSTEM] = 0;
        c.updates = 1;
        apset_pairs(&work, items, n, &c);
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT, QDL_NOTE | QDL_NOTHROTTLE,
                          "Creating new agent profile, ping_int: %d, data_int: %d",
                          work.numeric_elems[APR_INT_PING], work.numeric_elems[APR_INT_REG]);
    } else if (rv == 0) {
        apset_pairs(&work, items, n, &c);
    }
    if (create && slot < 0) {
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE,
                          "Failed to create new agent profile, error was: %d", slot);
        rv = QRV_EFAIL;
    }
    if (rv == 0 && c.updates > 0)
        rv = agent_profile_dbsave(slot, &work, ws->db_conn);
    /* A slot without a row would be matched by id 0 and never saved. */
    if (rv == 0 && create && work.db_id == 0)
        rv = QRV_EDBQ;
    if (rv == 0 && c.updates > 0) {
        simpletable_lock(DT_APROF);
        if (create) {
            /* Edits are serialised: the free slot found above is still free. */
            const int* e = work.numeric_elems;
            aprof_create(work.db_id, work.name, e[0], e[1], e[2], e[3], e[4], e[5], e[6], 0, 1);
        } else {
            T_agent_profile* p = &agent_profiles[slot];
            for (int e = 0; e < APR_MAX; e++)
                aprof_word(p->numeric_elems[e]).store(work.numeric_elems[e]);
            memcpy(p->name, work.name, sizeof p->name);
            p->version = work.version;
        }
        simpletable_unlock(DT_APROF);
    }
    pthread_mutex_unlock(&aprof_edit_lock);
    int new_id = rv == 0 && create ? work.db_id : 0;

    if (rv == 0 && c.updates + c.out_of_bounds + c.not_set > 0) {
        int pairs = (n - 1) / 2;
        char text[128];
        snprintf(text, sizeof text, "Updated: %d, Out-of-bounds: %d, Not-set: %d Failed: %d",
                 c.updates, c.out_of_bounds, c.not_set,
                 pairs + (create ? 1 : 0) - c.updates - c.out_of_bounds - c.not_set);
        ws_prof_result(ws, create && c.out_of_bounds + c.not_set == 0 ? new_id : 0, text);
    } else {
        ws_prof_result_cw(ws, rv == 0 ? QRV_ENOTEXIST : rv);
    }
    free_request_parameters(items, n);
    return 0;
}
