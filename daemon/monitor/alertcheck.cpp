/* alertcheck.cpp -- one device against one alert: the quantity the alert
 * watches, read under the device's update lock, compared by the alert's
 * operator with its thresholds, its text or two firmware versions. */
#include <cmath>
#include <cstring>

#include "alerteval.h"
#include "devcustom.h"
#include "osver.h"
#include "registry.h"
#include "tavikw.h"

/* Bit of the system label that keeps a device out of all-devices alerts. */
#define NONGENALERTS_BIT (1u << 1)

/* What a quantity yields: a number, a text, or a version. */
enum T_qkind : int {
    QK_NONE = 0, /* the device has no such value: no match */
    QK_NUM = 1,
    QK_TEXT = 2,
    QK_VERSION = 3,
};

struct T_quantity {
    T_qkind kind;
    double v;
    const char* text;
};

/* The quantity spec of device d; the caller holds its update lock. */
static T_quantity take_quantity(const T_device_data* d, T_AL_SPECS spec) {
    const T_cust_vector* c = d->custom_data;
    if (spec >= SPEC_CNUM1 && spec < SPEC_CNUM1 + CUST_VALUES) {
        int n = spec - SPEC_CNUM1;
        if (!c || !(c->mask_used_num & (1u << n)))
            return {QK_NONE, 0, nullptr};
        /* The whole 64-bit value: a cut one compares as garbage. */
        return {QK_NUM, (double)c->nums[n], nullptr};
    }
    if (spec >= SPEC_CFLO1 && spec < SPEC_CFLO1 + CUST_VALUES) {
        int n = spec - SPEC_CFLO1;
        if (!c || !(c->mask_used_flo & (1u << n)))
            return {QK_NONE, 0, nullptr};
        return {QK_NUM, c->flos[n], nullptr};
    }
    if (spec >= SPEC_CTXT1 && spec < SPEC_CTXT1 + CUST_VALUES) {
        if (!c)
            return {QK_NONE, 0, nullptr};
        const char* t = c->txts[spec - SPEC_CTXT1];
        return t ? T_quantity{QK_TEXT, 0, t} : T_quantity{QK_NUM, 0, nullptr};
    }
    switch (spec) {
    case SPEC_SYNC_STAT:
        return {QK_NUM, (double)d->sync_status, nullptr};
    case SPEC_DATA_AGE:
        return {QK_NUM, (double)d->liveclass_time + 1, nullptr};
    case SPEC_MISSED_CONTS:
        return {QK_NUM, (double)d->liveclass_miss + 1, nullptr};
    case SPEC_VOLTAGE:
        return {QK_NUM, d->voltage, nullptr};
    case SPEC_TEMP:
        return {QK_NUM, (double)d->temperature, nullptr};
    case SPEC_FWVER:
        return {QK_VERSION, 0, nullptr};
    case SPEC_MEMAVAIL: /* whole values: large ones must not wrap */
        return {QK_NUM, (double)d->mem_avail, nullptr};
    case SPEC_ROOTAVAIL:
        return {QK_NUM, (double)d->rootavail, nullptr};
    case SPEC_PROCS:
        return {QK_NUM, (double)d->processes, nullptr};
    case SPEC_LOADAVG1:
    case SPEC_LOADAVG5:
    case SPEC_LOADAVG15:
        return {QK_NUM, std::trunc(d->load[spec - SPEC_LOADAVG1]), nullptr};
    case SPEC_REBOOTS:
        return {QK_NUM, (double)d->reboot_counter, nullptr};
    case SPEC_SIGSTR:
        return {QK_NUM, (double)d->signal_strength, nullptr};
    case SPEC_SIGQUAL:
        return {QK_NUM, (double)d->signal_quality, nullptr};
    case SPEC_ASIM:
        return {QK_TEXT, 0, d->active_sim ? d->active_sim : ""};
    default:
        return {QK_NONE, 0, nullptr};
    }
}

/* "Out of" matches outside the closed interval of the two thresholds. */
static int compare_numbers(T_OPER op, double v, double a, double b) {
    switch (op) {
    case OP_EQ:
        return v == a;
    case OP_NE:
        return v != a;
    case OP_LT:
        return v < a;
    case OP_LE:
        return v <= a;
    case OP_GT:
        return v > a;
    case OP_GE:
        return v >= a;
    case OP_IR:
        return a < v && v < b;
    case OP_II:
        return a <= v && v <= b;
    case OP_OO:
        return v < a || v > b;
    case OP_INVALID:
        return QRV_EEMPTY;
    default:
        return QRV_ENOTIMPLEMENTED;
    }
}

/* r1, r2: the device's version against the first and second threshold. */
static int compare_versions(T_OPER op, int r1, int r2) {
    switch (op) {
    case OP_EQ:
        return r1 == 0;
    case OP_NE:
        return r1 != 0;
    case OP_LT:
        return r1 < 0;
    case OP_LE:
        return r1 <= 0;
    case OP_GT:
        return r1 > 0;
    case OP_GE:
        return r1 >= 0;
    case OP_IR:
        return r1 > 0 && r2 < 0;
    case OP_II:
        return r1 >= 0 && r2 <= 0;
    case OP_OO:
        return r1 < 0 || r2 > 0;
    case OP_INVALID:
        return QRV_EEMPTY;
    default:
        return QRV_ENOTIMPLEMENTED;
    }
}

static int check_version(const T_alert* a, T_devid dev, const T_device_data* d) {
    T_ost family;
    T_devid_str ids;
    switch (a_devices[dev].devtype) {
    case DEVT_CONEL:
        family = OST_CONELOS;
        break;
    case DEVT_ZTVEKA:
        family = OST_ZTVEKAOS;
        break;
    case DEVT_LINUX:
    case DEVT_OWRT:
    case DEVT_TELTO:
    case DEVT_SNMP:
        didstr_fast(ids, dev);
        quvlib_debug_area(dev, QDA_ALERTS, QDL_INFO,
                          "Unable to check FW version alert for device [%d:%s]", (int)dev, ids);
        return 0;
    default:
        didstr_fast(ids, dev);
        quvlib_debug_area(dev, QDA_ALERTS, QDL_INFO,
                          "Unable to check FW version alert for device (unknown OS) [%d:%s]",
                          (int)dev, ids);
        return 0;
    }
    int ida = (int)a->num_first, idb = (int)a->num_second;
    const T_ost_entry* va = find_osver(family, nullptr, &ida, nullptr);
    if (!va) {
        quvlib_debug_area(dev, QDA_ALERTS, QDL_NOTE, "FW version for alert %d does not exist.",
                          a->dbid);
        return 0;
    }
    const T_ost_entry* vb = find_osver(family, nullptr, &idb, nullptr);
    return compare_versions(a->oper_first, ostvercmp(d->fw_version, va),
                            ostvercmp(d->fw_version, vb));
}

/* Checks 4 to 9 on a locked device. */
static int check_locked(const T_alert* a, T_devid dev, int generic) {
    const T_device_data* d = &d_devices[dev];
    if (d->sync_status < SS_PEND)
        return 0;
    if (!a->enabled)
        return QRV_EAUTH;
    if (!a->active)
        return QRV_ENOTREADY;
    if (!allowed_alert_type_spec(a->target_type, a->target_spec))
        return QRV_EINVDATA;
    if (generic && (d->system_labels & NONGENALERTS_BIT))
        return 0;
    T_quantity q = take_quantity(d, a->target_spec);
    int rv;
    if (q.kind == QK_NONE)
        rv = 0;
    else if (q.kind == QK_TEXT) {
        if (!a->string)
            return QRV_EEMPTY;
        rv = (strcmp(q.text, a->string) == 0) == (a->oper_first == OP_EQ);
    } else if (q.kind == QK_VERSION)
        rv = check_version(a, dev, d);
    else
        rv = compare_numbers(a->oper_first, q.v, a->num_first, a->num_second);
    if (rv == 1 && a->target_type == AT_DEVS_IN_G &&
        device_ignores_groups(dev).load(std::memory_order_relaxed)) {
        T_devid_str ids;
        didstr_fast(ids, dev);
        quvlib_debug_area(dev, QDA_ALERTS, QDL_NOTE,
                          "Ignoring alert on device as requested. [%d:%s]", (int)dev, ids);
        return QRV_EDISCARD;
    }
    return rv;
}

int alert_val_check(int alert_index, T_devid devid, int generic) {
    if (alert_index < 0 || alert_index >= alert_elems.load(std::memory_order_acquire))
        return QRV_EINVAL;
    if (devid == 0 || devid >= DEVID_SLOTS)
        return 0;
    uint16_t f = device_flags(devid).load(std::memory_order_relaxed);
    if (!(f & POS_USED) || (f & DELETED))
        return 0;
    /* A push frees and replaces the texts under this lock; the alert's lock
     * is held, so a busy device is not waited for but decided next round. */
    if (lock_deviceupd(devid, LCK_NOLOCKER, 1) != 0)
        return QRV_ELOCKED;
    int rv = check_locked(&alerts[alert_index], devid, generic);
    unlock_deviceupd(devid);
    return rv;
}
