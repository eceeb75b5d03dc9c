/* devflags.cpp -- the device flag word, the per-key export fail counters and
 * the export bits that clear themselves. All change under the device's
 * update lock. */
#include "ids.h"
#include "registry.h"

// Each change is one atomic operation on the flag word because other threads test flags without
// the update lock. Relaxed order covers that word alone and publishes no other field of the
// record.
void deviceflag_oper(T_flagoper oper, T_devid device_index, int flag) {
    if (device_index >= DEVID_SLOTS)
        return;
    T_devid_str ids;
    didstr_fast(ids, device_index);
    uint16_t bits = (uint16_t)flag;
    switch (oper) {
    case FO_ADD:
        quvlib_debug_area(device_index, QDA_DEVSYNC, QDL_DEBUG, "Adding device flag: %d [%d:%s]",
                          flag, (int)device_index, ids);
        device_flags(device_index).fetch_or(bits, std::memory_order_relaxed);
        break;
    case FO_SET:
        quvlib_debug_area(device_index, QDA_DEVSYNC, QDL_DEBUG, "Resetting device flag: %d [%d:%s]",
                          flag, (int)device_index, ids);
        // Replaces the whole word, so a bit missing from flag is lost, POS_USED and REG_IN_DB
        // included.
        device_flags(device_index).store(bits, std::memory_order_relaxed);
        break;
    case FO_SUB:
        quvlib_debug_area(device_index, QDA_DEVSYNC, QDL_DEBUG, "Removing device flag: %d [%d:%s]",
                          flag, (int)device_index, ids);
        device_flags(device_index).fetch_and((uint16_t)~bits, std::memory_order_relaxed);
        break;
    }
}

void deviceflag_add(T_devid idx, int flag) {
    deviceflag_oper(FO_ADD, idx, flag);
}

void deviceflag_set(T_devid idx, int flag) {
    deviceflag_oper(FO_SET, idx, flag);
}

void deviceflag_sub(T_devid idx, int flag) {
    deviceflag_oper(FO_SUB, idx, flag);
}

#define FAILCOUNTER_MAX 3 /* two bits */

static int failcounter_args_ok(T_key_uids key, T_devid devid) {
    return key >= KEY_DEVTYPE && key < KEY_MAX_MULTI && devid < DEVID_SLOTS;
}

// Out-of-range values are clamped, not refused: zero or less stores 0 yet returns QRV_ERANGE,
// while 7 stores 3 and returns 0.
int set_failcounter(T_key_uids key, T_devid devid, int value) {
    if (!failcounter_args_ok(key, devid))
        return QRV_EINVAL;
    int rc = 0;
    if (value <= 0) {
        value = 0;
        rc = QRV_ERANGE;
    } else if (value > FAILCOUNTER_MAX) {
        value = FAILCOUNTER_MAX;
    }
    // Key number 5 gives shift 8, so its counter sits in bits 8 and 9.
    int shift = 2 * (key - 1);
    uint64_t& word = d_devices[devid].devupdate_failcounter;
    // The old two bits are cleared before the OR, else 1 over 2 would read 3. The operands are 64
    // bits wide because shifts reach 32 from key number 17 on.
    word = (word & ~(3ull << shift)) | ((uint64_t)value << shift);
    return rc;
}

int get_failcounter(T_key_uids key, T_devid devid) {
    if (!failcounter_args_ok(key, devid))
        return QRV_EINVAL;
    return (int)((d_devices[devid].devupdate_failcounter >> (2 * (key - 1))) & 3u);
}

// The result is not clamped: a counter already at 3 stays 3 in the record, but the caller gets 4.
int inc_failcounter(T_key_uids key, T_devid devid) {
    int count = get_failcounter(key, devid);
    if (count < 0)
        return count;
    count++;
    set_failcounter(key, devid, count);
    return count;
}

void autoclear_export_key(T_devid device_id, T_key_uids key) {
    // Any other key keeps its export bit.
    if (key == KEY_TIME && device_id < DEVID_SLOTS)
        a_upflags[device_id].ff_exporter &= ~(1u << (KEY_TIME - 1));
}
