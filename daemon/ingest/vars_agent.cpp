/* vars_agent.cpp -- two sub-handlers of the variables section: the agent's
 * version (its registry entry, and the upgrade offered to an older agent)
 * and the firmware file name. */
#include <cstring>

#include "agentver.h"
#include "handlers.h"
#include "registry.h"
#include "server/cmdwriters.h"
#include "simpletables.h"
#include "statvals.h"

#define ESC(buf, text) log_text(buf, sizeof buf, text)
/* Four dotted 16-bit numbers and the NUL. */
#define VERSION_TEXT_SIZE 24

static void version_text(char* buf, const T_ver_mmp v) {
    print_mmp_version(&buf, VERSION_TEXT_SIZE, (const uint16_t(*)[4])v);
}

int phand_agupg(T_devid devid, int, char**, const T_parsed_line*, const char**, int, char** key,
                T_var_value* value, T_linked_data**, int*, int dcl_token, T_upd_source from) {
    if (from != US_DEVICE)
        return QRV_EINAPPR;
    if (!key || !*key || !value || value->type != TVT_STR || !value->str)
        return QRV_EINVAL;
    char esc[DEVTEXT_LOGSIZE];
    if (match_key_on_keyval_str(*key) != KEY_AGVER) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Misplaced agent version handler call - not an agent version for key: %s",
                          ESC(esc, *key));
        return QRV_EINVDATA;
    }
    T_devid_str ids;
    didstr_fast(ids, devid);
    T_ver_mmp v;
    if (create_ver_mmp(value->str, &v, 0, nullptr, 1) != 0) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN,
                          "Unable to parse agent version from string (%s). [%d:%s]",
                          ESC(esc, value->str), (int)devid, ids);
        return QRV_EINVDATA;
    }
    if (!v[0] && !v[1] && !v[2] && !v[3]) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN, "Agent provided empty version. [%d:%s]",
                          (int)devid, ids);
        return 0;
    }
    /* The registry keeps three numbers: a fourth would read as a change at
     * every push. */
    v[3] = 0;

    T_device_data* d = &d_devices[devid];
    T_ver_mmp have = {0, 0, 0, 0};
    simpletable_lock(DT_AGENT_VERSIONS);
    int idx = d->agver_idx;
    if (idx > 0 && idx < agent_versions_elems)
        memcpy(have, agent_versions[idx].version, sizeof have);
    simpletable_unlock(DT_AGENT_VERSIONS);

    char now_text[VERSION_TEXT_SIZE], had_text[VERSION_TEXT_SIZE];
    version_text(now_text, v);
    const uint32_t bit = 1u << (KEY_AGVER - 1);
    if (idx == 0 || vmmpcmp(have, v) != 0) {
        if (idx != 0) {
            version_text(had_text, have);
            quvlib_debug_area(devid, QDA_DEVDATA, QDL_NOTE,
                              "Agent version change from %s to %s. [%d:%s]", had_text, now_text,
                              (int)devid, ids);
        } else {
            quvlib_debug_area(devid, QDA_DEVDATA, QDL_INFO, "Setting agent version to %s. [%d:%s]",
                              now_text, (int)devid, ids);
        }
        stat_dcl_text(dcl_token, devid, KEY_AGVER, 1, now_text, DCL_CONTEXT_AGENT);
        int got = agent_version_getcreate(a_devices[devid].devtype, v[0], v[1], v[2], 0, US_DEVICE,
                                          0);
        if (got < 0)
            return got;
        d->agver_idx = got;
        a_upflags[devid].ff_device |= bit;
        deviceflag_add(devid, MEM_DIRTY);
    } else {
        stat_dcl_text(dcl_token, devid, KEY_AGVER, 0, now_text, DCL_CONTEXT_AGENT);
    }
    /* Older than ours: the answer carries the upgrade until the device runs
     * ours. A newer one is never sent back (the writer refuses it), so the
     * bit goes for it too, or the key would wait for ever. */
    if (vmmpcmp(v, agent_version) < 0) {
        if (a_devices[devid].devtype != DEVT_SNMP && d->agver_idx != 0) {
            a_upflags[devid].ff_exporter |= bit;
            deviceflag_add(devid, DATA_PRESENT);
        }
    } else {
        a_upflags[devid].ff_exporter &= ~bit;
    }
    return 0;
}

int phand_fwfname(T_devid devid, int, char**, const T_parsed_line*, const char**, int, char** key,
                  T_var_value* value, T_linked_data** data, int* data_elems, int,
                  T_upd_source from) {
    if (!key || !*key || !value || value->type != TVT_STR || !value->str)
        return QRV_EINVAL;
    if (from != US_DEVICE)
        return QRV_EINAPPR;
    T_devtype type = a_devices[devid].devtype;
    /* RutOS: the firmware line names the file; this line must not undo it. */
    if (type == DEVT_TELTO)
        return 0;
    if (type != DEVT_CONEL && type != DEVT_ZTVEKA) {
        d_devices[devid].fwfname = 0;
        return 0;
    }
    if (match_key_on_keyval_str(*key) != KEY_FWFNAME) {
        char esc[DEVTEXT_LOGSIZE];
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Misplaced fwfname handler call - not a fwfname for key: %s",
                          ESC(esc, *key));
        return QRV_EINVDATA;
    }
    char* name = stat_copy_for(KEY_FWFNAME, value->str, strlen(value->str));
    int idx = add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, name, 1, 0, 0);
    quvlib_free(name, nullptr);
    if (idx < 0)
        return idx;
    stat_append_num(data, data_elems, KEY_FWFNAME, idx + 1); /* the device holds the name's id */
    return 0;
}
