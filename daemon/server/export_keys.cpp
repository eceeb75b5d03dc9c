/* export_keys.cpp -- whether a pending key may go to a device, and the
 * rendering of one pending key into the export line store through its
 * conversion-table row. */
#include <atomic>
#include <cstring>

#include "export.h"
#include "keytarget.h"
#include "osver.h"

/* Per family bit, the keys whose missing row was logged: once per process. */
static std::atomic<uint32_t> norow_logged[6];

/* The row that writes key for the family: it names a section. -1 when none. */
static int export_row(T_key_uids key, T_devtype type) {
    int idx = find_convconv_idx(&key, nullptr, nullptr, &type, nullptr, nullptr, 0);
    return idx > 0 && cc_tbl[idx].sect != SECT_NONE ? idx : -1;
}

/* A key no row writes for this family would wait for ever: it is not
 * exportable there. Said once per key and family. */
static int family_exportable(T_key_uids key, T_devtype type) {
    if (export_row(key, type) >= 0)
        return 1;
    for (int f = 0; f < 6; f++) {
        if (type != (T_devtype)(1 << f))
            continue;
        uint32_t bit = 1u << key;
        if (!(norow_logged[f].fetch_or(bit) & bit))
            quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN,
                              "Key %s cannot be written to devices of type %d: not exported.",
                              G_keydata[key].name, (int)type);
    }
    return 0;
}

static int fwver_exportable(T_devid device) {
    const T_ost family = get_ostype(a_devices[device].devtype);
    const T_device_data* d = &d_devices[device];
    if (!fw_directories[family] || !d->fw_version)
        return 0;
    const int want = d->des_fw_version;
    if (want == 0 || want == d->fw_version->db_value)
        return 0;
    const T_ost_entry* e = find_osver(family, nullptr, &want, nullptr);
    return e && e->available.load() && e->approved.load();
}

int valid_export(T_devid device, T_key_uids key, T_upd_source source) {
    if (key <= KEY_NONE || key >= KEY_MAX_MULTI || device == 0 || device > DEVID_MAX)
        return 0;
    if (G_keydata[key].upsrcdiscard & source)
        return 0;
    if (!family_exportable(key, a_devices[device].devtype))
        return 0;
    return key == KEY_FWVER ? fwver_exportable(device) : 1;
}

/* A text the agent would take for more than the one entry it is. */
static int breaks_lines(const char* text) {
    return text && (strpbrk(text, "\r\n") || parse_content(text) != 0);
}

int linestore_gen_data(char*** linebuff, T_parsed_line** linestore, int* linecount,
                       T_devid device, T_key_uids key) {
    int rc;
    if (!linebuff || !linestore || !linecount) {
        quvlib_debug_retval(QDL_DEBUG, __func__, QRV_EINVAL);
        return QRV_EINVAL;
    }
    const int row = device == 0 || device > DEVID_MAX || key <= KEY_NONE || key >= KEY_MAX_MULTI
                        ? -1
                        : export_row(key, a_devices[device].devtype);
    if (row < 0) {
        quvlib_debug_retval(QDL_DEBUG, __func__, QRV_ENOMATCH);
        return QRV_ENOMATCH;
    }
    const T_convconv* cc = &cc_tbl[row];
    T_var_value local = {};
    local.type = TVT_STR;
    T_var_value* value =
        key == KEY_CUSTOM ? &local : get_mem_value(device, key, US_USER, 1, nullptr, 0);
    if (value && !cc->handler && value->type == TVT_STR && !value->str) {
        quvlib_free(value, nullptr); /* a text key without a desired text */
        value = nullptr;
    }
    if (!value) {
        quvlib_debug_retval(QDL_DEBUG, __func__, QRV_EINVDATA);
        return QRV_EINVDATA;
    }
    if (cc->handler) {
        T_linked_data item = {};
        item.key = key;
        item.value = *value; /* the writer only reads it */
        T_linked_data* items = &item;
        int count = 1;
        char* text = nullptr;
        rc = cc->handler(device, row, &text, nullptr, nullptr, 0, nullptr, nullptr, &items, &count,
                         0, US_USER);
        if (rc != 0) {
            quvlib_free(text, nullptr);
            goto done;
        }
        if (value->type == TVT_STR && !(value->flags & VFLAG_STATIC))
            quvlib_free(value->str, nullptr);
        value->type = TVT_STR;
        value->flags = 0;
        value->str = text;
        if (!text)
            goto done; /* nothing to say (an empty custom-script queue) */
    } else if (value->type == TVT_STR && breaks_lines(value->str)) {
        T_devid_str ids;
        didstr_fast(ids, device);
        quvlib_debug_area(device, QDA_DEVDATA, QDL_ERR,
                          "Leaving %s out of the export: its value holds a line break or a "
                          "header marker. [%d:%s]",
                          G_keydata[key].name, (int)device, ids);
        rc = QRV_EINVDATA;
        goto done;
    }
    rc = linestore_add_entry(linestore, linebuff, linecount, cc->sect, cc->subsect, cc->sect_rel,
                             cc->subsect_rel, value);
    if (rc == 0)
        value->str = nullptr; /* the line store has it now */
done:
    if (value != &local) {
        if (value->type == TVT_STR && !(value->flags & VFLAG_STATIC))
            quvlib_free(value->str, nullptr);
        quvlib_free(value, nullptr);
    } else {
        quvlib_free(local.str, nullptr);
    }
    return rc;
}
