/* export_restore.cpp -- giving a device back what an export consumed when
 * the answer that carried it never reached the device: the flags that make
 * the next export send the configuration and data again, the clock's bit and
 * the custom-script operations that were written out. */
#include "export.h"
#include "registry.h"

void export_taken_free(T_export_taken* taken) {
    if (!taken)
        return;
    quvlib_free(taken->custscripts, nullptr);
    *taken = {};
}

int export_restore(T_export_taken* taken) {
    if (!taken)
        return QRV_EINVAL;
    const T_devid dev = taken->device;
    if (dev == 0 || dev > DEVID_MAX ||
        (!taken->flags && !taken->exporter && !taken->custscripts_elems)) {
        export_taken_free(taken);
        return 0;
    }
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    int rc = 0;
    const uint16_t flags = device_flags(dev).load();
    if (!(flags & POS_USED) || (flags & DELETED)) {
        rc = QRV_ENOTEXIST;
    } else {
        if (taken->flags)
            deviceflag_add(dev, taken->flags);
        a_upflags[dev].ff_exporter |= taken->exporter;
        if (taken->custscripts_elems) {
            /* Operations queued since stay; an operation queued again is
             * there already (QRV_ENOTUNIQUE). */
            pthread_mutex_lock(&map_custscripts_lock);
            for (int i = 0; i < taken->custscripts_elems; i++) {
                const T_custscript_updates* e = &taken->custscripts[i];
                if (e->script_id != 0 && e->oper != CS_EMPTY)
                    cs_update_oper(dev, e->script_id, e->oper);
            }
            pthread_mutex_unlock(&map_custscripts_lock);
            a_upflags[dev].ff_exporter |= 1u << (KEY_CUSTOM - 1);
            deviceflag_add(dev, DATA_PRESENT);
        }
        T_devid_str ids;
        didstr_fast(ids, dev);
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE,
                          "Answer not delivered: export kept for the next contact. [%d:%s]",
                          (int)dev, ids);
    }
    unlock_deviceupd(dev);
    export_taken_free(taken);
    return rc;
}
