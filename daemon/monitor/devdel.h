/* devdel.h -- taking a device out of use for good. */
#pragma once

#include "tavikw.h"

/* Detaches device devid from the machine-id index, profiles and their
 * clones, its tunnel, groups and alerts, marks its row deleted, writes
 * EVENT_DEVDEL and flags the slot DELETED. fromdbsync_locked is 0: the
 * caller holds none of deletion_lock, newdevice_lock, fromdb_sync_lock,
 * todb_sync_lock and the device's update lock, which are taken in this
 * order. 0; QRV_EINVAL for 0 or 65535; QRV_EFAIL without a connection;
 * QRV_EEMPTY for a slot not in use; QRV_EDBQ when the row could not be
 * marked deleted (the slot is flagged all the same, and a later call for
 * the number marks the row again). */
int device_deletion(T_devid devid, int fromdbsync_locked);
