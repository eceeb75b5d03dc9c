/* todb_lists.h -- what the memory-to-database cycle's scan hands to its
 * write-back steps: the work lists of one cycle, the map of devices it took,
 * and the constant columns the steps bind.
 *
 * Devices are not held between the scan and the steps: the scan takes each
 * dirty device's update lock only to clear MEM_DIRTY and decide its lists.
 * A step locks the devices of one batch (LCK_SYNCER_TODB), copies what it
 * writes and clears the marks, releases them, writes from the copies, and
 * after a failure sets the marks and MEM_DIRTY again under the lock. Where
 * the executor must bind device memory it holds only that batch's devices,
 * for that batch's statement. todb_sync_lock is held throughout, so no
 * device is deleted meanwhile. */
#pragma once

#include <cstdint>

#include "devices.h"

/* One interface of one device. */
struct T_netdev_link {
    T_devid devid;
    uint16_t iface_order; /* index in the device's netdevs */
};

/* Filled by the scan, in ascending device order; counts reset every cycle. */
extern int reg_list[DEVID_SLOTS];       /* POS_USED without REG_IN_DB */
extern int rlc;
extern T_devid data_list[DEVID_SLOTS];  /* ff_device bits set */
extern int dlc;
extern T_devid vari_list[DEVID_SLOTS];  /* varistat_ver above varistat_ver_db */
extern int vlc;
extern T_devid umod_list[DEVID_SLOTS];  /* user_modules_last_update after _last_sync */
extern int umlc;

/* Grow to 2n + 1 entries when full, never shrink. */
extern T_netdev_link* netdev_newlist; /* db_id 0 */
extern int nnlc, nnmax;
extern T_netdev_link* netdev_droplist; /* active differs from dbactive */
extern int ndlc, ndmax;
extern T_netdev_link* netdev_updlist; /* dataver above the device's netdev_dataver_db */
extern int nulc, numax;

/* Non-zero for every device the scan took in this cycle. */
extern uint16_t locked_map[DEVID_SLOTS];

/* allids[i] == i for 1..65534: an id_device column indexed by device number. */
extern int allids[DEVID_SLOTS];
/* "SELECT coalesce(MAX(id),0) from device_netdevs" */
extern char* maxid_sql;

/* Appends (dev, iface) to a growing list. */
void netdev_link_append(T_netdev_link** list, int* count, int* cap, T_devid dev, uint16_t iface);
