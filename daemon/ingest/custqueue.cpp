/* custqueue.cpp -- the per-device queue of custom-script operations: filled
 * while a push is read and by the export, emptied into the answer. */
#include "custom.h"

// Keeps each device's pending script operations in one array, allocated at the first request and
// grown by one entry when no room is left, up to CS_QUEUE_MAX. An entry whose script_id is 0 is
// free and is reused before the array grows. cs_update_upd builds a replacement out of two calls
// to cs_update_oper.
int cs_update_oper(T_devid device, int script_id, T_custscript_operation oper) {
    if (device == 0)
        return QRV_EINVAL;
    T_device_data* d = &d_devices[device];
    T_custscript_updates* q = d->custscript_updates;
    int slot = -1;
    if (!q) {
        d->custscript_updates = q =
            (T_custscript_updates*)quvlib_alloc(sizeof(T_custscript_updates), nullptr);
        d->custscript_updates_allocated = 1;
        d->custscript_updates_elems = 0;
        slot = 0;
    } else {
        // Only the same script with the same operation is a duplicate, so a removal and an upload
        // of one script can wait side by side.
        for (int i = 0; i < d->custscript_updates_elems; i++)
            if (q[i].script_id == script_id && q[i].oper == oper)
                return QRV_ENOTUNIQUE;
        for (int i = 0; i < d->custscript_updates_elems && slot < 0; i++)
            if (q[i].script_id == 0)
                slot = i;
        if (slot < 0 && d->custscript_updates_elems < d->custscript_updates_allocated) {
            slot = d->custscript_updates_elems;
        } else if (slot < 0) {
            int n = d->custscript_updates_allocated;
            if (n >= CS_QUEUE_MAX)
                return QRV_EFULL;
            d->custscript_updates = q = (T_custscript_updates*)quvlib_realloc(
                q, n * sizeof *q, (n + 1) * sizeof *q, nullptr, 0);
            d->custscript_updates_allocated = n + 1;
            slot = n;
        }
    }
    q[slot].script_id = script_id;
    q[slot].oper = oper;
    // A reused free entry lies below the count, which then stays as it is.
    if (slot == d->custscript_updates_elems)
        d->custscript_updates_elems++;
    return 0;
}

int cs_update_upd(T_devid device, int script_id) {
    // The removal is queued first and takes the lower free entry, so the upload lands behind it.
    int r = cs_update_oper(device, script_id, CS_REMOVE);
    if (r != 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Custom script update: removal operation failed.");
        return r;
    }
    return cs_update_oper(device, script_id, CS_UPLOAD);
}
