/* fromdb.h -- the registry load from the database: the full load at start-up
 * (devices, their last values, interfaces, statistics history and user
 * modules) and the commit reload of the device rows the user interface
 * changed; and the state one pass shares between its row handlers. */
#pragma once

#include <mysql.h>

#include <vector>

#include "tavikw.h"
#include "threads.h"

/* get_all 1: the full load; 0: the reload of the devices rows whose
 * gui_version lies in (minimal_commit, maximal_commit], and of the rows
 * whose work failed in an earlier reload. The full load runs under
 * newdevice_lock, the reload under newdevice_lock and fromdb_sync_lock.
 * 0 all rows taken; fail count when some were; QRV_EFAIL none taken, no
 * connection or record, or a vector / store failure; QRV_EDBQ a failed
 * query; QRV_EINVAL a bad window. */
int fromdb_sync(void* memin_stack_top, T_thread_info* ti, MYSQL* db_conn, int get_all,
                int minimal_commit, int maximal_commit);

/* Devices whose reload work failed; their rows are read again by the next
 * reload until it succeeds. Only fromdb_syncer touches it. */
extern std::vector<T_devid>& fromdb_retry;

/* One pass. */
struct T_fromdb_pass {
    void* stack_top;
    MYSQL* db;
    int get_all;
    time_t now;
    uint16_t* locked_map; /* DEVID_SLOTS: 1 when this pass holds the lock */
    int tot_counter, success_counter, fail_counter, dup_counter, deleted_counter;
    std::vector<T_devid> to_delete;
    std::vector<T_devid> failed; /* reload row work that failed */
    const char* msg;             /* set by a failure that ends the pass */
    char msgbuf[128];
    int end_rv;      /* non-zero: the pass ends with it */
    int failed_stmt; /* the statement whose query or result failed */
};

/* Row handlers; the device is valid, in use (devices: maybe new) and locked. */
void fromdb_device_row(T_fromdb_pass* p, T_devid dev, char** row, T_linked_data* v, int family);
void fromdb_stats_row(T_fromdb_pass* p, T_devid dev, char** row, T_linked_data* v);
void fromdb_history_row(T_fromdb_pass* p, T_devid dev, char** row, unsigned ncols);
void fromdb_netdev_row(T_fromdb_pass* p, T_devid dev, char** row, unsigned ncols);
void fromdb_umod_row(T_fromdb_pass* p, T_devid dev, char** row);

/* Columns: devices, the vector from dev_type (index FDB_DEV_VEC). */
#define FDB_DEV_COLS 19
#define FDB_DEV_VEC 3
#define FDB_STATS_COLS 23
#define FDB_STATS_VEC 14
#define FDB_NETDEV_COLS 16
#define FDB_HISTORY_COLS 37
