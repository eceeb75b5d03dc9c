/* export.cpp -- the export of one answer's configuration section and data
 * file per device: the configuration from the directive profile's expanded
 * values, the uploads of the agent profile's custom scripts, the pending
 * keys through their writers, and the resend requests of the families that
 * send their configuration themselves. */
#include <cstring>
#include <string>

#include "aprof.h"
#include "cmdtext.h"
#include "cmdwriters.h"
#include "confprof.h"
#include "export.h"
#include "keytarget.h"
#include "log.h"
#include "registry.h"

#define RESEND_AFTER 300 /* seconds after registration before asking again */
#define KEY_BIT(k) (1u << ((k) - 1))

int conf_text_unsafe(const char* text) {
    return strchr(text, '\r') || parse_content(text) != 0;
}

/* Drops the values whose key name or text could add lines of their own to
 * the answer, naming each key (never the value) in the log. A line feed in
 * a value is safe: dump_profile writes each of its lines under the key. */
static void conf_drop_unsafe(T_devid dev, const char* ids, T_map_intstr* values) {
    simpletable_lock(DT_CONF_KEYS);
    for (auto it = values->begin(); it != values->end();) {
        const char* name =
            it->first >= 0 && it->first < simpletable_elems(DT_CONF_KEYS) ? conf_keys[it->first].key
                                                                           : nullptr;
        if (!name || !(conf_text_unsafe(it->second.c_str()) || strchr(name, '\n') ||
                       conf_text_unsafe(name))) {
            ++it;
            continue;
        }
        char esc[DEVTEXT_LOGSIZE];
        quvlib_debug_area(dev, QDA_PROF, QDL_ERR,
                          "Leaving configuration key %s out of the export: its value holds a "
                          "line break or a header marker. [%d:%s]",
                          log_text(esc, sizeof esc, name), (int)dev, ids);
        it = values->erase(it);
    }
    simpletable_unlock(DT_CONF_KEYS);
}

/* The CONF section from the profile's expanded values: 1 when built, 0 when
 * the expanded values are not ready yet (the export is to wait for them). */
static int build_cfgexport(T_devid dev, const char* ids, T_profile* prof) {
    T_map_intstr values;
    if (cp_copy_values(prof, 1, &values) != 0) {
        quvlib_debug_area(dev, QDA_PROF, QDL_WARN, "Expanded profile is not ready. [%d:%s]",
                          (int)dev, ids);
        return 0;
    }
    conf_drop_unsafe(dev, ids, &values);
    char* dump = dump_profile(&values);
    int lines = 1;
    for (const char* p = dump; (p = strchr(p, '\n')); p++)
        lines++;
    T_device_data* d = &d_devices[dev];
    quvlib_free(d->cfgexport, nullptr);
    d->cfgexport = cmd_format("%s %s%s%d %s\n%s",
                              get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SECT_START),
                              G_sect_names[SECT_CONF],
                              get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_LC_SEP), lines,
                              get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SECT_END), dump);
    quvlib_free(dump, nullptr);
    deviceflag_add(dev, DATA_PRESENT);
    quvlib_debug_area(dev, QDA_DEVSYNC, QDL_DEBUG, "%s: Setting FF exporter flag: %d. [%d:%s]",
                      "data_export", 3, (int)dev, ids);
    return 1;
}

/* The configuration step: 1 when the CONF section was built. CFG_EXPORT
 * stays set only while the profile's expanded values are not ready. */
static int config_step(T_devid dev, const char* ids) {
    const int dbid = d_devices[dev].profile_dbid;
    T_profile* prof = nullptr;
    int own = 0, listed = 0;
    pthread_mutex_lock(&conf_profile_array_lock);
    auto at = dbid ? conf_profile_dbiidx.find(dbid) : conf_profile_dbiidx.end();
    if (at != conf_profile_dbiidx.end()) {
        listed = 1;
        prof = get_cp_ptr(at->second, 1);
        own = prof && prof->autoprofile_id == dev;
    }
    pthread_mutex_unlock(&conf_profile_array_lock);

    int built = 0, wait = 0;
    if (listed) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG, "Present device-data for CFG export [%d:%s]",
                          (int)dev, ids);
        if (!prof)
            quvlib_debug_area(dev, QDA_PROF, QDL_WARN,
                              "Device does not have configuration profile. [%d:%s]", (int)dev, ids);
        else if (own)
            quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN,
                              "Dropping cfg export as device uses its own autoprofile as "
                              "directive.");
        else
            wait = !(built = build_cfgexport(dev, ids, prof));
    }
    if (!wait)
        deviceflag_sub(dev, CFG_EXPORT);
    return built;
}

/* Queues the uploads of the agent profile's scripts for this family when
 * the device reported none in this push. */
static void custscript_step(T_devid dev) {
    T_device_data* d = &d_devices[dev];
    if (d->custscript_reported != 0)
        return;
    int ids[APROF_CUSTSCRIPTS] = {};
    int assigned = 0;
    simpletable_lock(DT_APROF); /* the mapping read rebuilds the lists */
    const int slot = d->aprof_idx;
    if (slot >= 0 && slot < AGENT_PROFILE_SLOTS) {
        assigned = agent_profiles[slot].custom_scripts_assigned;
        memcpy(ids, agent_profiles[slot].custom_scripts, sizeof ids);
    }
    simpletable_unlock(DT_APROF);
    if (!assigned)
        return;
    const T_devtype type = a_devices[dev].devtype;
    for (int id : ids) {
        if (id == 0)
            continue;
        pthread_mutex_lock(&map_custscripts_lock);
        auto rec = map_custscripts.find(id);
        if (rec != map_custscripts.end() && (rec->second.devt_supported & type) &&
            cs_update_oper(dev, id, CS_UPLOAD) == 0) {
            deviceflag_add(dev, DATA_PRESENT);
            a_upflags[dev].ff_exporter |= KEY_BIT(KEY_CUSTOM);
        }
        pthread_mutex_unlock(&map_custscripts_lock);
    }
}

/* The desired value of key as text for the debug line; a tunnel's text is
 * part of its site's secret host name and is not shown. */
static std::string desired_text(T_devid dev, T_key_uids key) {
    if (key == KEY_TUNNEL)
        return "*";
    T_var_value buf;
    T_var_value* v = get_mem_value(dev, key, US_USER, 1, &buf, 1);
    if (!v)
        return "";
    char loc[DEVTEXT_LOGSIZE], esc[DEVTEXT_LOGSIZE];
    int len = 0;
    char* text = var_value_getstring(*v, 1, 0, loc, sizeof loc, &len, 0, STAR_NONE);
    return text ? log_text(esc, sizeof esc, text) : "";
}

/* The pending keys through their writers; what the export consumed goes
 * into taken. */
static void keys_step(T_devid dev, T_parsed_line** ls, char*** lb, int* count,
                      T_export_taken* taken) {
    T_device_data* d = &d_devices[dev];
    for (int k = 1; k < KEY_MAX_MULTI; k++) {
        const T_key_uids key = (T_key_uids)k;
        if (!(a_upflags[dev].ff_exporter & KEY_BIT(k)))
            continue;
        if (!valid_export(dev, key, US_USER)) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_DEBUG, "Skipping key %s.", G_keydata[k].name);
            continue;
        }
        /* The queue phel_custupd empties, kept until the answer is out. */
        T_custscript_updates* queue = nullptr;
        const int queued = key == KEY_CUSTOM ? d->custscript_updates_elems : 0;
        if (queued) {
            queue = (T_custscript_updates*)quvlib_alloc(queued * sizeof *queue, nullptr);
            memcpy(queue, d->custscript_updates, queued * sizeof *queue);
        }
        int rc = linestore_gen_data(lb, ls, count, dev, key);
        if (rc == QRV_ENOTREADY && key == KEY_FWVER) {
            T_devid_str ids;
            didstr_fast(ids, dev);
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "FW file missing for device. [%d:%s]",
                              (int)dev, ids);
        } else if (rc != 0) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Error (%d) generating data for key %s.",
                              rc, G_keydata[k].name);
        } else {
            if (checkdebug(QDA_GENERIC, QDL_DEBUG, dev))
                quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG,
                                  "Linestore items: %d total lines, added key %s value %s.",
                                  *count, G_keydata[k].name, desired_text(dev, key).c_str());
            const uint32_t before = a_upflags[dev].ff_exporter;
            autoclear_export_key(dev, key);
            taken->exporter |= before & ~a_upflags[dev].ff_exporter;
            if (queue && d->custscript_updates_elems == 0) {
                quvlib_free(taken->custscripts, nullptr);
                taken->custscripts = queue;
                taken->custscripts_elems = queued;
                queue = nullptr;
            }
        }
        quvlib_free(queue, nullptr);
    }
}

/* The resend requests an ICR OS or ZT-Veka device gets while the daemon
 * lacks its configuration or its factory defaults. */
static void resend_step(T_devid dev, T_parsed_line** ls, char*** lb, int* count) {
    const T_device_data* d = &d_devices[dev];
    const T_devtype type = a_devices[dev].devtype;
    if ((type != DEVT_CONEL && type != DEVT_ZTVEKA) ||
        d->last_contact <= d->registration + RESEND_AFTER)
        return;
    T_convhandler writers[2] = {nullptr, nullptr};
    T_profile* autop = conf_profile_getcreate(nullptr, 0, dev, nullptr, 0, 0, 0, 0);
    int empty = 0;
    if (autop) {
        pthread_mutex_lock(&autop->lock);
        empty = autop->values && autop->values->empty();
        pthread_mutex_unlock(&autop->lock);
    }
    if (!autop || empty)
        writers[0] = phel_cfgresend;
    if (!d->fw_version ||
        !conf_profile_getcreate(nullptr, 0, 0, d->fw_version, d->fwfname, 0, 0, 0))
        writers[1] = phel_defcfgresend;
    for (T_convhandler w : writers) {
        if (!w)
            continue;
        char* text = nullptr;
        w(dev, 0, &text, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, US_USER);
        T_var_value v = {};
        v.type = TVT_STR;
        v.str = text;
        if (linestore_add_entry(ls, lb, count, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE, &v) !=
            0)
            quvlib_free(text, nullptr);
    }
}

/* The rendered lines joined into dataexport, each ending in a line feed. */
static void render_step(T_devid dev, T_parsed_line* ls, int count) {
    char** out = nullptr;
    int n = linestore_expand(ls, &out, count);
    if (n <= 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR, "Error expanding linestore: %d.", n);
        return;
    }
    size_t size = 0, used = 0;
    char* text = nullptr;
    for (int i = 0; i < n; i++) {
        const size_t len = strlen(out[i]);
        const int nl = len == 0 || out[i][len - 1] != '\n';
        if (used + len + nl + 1 > size) {
            size_t grown = size;
            while (used + len + nl + 1 > grown)
                grown = 2 * grown + 2048;
            text = (char*)quvlib_realloc(text, size, grown, nullptr, 0);
            size = grown;
        }
        memcpy(text + used, out[i], len);
        used += len;
        if (nl)
            text[used++] = '\n';
        text[used] = '\0';
        quvlib_free(out[i], nullptr);
    }
    quvlib_free(out, nullptr);
    quvlib_free(d_devices[dev].dataexport, nullptr);
    d_devices[dev].dataexport = text;
}

int data_export(const unsigned short* list, int n, T_export_taken* taken) {
    if (!list || n < 1)
        return QRV_EINVAL;
    int exported = 0;
    for (int i = 0; i < n && list[i] != 0; i++) {
        const T_devid dev = list[i];
        if (dev > DEVID_MAX)
            continue;
        T_export_taken none = {};
        T_export_taken* t = taken ? &taken[i] : &none;
        t->device = dev;
        T_devid_str ids;
        didstr_fast(ids, dev);
        T_device_data* d = &d_devices[dev];

        const uint16_t flags = device_flags(dev).load();
        if (d->sync_status <= SS_REG ||
            (!(flags & (DATA_PRESENT | CFG_EXPORT)) && a_upflags[dev].ff_exporter == 0))
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG,
                              "Skipping data export for device (sync status is %d). [%d:%s]",
                              (int)d->sync_status, (int)dev, ids);
        else if ((flags & CFG_EXPORT) && config_step(dev, ids))
            t->flags |= CFG_EXPORT;

        custscript_step(dev);

        T_parsed_line* ls = nullptr;
        char** lb = nullptr;
        int count = 0;
        if ((device_flags(dev).load() & DATA_PRESENT) || a_upflags[dev].ff_exporter) {
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG,
                              "Present device-data for DATA export [%d:%s]", (int)dev, ids);
            keys_step(dev, &ls, &lb, &count, t);
            resend_step(dev, &ls, &lb, &count);
            if (count > 0)
                render_step(dev, ls, count);
            if (device_flags(dev).load() & DATA_PRESENT) {
                deviceflag_sub(dev, DATA_PRESENT);
                t->flags |= DATA_PRESENT;
            }
            exported++;
        }
        linestore_free(ls, count);
        quvlib_free(lb, nullptr);
        if (!taken)
            export_taken_free(&none);
    }
    return exported;
}
