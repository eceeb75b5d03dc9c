/* sect_vars.cpp -- the variables section of a push: the agent's own state as
 * g_ keys. The walk hands the agent version, the firmware file name and the
 * tunnel status to their sub-handlers, and itself takes the machine id, the
 * contact settings the agent runs with (against its agent profile) and the
 * tunnel type. */
#include <cstring>

#include "aprof.h"
#include "handlers.h"
#include "registry.h"
#include "statvals.h"
#include "tunslots.h"

#define ESC(buf, text) log_text(buf, sizeof buf, text)

/* The agent option whose agent variable is key, or -1. */
static int profile_option(const char* key) {
    for (int i = 0; i < APR_MAX; i++)
        if (agent_options[i].exposed && strcmp(agent_options[i].devkey, key) == 0)
            return i;
    return -1;
}

/* 1 when a numeric value differs from the device's agent profile. */
static int profile_differs(T_devid devid, int option, const T_var_value* v) {
    return option >= 0 && value_is_number(v) &&
           value_as_double(v) != (double)get_apval(devid, (T_aprof_nsi_elems)option);
}

/* The machine id: QRV_EINVDATA refused, QRV_ENOTUNIQUE unchanged, else 0.
 * The index entry and the device's id change together or not at all: the
 * index is only touched when newdevice_lock is free at once (this thread
 * holds the device's update lock, which comes after it), and the id is only
 * appended when the index took it. A busy lock leaves both to the next push,
 * which reports the id again. */
static int machine_id(T_devid devid, const char* ids, const T_var_value* v, T_linked_data** data,
                      int* data_elems) {
    char esc[DEVTEXT_LOGSIZE], esc2[DEVTEXT_LOGSIZE];
    if (v->type != TVT_STR)
        return QRV_EINVDATA;
    if (!v->str) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR, "Not processing empty machine-id. [%d:%s]",
                          (int)devid, ids);
        return QRV_EINVDATA;
    }
    T_device_data* d = &d_devices[devid];
    if (d->machine_id && strcmp(d->machine_id, v->str) == 0)
        return QRV_ENOTUNIQUE;
    /* The value store refuses a text that reaches the key's length: cut, it
     * would name another machine. */
    size_t n = strlen(v->str);
    if (n >= G_keydata[KEY_MACHID].len) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR,
                          "Refusing machine-id of %zu characters (at most %d). [%d:%s]", n,
                          G_keydata[KEY_MACHID].len - 1, (int)devid, ids);
        return QRV_EINVDATA;
    }
    if (pthread_mutex_trylock(&newdevice_lock) != 0) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_INFO,
                          "Machine-id update waits for the next push, registry busy. [%d:%s]",
                          (int)devid, ids);
        return 0;
    }
    /* The deletion of this device ran before this push took its lock: the
     * number must not come back into the index. */
    if (!(device_flags(devid).load(std::memory_order_relaxed) & POS_USED)) {
        pthread_mutex_unlock(&newdevice_lock);
        return QRV_EINVDATA;
    }
    quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN, "Updating machine_id from %s to %s. [%d:%s]",
                      d->machine_id ? ESC(esc, d->machine_id) : "(empty)", ESC(esc2, v->str),
                      (int)devid, ids);
    /* An entry of another device sharing the old or the new id stays. */
    if (d->machine_id) {
        auto old = machid_devid_map.find(d->machine_id);
        if (old != machid_devid_map.end() && old->second == devid)
            machid_devid_map.erase(old);
    }
    machid_devid_map.emplace(v->str, devid);
    pthread_mutex_unlock(&newdevice_lock);
    stat_append_str(data, data_elems, KEY_MACHID, quvlib_strdup(v->str, nullptr));
    return 0;
}

/* A sub-handler's failure, logged; the walk goes on. */
static void sub(T_convhandler_fn* fn, const char* what, T_devid devid, const char* ids,
                int cc_entry, char** ddstr, const T_parsed_line* item, const char** linebuff,
                T_var_value* v, T_linked_data** data, int* data_elems, int dcl_token,
                T_upd_source from) {
    char* key = item->key;
    int r = fn(devid, cc_entry, ddstr, item, linebuff, 1, &key, v, data, data_elems, dcl_token,
               from);
    if (r != 0)
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR, "Subhandler for %s: failure %d. [%d:%s]",
                          what, r, (int)devid, ids);
}

int phand_sect_vars(T_devid devid, int cc_entry, char** ddstr, const T_parsed_line* linestore,
                    const char** linebuff, int linecount, char**, T_var_value*,
                    T_linked_data** data, int* data_elems, int dcl_token, T_upd_source from) {
    char ids[8], esc[DEVTEXT_LOGSIZE];
    didstr_fast(ids, devid);
    int rv = 0, aprof_differs = 0;
    if (!ddstr || !*ddstr || !linestore)
        rv = QRV_EINVAL;
    else if (from != US_DEVICE)
        rv = QRV_EINAPPR;
    for (int k = 0; rv != QRV_EINVAL && rv != QRV_EINAPPR && k < linecount; k++) {
        const T_parsed_line* item = &linestore[k];
        const char* key = item->key;
        if (item->type != TDC_KEYVAL || !key || strlen(key) <= 2 || strncmp(key, "g_", 2) != 0)
            continue;
        /* A text key whose value looks like a number is taken as written. */
        T_var_value v = item->value;
        char* written = nullptr;
        if (value_is_number(&v) && (!strcmp(key, "g_appversion") || !strcmp(key, "g_fwfname") ||
                                    !strcmp(key, "g_machid"))) {
            written = body_value_text(*ddstr, item->lptr_po - linestore[0].lptr_po - 1);
            if (written) {
                v = T_var_value{};
                v.type = TVT_STR;
                v.str = written;
            }
        }
        int skipped = 0;
        switch (key[2]) {
        case 'a':
            if (!strcmp(key, "g_appversion"))
                sub(phand_agupg, "agent version", devid, ids, cc_entry, ddstr, item, linebuff, &v,
                    data, data_elems, dcl_token, from);
            else
                skipped = 1;
            break;
        case 'd':
            skipped = 1;
            break;
        case 'f':
            if (!strcmp(key, "g_fwfname"))
                sub(phand_fwfname, "fwfname", devid, ids, cc_entry, ddstr, item, linebuff, &v,
                    data, data_elems, dcl_token, from);
            else
                skipped = 1;
            break;
        case 'm':
            /* An unchanged or refused id no longer ends the walk: the agent
             * version and tunnel status after it are read all the same. */
            if (!strcmp(key, "g_machid"))
                rv = machine_id(devid, ids, &v, data, data_elems);
            else
                skipped = 1;
            break;
        case 'n':
            aprof_differs |= profile_differs(devid, profile_option(key), &v);
            break;
        case 't':
            if (key[3] == 'i') {
                aprof_differs |= profile_differs(devid, profile_option(key), &v);
            } else if (key[3] == 'u' && !strcmp(key, "g_tunstat")) {
                sub(phand_tunnel, "tunnel status", devid, ids, cc_entry, ddstr, item, linebuff, &v,
                    data, data_elems, dcl_token, from);
            } else if (key[3] == 'u' && !strcmp(key, "g_tuntype")) {
                int t = v.type == TVT_NUM ? v.num : 0;
                d_devices[devid].tuntype_reported =
                    (uint8_t)(t == TUNNEL_WEB || t == TUNNEL_SSH ? t : TUNNEL_NONE);
            } else {
                skipped = 1;
            }
            break;
        default:
            break;
        }
        if (skipped)
            quvlib_debug_area(devid, QDA_DEVDATA, QDL_DEBUG,
                              "Skipping key in VARS section: %s. [%d:%s]", ESC(esc, key),
                              (int)devid, ids);
        quvlib_free(written, nullptr);
    }

    if (devid >= 1 && devid <= DEVID_MAX) {
        const uint32_t bit = 1u << (KEY_APROF - 1);
        if (aprof_differs) {
            a_upflags[devid].ff_exporter |= bit;
            deviceflag_add(devid, DATA_PRESENT);
        } else {
            a_upflags[devid].ff_exporter &= ~bit;
        }
    }
    return rv;
}
