/* cmdfirmware.cpp -- the firmware update command for the device's desired
 * OS version, once that version is approved, available and its file for
 * this device is in the firmware store. */
#include "cmdtext.h"
#include "cmdwriters.h"
#include "osver.h"
#include "valhelp.h"

// Builds the update line for the version whose database id is in the single linked value. The
// checks run from the arguments through the version's record to the file, and each failure has its
// own point of return. The text slot is touched only after the last check.
#define FW_FNAME_SIZE 4096

static int fwupgver(T_devid devid, char** ddstr, T_linked_data** data, const int* data_elems,
                    T_upd_source from) {
    if (!ddstr || !data || !*data || !data_elems || *data_elems != 1 || devid == 0 ||
        devid > DEVID_MAX)
        return QRV_EINVAL;
    if (from != US_USER && from != US_AUTO)
        return QRV_EINAPPR;
    const T_ost family = get_ostype(a_devices[devid].devtype);
    if (!fw_directories[family])
        return QRV_ENOTIMPLEMENTED;
    // A value that is no number sets bad and ends as "no match", the same as an unknown id.
    uint16_t bad = 0;
    const int dbid = (int)get_number(&(*data)->value, &bad);
    T_ost_entry* entry = bad ? nullptr : find_osver(family, nullptr, &dbid, nullptr);
    if (!entry)
        return QRV_ENOMATCH;
    // Compares record addresses: the device already has this very version, so there is nothing to
    // update.
    if (entry == d_devices[devid].fw_version)
        return QRV_ENOTUNIQUE;
    if (entry->ostype != family)
        return QRV_EINVDATA;
    if (!entry->approved.load())
        return QRV_EAUTH;
    if (!entry->available.load())
        return QRV_ENOTEXIST;
    char fname[FW_FNAME_SIZE];
    if (!check_device_fw_version_available(devid, entry, fname, sizeof fname))
        return QRV_ENOTREADY;
    // Freeing the old text this late means a refused call leaves it in place.
    cmd_take_slot(ddstr);
    // This family gets the version alone, the others version and file: "7.1" against
    // "7.1/img.bin".
    if (family == OST_CONELOS)
        *ddstr = cmd_format("%s %s", dev_cmds[CMD_UPDATE], entry->string);
    else
        *ddstr = cmd_format("%s %s/%s", dev_cmds[CMD_UPDATE], entry->string, fname);
    return 0;
}

// The wrapper exists so that each return code of fwupgver is logged in one place.
int phel_fwupgver(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int,
                  char**, T_var_value*, T_linked_data** data, int* data_elems, int,
                  T_upd_source from) {
    int rc = fwupgver(devid, ddstr, data, data_elems, from);
    quvlib_debug_retval(QDL_DEBUG, __func__, rc);
    return rc;
}
