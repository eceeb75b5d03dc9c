/* valstore.cpp -- storing key values into a device: source rules, the
 * firmware version restored by id, comparison with memory, and the marks for
 * the database and for the export to the device. */
#include "valstore.h"

#include <cstring>

#include "ids.h"
#include "keytarget.h"
#include "osver.h"
#include "registry.h"
#include "valconv.h"
#include "valhelp.h"

// Brings a vector into a device's memory item by item. store_item applies the source rules, finds
// the field through get_target, converts the value and lets put_text or put_number compare and
// write; its result tells internal_store what to mark. A skipped item marks nothing, a changed one
// may set its key's bit for the database, and unchanged items still reach the export decision. The
// firmware version takes its own way, being held as a pointer to an entry and not as a plain
// field.
enum T_item_result { ITEM_SKIPPED, ITEM_SAME, ITEM_CHANGED };

// The key and the kind of read decide alone; device and source are left unnamed because they play
// no part.
int data_update_ignore(T_devid, T_key_uids key, T_upd_source, int fullread) {
    return !fullread && (key == KEY_SYNCSTAT || key == KEY_REGTIME);
}

/* The reload names a router's version by its id; it becomes the device's
 * entry when the registry knows it. */
static void restore_fwver(T_devid device, const char* ids, const T_var_value* value) {
    T_devtype family = a_devices[device].devtype;
    if (family != DEVT_CONEL && family != DEVT_ZTVEKA)
        return;
    uint16_t failure;
    int id = (int)get_number(value, &failure);
    // A value that is no number sets failure and gives id -1, so no search is made and the warning
    // names -1. Without a match the device keeps the entry it had.
    T_ost_entry* e = failure ? nullptr
                             : find_osver(family == DEVT_CONEL ? OST_CONELOS : OST_ZTVEKAOS,
                                          nullptr, &id, nullptr);
    if (e) {
        d_devices[device].fw_version = e;
        quvlib_debug_area(device, QDA_GENERIC, QDL_DEBUG, "Key FWVER restored directly. [%d:%s]",
                          (int)device, ids);
    } else {
        quvlib_debug_area(device, QDA_GENERIC, QDL_WARN,
                          "Router FW version read from DB as %d was not found. [%d:%s]", id,
                          (int)device, ids);
    }
}

/* Replaces *field by the form's text when they differ. */
static int put_text(char** field, const T_stored_form* f) {
    // NULL and an empty text are different states: going from one to the other counts as a change.
    if (!f->s) {
        if (!*field)
            return ITEM_SAME;
        quvlib_free(*field, nullptr);
        *field = nullptr;
        return ITEM_CHANGED;
    }
    // The form's text need not be terminated, so the lengths are compared first and then exactly
    // slen bytes.
    if (*field && strlen(*field) == f->slen && memcmp(*field, f->s, f->slen) == 0)
        return ITEM_SAME;
    // The copy is made before the old text is freed, so a form pointing into the old text would
    // still be read whole.
    char* copy = quvlib_alloc(f->slen + 1, nullptr);
    memcpy(copy, f->s, f->slen);
    quvlib_free(*field, nullptr);
    *field = copy;
    return ITEM_CHANGED;
}

// The cast loses nothing for an int field, because store_convert has already held TVT_NUM to 32
// bits. Reals rely on its finite results: a NaN never equals itself and would count as a change at
// each store.
template <typename T, typename V>
static int put_number(T* field, V value) {
    if (*field == (T)value)
        return ITEM_SAME;
    *field = (T)value;
    return ITEM_CHANGED;
}

/* Logs the field's new value ("Updated ..."), when the generic area asks. */
static void log_update(T_devid device, const char* ids, T_key_uids key, T_deskeys variant) {
    // Asked first, so that the value is read back and rendered only when the line will be written.
    if (!checkdebug(QDA_GENERIC, QDL_DEBUG, device))
        return;
    T_var_value v{};
    char text[128];
    // Reads the field back from memory, so the log shows what was stored after conversion, not
    // what came in.
    if (!get_mem_value(device, key, US_USER, variant != DK_NONE, &v, 1)) {
        snprintf(text, sizeof(text), "?");
    } else if (v.type == TVT_STR) {
        log_text(text, sizeof(text), v.str);
    } else {
        var_value_getstring(v, 1, 0, text, sizeof(text), nullptr, 0, STAR_NONE);
    }
    quvlib_debug_area(device, QDA_GENERIC, QDL_DEBUG, "Updated %s key %s value to %s. [%d:%s]",
                      variant != DK_NONE ? "DESIRED" : "REPORTED", G_keydata[key].name, text,
                      (int)device, ids);
}

/* Steps of one item up to the comparison; *variant gets its variant. */
static int store_item(T_devid device, const char* ids, const T_linked_data* it,
                      T_upd_source src, int fullread, T_deskeys* variant) {
    T_key_uids key = it->key;
    // Has to come before G_keydata is indexed with the key.
    if (key < KEY_NONE || key > KEY_MAX_MULTI) {
        quvlib_debug_area(device, QDA_GENERIC, QDL_ERR, "Error getting target key %d. [%d:%s]",
                          (int)key, (int)device, ids);
        return ITEM_SKIPPED;
    }
    const T_keystruct* kd = &G_keydata[key];
    // These items are passed over without a log line. A full read lifts the key's own source mask
    // and the rule for the two ignored keys, but a desired value coming from the device is skipped
    // even then.
    if ((!fullread && (kd->upsrcdiscard & src)) || (src == US_DEVICE && it->select_desire) ||
        data_update_ignore(device, key, src, fullread))
        return ITEM_SKIPPED;

    *variant = it->select_desire ? get_key_desire(key, src) : DK_NONE;
    T_valtype type = TVT_NONE;
    int flags;
    int* ip = nullptr;
    char** sp = nullptr;
    double* dp = nullptr;
    long* lp = nullptr;
    uint64_t* up = nullptr;
    // The pointer matching type is the one used below to write the field; the others start out as
    // null.
    int rv = get_target(key, *variant, device, &type, &flags, &ip, &sp, &dp, &lp, &up);
    if (rv == QRV_EDISCARD) {
        if (key != KEY_FWVER)
            return ITEM_SKIPPED; /* KEY_TUNNEL: read-only, the tunnel manager's */
        /* A reported version was set by the ingestion handler already; the
         * item carries the change on. */
        if (src == US_USER)
            restore_fwver(device, ids, &it->value);
        // Counts as changed even if no entry was found or the version is the same. For a version
        // reported by the device this leads to the database mark; in a full read from US_USER it
        // only raises the count.
        return ITEM_CHANGED;
    }
    if (rv != 0) {
        quvlib_debug_area(device, QDA_GENERIC, QDL_ERR, "Error getting target key %d. [%d:%s]",
                          (int)key, (int)device, ids);
        return ITEM_SKIPPED;
    }
    // The conversion goes by dstype, the write below by type. If they differed, the write would
    // take a member of the form that was not set.
    if (type != kd->dstype) {
        quvlib_debug_area(device, QDA_GENERIC, QDL_ERR,
                          "Datastore versus value type mismatch: %d X %d. [%d:%s]", (int)type,
                          (int)kd->dstype, (int)device, ids);
        return ITEM_SKIPPED;
    }

    const T_var_value* value = &it->value;
    T_var_value converted{};
    if (kd->converter) {
        /* The converter answers 0 on success, so only a failed conversion
         * replaces the value: a reported SNMP subtype bit stays a bit in
         * memory, and the write-back converts it on the way out. */
        converted.type = value->type;
        if (kd->converter(device, value, &converted, src) != 0)
            value = &converted;
    }

    T_stored_form f;
    // The refusal is already logged, and the field keeps its old value.
    if (store_convert(device, ids, key, kd, value, &f) != 0)
        return ITEM_SKIPPED;
    // f may point into the item's text or into itself, so put_text must take its copy before this
    // function returns.
    switch (type) {
    case TVT_STR:
        return put_text(sp, &f);
    case TVT_FLO:
        return put_number(dp, f.d);
    case TVT_NUM:
        return put_number(ip, f.i);
    case TVT_LONG:
        return put_number(lp, f.i);
    case TVT_ULONG:
        return put_number(up, f.u);
    default:
        return ITEM_SKIPPED; /* store_convert refused it already */
    }
}

int internal_store(T_devid devidx, const T_linked_data* ldv, int elems, T_upd_source upd_src,
                   int* desire_updates, int fullread) {
    (void)desire_updates;
    // Checked before devidx indexes a_upflags.
    if (devidx == 0 || devidx >= DEVID_SLOTS) {
        quvlib_debug_retval(QDL_DEBUG, "internal_store", QRV_EINVAL);
        return QRV_EINVAL;
    }
    if (!ldv || elems <= 0) {
        quvlib_debug_retval(QDL_DEBUG, "internal_store", 0);
        return 0;
    }
    dump_ldv(ldv, elems);
    T_devid_str ids;
    didstr_fast(ids, devidx);
    T_update_flags* uf = &a_upflags[devidx];
    int changed = 0, marked = 0;
    // Items are stored in order, so for a repeated key the last one stands, and each step that
    // differs from the one before is counted.
    for (int n = 0; n < elems; n++) {
        const T_linked_data* it = &ldv[n];
        T_deskeys variant = DK_NONE;
        int r = store_item(devidx, ids, it, upd_src, fullread, &variant);
        if (r == ITEM_SKIPPED)
            continue;
        const T_keystruct* kd = &G_keydata[it->key];
        // One bit per key, counted from key 1: key 3 gives 1u << 2 = 4. Desired and reported
        // values of a key share the bit.
        uint32_t bit = 1u << (it->key - 1);
        if (r == ITEM_CHANGED) {
            changed++;
            log_update(devidx, ids, it->key, variant);
            // A change from the device is marked even in a full read. Changes from US_AUTO or
            // US_USER are marked only outside one, so values just loaded from the database are not
            // sent back to it. Keys with BF_MEMONLY stay out in either case.
            if ((upd_src == US_DEVICE || (!fullread && (upd_src == US_AUTO || upd_src == US_USER))) &&
                !(kd->datab_flags & BF_MEMONLY)) {
                uf->ff_device |= bit;
                marked = 1;
                quvlib_debug_area(devidx, QDA_GENERIC, QDL_SUPERDEBUG,
                                  "Setting this value as updated from device to DB.");
            }
        }
        // Reached for unchanged items too: a store that alters nothing can still set or clear the
        // export bit. Full reads leave these bits alone.
        if (fullread || (kd->datab_flags & BF_NOEXPORT) ||
            (kd->nature != KN_PROF && kd->nature != KN_DDES && kd->nature != KN_COMB))
            continue;
        // Asked after the field was written, so the decision can take the new value into account.
        if (device_keyd_export(devidx, it->key)) {
            uf->ff_exporter |= bit;
            quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_DEBUG,
                              "%s: Setting FF exporter flag: %d. [%d:%s]", "internal_store",
                              (int)it->key, (int)devidx, ids);
        } else {
            // Clearing matters as much as setting: a bit from an earlier store would otherwise
            // stay although there is nothing to export any more.
            uf->ff_exporter &= ~bit;
            quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_DEBUG,
                              "%s: Unsetting FF exporter flag: %d. [%d:%s]", "internal_store",
                              (int)it->key, (int)devidx, ids);
            // With no export due, the key's failure count goes back to 0, so old failures do not
            // weigh on a later export.
            set_failcounter(it->key, devidx, 0);
        }
    }
    // Only a database mark raises the device flags, once for the whole vector; an export bit alone
    // does not.
    if (marked) {
        deviceflag_add(devidx, STAT_UPDATES | MEM_DIRTY);
        quvlib_debug_area(devidx, QDA_DEVDATA | QDA_DEVSYNC, QDL_DEBUG,
                          "Data updates for device. [%d:%s]", (int)devidx, ids);
    }
    // Includes changes that were not marked, such as those of a full read or of BF_MEMONLY keys,
    // so a positive count does not mean that the database has work.
    return changed;
}
