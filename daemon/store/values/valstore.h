/* valstore.h -- the value store: the single gate through which a vector of
 * key values (a data push, a database reload) enters a device's memory,
 * marking what changed for the database and what must go to the device. */
#pragma once

#include "linked_data.h"

/* Stores the items of ldv into device devidx from source upd_src: skips what
 * the source may not set, converts to each key's stored type, replaces
 * fields that differ, sets ff_device (not in a full read) and decides the
 * export bit of the keys exported to the device (STAT_UPDATES and MEM_DIRTY
 * when something is marked). A bad item is logged and passed over.
 * desire_updates is not used. The caller holds the device's update lock.
 * The number of items that changed memory; QRV_EINVAL for device 0. */
int internal_store(T_devid devidx, const T_linked_data* ldv, int elems, T_upd_source upd_src,
                   int* desire_updates, int fullread);

/* 1 for KEY_SYNCSTAT and KEY_REGTIME unless fullread: only a full read from
 * the database sets them. */
int data_update_ignore(T_devid devidx, T_key_uids key, T_upd_source upd_src, int fullread);
