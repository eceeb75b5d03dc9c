/* keytarget.cpp -- where each key's value lives in memory, and reading it as
 * a typed value. */
#include "keytarget.h"

#include <cstddef>

#include "osver.h"
#include "tunslots.h"

/* What the read-only views show when there is nothing to point at. The
 * objects are const, so a write through them cannot go unnoticed. */
static const int fwver_none = 0;

/* The view of one field; exactly one pointer is set. */
struct T_view {
    // The type names the pointer that is set: TVT_NUM goes with ip, TVT_STR with sp, TVT_FLO with
    // dp, TVT_LONG with lp. get_mem_value dereferences by type alone, so the two must agree.
    T_valtype type;
    int* ip;
    char** sp;
    double* dp;
    long* lp;
    uint64_t* up;
};

static T_view num_view(int32_t* field) {
    return {TVT_NUM, field, nullptr, nullptr, nullptr, nullptr};
}
static T_view str_view(char** field) {
    return {TVT_STR, nullptr, field, nullptr, nullptr, nullptr};
}

/* The view of key without a desired variant; 0, or a QRV code. */
static int key_view(T_key_uids key, int device, T_view* v) {
    // Addresses are formed without a range check here; get_target has already bounded device and
    // key.
    T_device_data* d = &d_devices[device];
    // Family and sync-status enums are viewed through int32_t pointers, so an enum of another size
    // would make a read or write touch the wrong bytes. The build stops instead.
    static_assert(sizeof(T_devtype) == sizeof(int32_t) && sizeof(T_sync_status) == sizeof(int32_t),
                  "views of enum fields are 32-bit numbers");
    static_assert(sizeof(time_t) == sizeof(long), "KEY_REGTIME is a long view");
    switch (key) {
    // The one key that lives in a_devices, as its DS_MAIN row says; the others with a view point
    // into d_devices or, for the two read-only keys, possibly outside it.
    case KEY_DEVTYPE:
        *v = num_view((int32_t*)&a_devices[device].devtype);
        return 0;
    case KEY_HOSTNAME:
        *v = str_view(&d->hostname);
        return 0;
    case KEY_FWVER:
        /* The entry's id is the registry's; the value store restores the
         * entry instead of writing the number. */
        *v = num_view(d->fw_version ? &d->fw_version->db_value : const_cast<int*>(&fwver_none));
        return QRV_EDISCARD;
    case KEY_TIME:
        *v = num_view(&d->timeskew);
        return 0;
    case KEY_SERNO:
        *v = str_view(&d->serno);
        return 0;
    case KEY_VOLTAGE:
        *v = {TVT_FLO, nullptr, nullptr, &d->voltage, nullptr, nullptr};
        return 0;
    case KEY_TEMPER:
        *v = num_view(&d->temperature);
        return 0;
    case KEY_FWFNAME:
        *v = num_view(&d->fwfname);
        return 0;
    // The view is the status held for the database, sync_status_indb, and no other status field of
    // the device.
    case KEY_SYNCSTAT:
        *v = num_view((int32_t*)&d->sync_status_indb);
        return 0;
    case KEY_CFGUPD:
        *v = num_view(&d->profile_dbid);
        return 0;
    case KEY_REGTIME:
        *v = {TVT_LONG, nullptr, nullptr, nullptr, (long*)&d->registration, nullptr};
        return 0;
    // Slot 0 is a valid slot, hence the test for slot >= 0. Device 0 skips the search and, like a
    // device without a tunnel, shows the shared empty string, so sp is set in either case.
    case KEY_TUNNEL: {
        /* The slot's text belongs to the tunnel manager: read-only. */
        int slot = device > 0 ? find_device_tunnel((T_devid)device, TUNNEL_NONE) : QRV_ENOMATCH;
        *v = str_view(slot >= 0 ? &tunnels[slot].otp : const_cast<char**>(&glob_readonly_emptystr));
        return QRV_EDISCARD;
    }
    case KEY_AGVER:
        *v = num_view(&d->agver_idx);
        return 0;
    case KEY_REBOOT:
        *v = num_view(&d->reboot);
        return 0;
    case KEY_ASIM:
        *v = str_view(&d->active_sim);
        return 0;
    case KEY_SIGS:
        *v = num_view(&d->signal_strength);
        return 0;
    case KEY_SIGQ:
        *v = num_view(&d->signal_quality);
        return 0;
    case KEY_APROF:
        *v = num_view(&d->aprof_idx);
        return 0;
    case KEY_MACHID:
        *v = str_view(&d->machine_id);
        return 0;
    case KEY_SNMPNAME:
        *v = str_view(&d->snmpname);
        return 0;
    case KEY_MODELNAME:
        *v = num_view(&d->modelname);
        return 0;
    case KEY_SIMIP:
        *v = str_view(&d->simip);
        return 0;
    case KEY_SIMIP6:
        *v = str_view(&d->simip6);
        return 0;
    case KEY_SNMPSUBTYPE:
        *v = num_view((int32_t*)&d->snmp_subdevtype);
        return 0;
    case KEY_SIGCSQ:
        *v = num_view(&d->signal_csq);
        return 0;
    case KEY_SIGRSSI:
        *v = num_view(&d->signal_rssi);
        return 0;
    // KEY_CUSTOM gets this far because its row says DS_DATA, which passes the storage test in
    // get_target.
    default: /* KEY_CUSTOM: its values live in custom_data */
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "%s: unsupported key %d.", "get_target",
                          (int)key);
        return QRV_ENOTEXIST;
    }
}

int get_target(T_key_uids key, T_deskeys desired, int device, T_valtype* type, int* flags,
               int** ip, char*** sp, double** dp, long** lp, uint64_t** up) {
    // Device 0 is accepted on purpose, since callers may use it to compute field offsets.
    if (!type || !flags || key == KEY_NONE || device < 0 || device >= DEVID_SLOTS)
        return QRV_EINVAL;
    // The range is tested before the row is read. KEY_MAX_MULTI may index the table because it has
    // a sentinel row, whose DS_INVAL then rejects it.
    if (key < KEY_NONE || key > KEY_MAX_MULTI || G_keydata[key].ds == DS_INVAL)
        return QRV_EINVDATA;
    T_view v;
    int rv;
    switch (desired) {
    case DK_NONE:
        rv = key_view(key, device, &v);
        // QRV_EDISCARD still comes with a valid view, so it goes on and is returned at the end
        // along with VFLAG_CONST.
        if (rv != 0 && rv != QRV_EDISCARD)
            return rv;
        break;
    // A desired variant alone selects the field and key is not compared with it, so the caller
    // must pass a matching pair, such as get_key_desire returns.
    case DK_HNAME:
        v = str_view(&d_devices[device].des_hostname);
        rv = 0;
        break;
    case DK_FWVER:
        v = num_view(&d_devices[device].des_fw_version);
        rv = 0;
        break;
    default:
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "Unknown desired key %d", (int)desired);
        return QRV_ENOTEXIST;
    }
    *type = v.type;
    *flags = rv == QRV_EDISCARD ? VFLAG_CONST : 0;
    // At most one of these five tests stores anything, because the view has a single pointer set.
    // A caller that passed NULL for that pointer still learns the type and flags.
    if (v.ip && ip)
        *ip = v.ip;
    if (v.sp && sp)
        *sp = v.sp;
    if (v.dp && dp)
        *dp = v.dp;
    if (v.lp && lp)
        *lp = v.lp;
    if (v.up && up)
        *up = v.up;
    return rv;
}

int get_target(T_key_uids key, int device, T_valtype* type, int* flags, int** ip, char*** sp,
               double** dp, long** lp, uint64_t** up) {
    return get_target(key, DK_NONE, device, type, flags, ip, sp, dp, lp, up);
}

T_var_value* get_mem_value(T_devid devidx, T_key_uids key, T_upd_source upsrc, int key_desire,
                           T_var_value* outbuf, int string_pass_static_ptr) {
    // A key without a desired variant falls back to its reported value: KEY_SERNO with key_desire
    // set reads serno. For US_DEVICE even KEY_HOSTNAME reads the reported name, while US_USER
    // reads des_hostname.
    T_deskeys variant = key_desire ? get_key_desire(key, upsrc) : DK_NONE;
    T_var_value v{};
    int flags = 0;
    int* ip = nullptr;
    char** sp = nullptr;
    double* dp = nullptr;
    long* lp = nullptr;
    uint64_t* up = nullptr;
    int rv = get_target(key, variant, devidx, &v.type, &flags, &ip, &sp, &dp, &lp, &up);
    // Read-only views are accepted, as this function only reads through them.
    if (rv != 0 && rv != QRV_EDISCARD)
        return nullptr;
    switch (v.type) {
    case TVT_NUM:
        v.num = *ip;
        break;
    case TVT_LONG:
        v.lnum = *lp;
        break;
    case TVT_FLO:
        v.real = *dp;
        break;
    case TVT_ULONG:
        v.bnum = *up;
        break;
    case TVT_STR:
        // VFLAG_STATIC tells free_vector, for one, not to free the text. Without it the device's
        // own field would be released.
        if (string_pass_static_ptr) {
            v.str = *sp;
            v.flags = VFLAG_STATIC;
        } else {
            v.str = *sp ? quvlib_strdup(*sp, nullptr) : nullptr;
        }
        break;
    default:
        return nullptr;
    }
    // The record is allocated only after the value has been read, so the error returns above have
    // nothing to free and leave outbuf untouched.
    T_var_value* out = outbuf ? outbuf : (T_var_value*)quvlib_alloc(sizeof(T_var_value), nullptr);
    *out = v;
    return out;
}
