/* csqueue.cpp -- a device's queue of custom-script operations for its agent:
 * at most 255 entries, free ones (script id 0) reused before the queue grows. */
#include "custscripts.h"
#include "devices.h"
#include "mem.h"

// Adds one operation to a device's queue, creating the queue on first use. A new entry takes a
// freed place, else allocated space behind the last entry, else one more place. The element count
// includes freed entries and is separate from the allocated size. No lock is taken here.
#define CSQUEUE_MAX 255 /* the counts are 8 bits wide */

int cs_update_oper(T_devid device, int script_id, T_custscript_operation oper) {
    if (device == 0)
        return QRV_EINVAL;
    T_device_data* d = &d_devices[device];
    int slot = -1;
    if (!d->custscript_updates) {
        d->custscript_updates = (T_custscript_updates*)quvlib_alloc(sizeof(T_custscript_updates),
                                                                     nullptr);
        d->custscript_updates_allocated = 1;
        d->custscript_updates_elems = 0;
        slot = 0;
    } else {
        // The scan runs on past a free place, since a duplicate may lie behind it. The same script
        // with another operation is a separate entry.
        for (int i = 0; i < d->custscript_updates_elems; i++) {
            const T_custscript_updates* e = &d->custscript_updates[i];
            if (e->script_id == script_id && e->oper == oper)
                return QRV_ENOTUNIQUE;
            if (slot < 0 && e->script_id == 0)
                slot = i;
        }
        if (slot < 0 && d->custscript_updates_elems < d->custscript_updates_allocated)
            slot = d->custscript_updates_elems;
        if (slot < 0) {
            int n = d->custscript_updates_allocated;
            // At 255 the new size 256 would wrap to 0 in the 8-bit count.
            if (n >= CSQUEUE_MAX)
                return QRV_EFULL;
            d->custscript_updates = (T_custscript_updates*)quvlib_realloc(
                d->custscript_updates, n * sizeof(T_custscript_updates),
                (n + 1) * sizeof(T_custscript_updates), nullptr, 0);
            d->custscript_updates_allocated = (uint8_t)(n + 1);
            slot = n;
        }
    }
    d->custscript_updates[slot] = {script_id, oper};
    // Only an append lengthens the queue: with 3 entries, slot 3 makes it 4, while reusing slot 1
    // leaves 3.
    if (slot == d->custscript_updates_elems)
        d->custscript_updates_elems++;
    return 0;
}
