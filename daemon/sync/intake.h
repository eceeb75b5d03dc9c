/* intake.h -- what the daemon takes in of the user interface's own changes:
 * the device-commit counter watched by fromdb_syncer, the user events of
 * log_events (source 2) and the system labels of system_labels_map. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tavikw.h"

enum T_system_labels : int {
    SYSLABEL_REVIEW = 1,
    SYSLABEL_NONGENALERTS = 2, /* mirrored into ignore_alldev_alerts */
    SYSLABEL_SMS = 3,
    SYSLABEL_ANYFWVER = 4,
};

/* 1 once fromdb_syncer finished its first full load; polled by the start-up. */
extern std::atomic<int> db_initial_read;
/* The last counter value whose rows were loaded; fromdb_syncer's alone. */
extern int maxdbcommit;
/* Stamps up to this one have had their second read; fromdb_syncer's alone. */
extern int trailing_reread;
/* Highest source 2 event id taken in; guarded by read_user_lock. */
extern int maxguievent;
extern pthread_mutex_t read_user_lock;

/* Commit stamps below the counter read once more by the next cycle: the
 * interface may commit its stamps out of order, and the reload compares
 * before it stores. */
#define COMMIT_TRAILING_WINDOW 8
/* User events below the newest one re-read on every call, for the same
 * reason; those already handled are remembered and skipped. */
#define EVENT_TRAILING_WINDOW 64

/* Thread entry; your_info is fdbs_thread. Ends with a heap int: 0 after a
 * requested stop, QRV_EINIT without a connection, QRV_EDBQ when the full
 * load failed. */
void* fromdb_syncer(void* your_info);
/* One cycle of fromdb_syncer after the full load (user events, counter,
 * reload), under newdevice_lock and fromdb_sync_lock. 0, or the T_qrv of a
 * failure; maxdbcommit moves only on success. */
int fromdb_cycle(void* stack_top, T_thread_info* ti, MYSQL* db, const char* sq_maxcommit);

/* init 1 only records the newest user event; init 0 handles the newer ones,
 * then refreshes the custom scripts. Callers with init 0 hold
 * fromdb_sync_lock. 0 or QRV_EDBQ. */
int read_user_events(void* memin_stack_top, MYSQL* db_conn, int init);
/* Mirrors system_labels_map into the label masks of one device (devid) or of
 * all (0); report logs each change. The number of devices changed,
 * QRV_EINVAL without connection, QRV_EDBQ. */
int read_syslabels(T_devid devid, MYSQL* db_conn, int report);
/* 1 when the device's mask changed to mask, else 0. */
int syslabels_update(T_devid devid, unsigned short mask, int report);

