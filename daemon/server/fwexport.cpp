/* fwexport.cpp -- the export decision of a key for a device; the firmware
 * version only goes out when the wanted one can actually be installed. */
#include "fwexport.h"

static int fwver_exportable(T_devid device) {
    const T_device_data* d = &d_devices[device];
    T_ost family = get_ostype(a_devices[device].devtype);
    if (fw_directories[family] == nullptr || d->fw_version == nullptr)
        return 0;
    const int want = d->des_fw_version;
    if (want == 0 || want == d->fw_version->db_value)
        return 0;
    const T_ost_entry* e = find_osver(family, nullptr, &want, nullptr);
    return e && e->available.load() && e->approved.load();
}

int valid_export(T_devid device, T_key_uids key, T_upd_source source) {
    if (key <= KEY_NONE || key >= KEY_MAX_MULTI || !valid_devid(device))
        return 0;
    if (G_keydata[key].upsrcdiscard & source)
        return 0;
    return key == KEY_FWVER ? fwver_exportable(device) : 1;
}
