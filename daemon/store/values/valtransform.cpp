/* valtransform.cpp -- the database form of the keys whose memory form
 * differs: family bits held as an index, firmware versions held as the
 * entry's id. */
#include "keytarget.h"
#include "osver.h"

int db_val_transform(T_key_uids key, T_devid device, const T_var_value* in, T_var_value* out,
                     T_upd_source direction, T_ost_entry* osentry) {
    if (!in || !out)
        return QRV_EINVAL;
    if (direction == US_DEVICE) {
        quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR, "Unsupported source used in %s call.",
                          "db_val_transform");
        return QRV_ENOTIMPLEMENTED;
    }
    if (direction != US_AUTO && direction != US_USER)
        return QRV_EINVAL;
    switch (key) {
    case KEY_DEVTYPE:
    case KEY_SNMPSUBTYPE:
        if (in->type != TVT_NUM)
            return QRV_EINVAL;
        out->type = TVT_NUM;
        out->num = transform_devtype(in->num, direction);
        return 0;
    case KEY_FWVER: {
        if (direction == US_USER)
            return QRV_ENOTIMPLEMENTED; /* the reload restores the entry by id instead */
        const T_ost_entry* e = osentry;
        if (!e) {
            if (device >= DEVID_SLOTS)
                return QRV_EINVAL;
            T_devtype family = a_devices[device].devtype;
            if (family != DEVT_CONEL && family != DEVT_ZTVEKA)
                return QRV_ENOTIMPLEMENTED;
            e = d_devices[device].fw_version;
            if (!e)
                return QRV_ENOTEXIST;
        }
        out->type = TVT_NUM;
        out->num = e->db_value;
        return 0;
    }
    case KEY_FWFNAME:
        /* Memory holds the name's id (index + 1, 0 for none), which is what
         * the database holds: the same number both ways. */
        if (in->type != TVT_NUM)
            return QRV_EINVAL;
        out->type = TVT_NUM;
        out->num = in->num;
        return 0;
    default:
        return QRV_EINAPPR;
    }
}

int db_val_transform_wrapper(T_key_uids key, T_devid device, const T_var_value* in,
                             T_var_value* out, T_upd_source direction) {
    return db_val_transform(key, device, in, out, direction, nullptr);
}
