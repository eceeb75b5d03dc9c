/* custom.h -- a device's queue of custom-script operations and its user
 * modules, as the custom section, the module report and the export change
 * them. Callers hold the device's update lock; queue callers also hold
 * map_custscripts_lock. */
#pragma once

#include "devcustom.h"
#include "tavikw.h"

/* Queues one operation: 0; QRV_EINVAL device 0; QRV_ENOTUNIQUE the same id
 * and operation wait already; QRV_EFULL the queue holds 255 entries. */
int cs_update_oper(T_devid device, int script_id, T_custscript_operation oper);
/* Queues a removal, then an upload: the upload's result, or the removal's
 * failure. */
int cs_update_upd(T_devid device, int script_id);

/* Applies a user-module operation (UMOD_NOOP to look up, UMOD_ADD,
 * UMOD_REMOVE) to the device's list, finding or (create) registering the
 * module; registry_locked: the caller holds the DT_UMS lock. Name and
 * version are cut to their column's length. The entry's position;
 * QRV_EINVAL no name, QRV_EFAIL registry failure, QRV_ENOMATCH no entry
 * (NOOP), QRV_ENOTEXIST nothing to remove, QRV_ENOTUNIQUE under removal
 * already, QRV_EFULL 255 live entries, QRV_ENOTIMPLEMENTED other operation. */
int device_umod_oper(T_devid device, const char* name, const char* version, int16_t internal,
                     int16_t available, int16_t approved, int16_t hidden, T_umod_oper operation,
                     int create, int registry_locked);

/* A new copy of text, each byte outside well-formed UTF-8 replaced by
 * U+FFFD (the database refuses a malformed text), cut to at most max bytes,
 * never inside a character. */
char* copy_capped(const char* text, size_t max);
