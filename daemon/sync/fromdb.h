/* fromdb.h -- the registry load from the database: the full load at start-up
 * (devices, their last values, interfaces, statistics history, user modules
 * and custom values) and the commit reload of the device rows the user interface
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

/* Columns: devices, the vector from dev_type (index FDB_DEV_VEC). */
#define FDB_DEV_COLS 19
#define FDB_DEV_VEC 3
#define FDB_STATS_COLS 23
#define FDB_STATS_VEC 14
#define FDB_NETDEV_COLS 16
#define FDB_HISTORY_COLS 37
#define FDB_CUSTOM_COLS 28 /* id_device, num1..9, txt1..9, flo1..9 */

/* The statements of a full load, in their order; a reload runs the first. */
enum { FS_DEVICES, FS_STATS, FS_NETDEVS, FS_HISTORY, FS_UMODS, FS_CUSTOM, FS_COUNT };

/* Columns of a device_history row. */
enum { HC_ID, HC_TYPE, HC_TARGET, HC_LASTUSED, HC_DATA };

/* A device_history row as fetched in binary form. */
struct T_history_row {
    int meta[HC_DATA - 1];                 /* history_type, value_id, last_used */
    double data[FDB_HISTORY_COLS - HC_DATA]; /* data_1 onwards, in the database form */
    my_bool null[FDB_HISTORY_COLS];        /* by column; 1 also for a column not in the result */
};

/* The pass ends with rv and msg (a static text or p->msgbuf). */
void fromdb_end_pass(T_fromdb_pass* p, int rv, const char* msg);

/* The lock and the validity test of a row of statement s naming device
 * number `number`; family is what a devices row names, -1 takes the family
 * recorded for the slot. The device, locked, or 0 when the row is dropped
 * (counted and logged). */
T_devid fromdb_row_device(T_fromdb_pass* p, int s, long long number, int family);

/* Runs the device_history statement and handles its rows; false when the
 * query or its result failed (the pass then ends with QRV_EDBQ). */
bool fromdb_history_read(T_fromdb_pass* p, const char* sql);

/* Row handlers; the device is valid, in use (devices: maybe new) and locked. */
void fromdb_device_row(T_fromdb_pass* p, T_devid dev, char** row, T_linked_data* v, int family);
void fromdb_stats_row(T_fromdb_pass* p, T_devid dev, char** row, T_linked_data* v);
void fromdb_history_row(T_fromdb_pass* p, T_devid dev, const T_history_row* r, unsigned ncols);
void fromdb_netdev_row(T_fromdb_pass* p, T_devid dev, char** row, unsigned ncols);
void fromdb_umod_row(T_fromdb_pass* p, T_devid dev, char** row);
void fromdb_custom_row(T_fromdb_pass* p, T_devid dev, char** row, unsigned ncols);
