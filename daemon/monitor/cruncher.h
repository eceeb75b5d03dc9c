/* cruncher.h -- the statistics thread: every cycle the liveness classes of
 * every device (written to device_stats where they changed), every fourth
 * cycle the monitoring groups, every 300 s a sample of every statistic with
 * its history row in device_history. The pieces of a cycle are here for the
 * thread, its tests and its benchmark. */
#pragma once

#include <mysql.h>

#include <atomic>
#include <ctime>

#include "mongrps.h"
#include "stats.h"
#include "tavikw.h"

/* "Now" of the thread: the system clock, or this time when a test set it
 * (0: the system clock). */
extern std::atomic<time_t> cruncher_fixed_now;
time_t cruncher_now();

/* Rows per statement: class changes (each list) and history rows. */
extern int sqlbatch_tcchange, sqlbatch_tmchange, sqlbatch_syncchange;
extern int sqlbatch_stat;

/* Class limits: data age in seconds, missed contacts in regular intervals. */
extern const uint32_t liveness_time[5];
extern const uint32_t liveness_count[5];

#define LIVE_CLASSES 5
/* Change lists: data-age classes, missed-contact classes, sync statuses
 * SS_REG..SS_ERR, each indexed by class (status - 1). */
enum T_change_kind : int {
    CHG_TIME = 0, /* livetime_class */
    CHG_MISS = 1, /* livemiss_class */
    CHG_SYNC = 2, /* sync */
    CHG_KINDS = 3,
};
struct T_devlist {
    T_devid* dev;
    int n, cap;
};
struct T_change_lists {
    T_devlist l[CHG_KINDS][LIVE_CLASSES];
};

/* One device_history row as written. data[i] NAN is written as NULL. */
#define STAT_DBCOLS 33
struct T_stat_dbvector {
    int history_type; /* definition + 1 */
    int id_device;
    int value_id; /* target */
    int last_used;
    double data[STAT_DBCOLS];
};
/* The thread's history rows; reused from run to run, only grows. */
struct T_stat_rows {
    T_stat_dbvector* rows;
    int n, cap;
};

/* What the thread keeps across cycles. */
struct T_cruncher {
    unsigned long cycle;
    time_t last_stat; /* start of the level-0 period of the last statistics run */
    T_change_lists lists;
    T_stat_rows hist;
};

/* Kind of cycle c: CRUNCH_BIGSTAT on multiples of 20, else CRUNCH_PARTSTAT on
 * multiples of 4, else CRUNCH_TS. */
T_crunch_type crunch_kind(unsigned long c);

/* The thread's state before its first cycle at time now. */
void cruncher_init(T_cruncher* cr, time_t now);
void cruncher_free(T_cruncher* cr);
/* One cycle after the wait: classes at time t, their changes written, the
 * group refresh when due, the statistics run when due. */
void crunch_cycle(void* stack_top, MYSQL* db, T_cruncher* cr, time_t t);

/* The liveness pass at time t: classes and sync mirror of every registered
 * device, each changed (or left unwritten by the last write) one appended to
 * its list. Lists are emptied first. */
void liveness_pass(T_change_lists* cl, time_t t);
/* Writes the lists to device_stats; a device whose statement failed is
 * listed again by the next pass. The number of devices written. */
int liveness_write(void* stack_top, MYSQL* db, T_change_lists* cl);

/* One sample of target for device (see stat_run); 0 with *value set,
 * QRV_ENOTREADY no contact after time_since (never for the availability of
 * a device whose regular interval is not below stat_interval: that follows
 * from the last contact), QRV_EINVDATA slot not in use,
 * QRV_EINVAL no value pointer, QRV_ENOTEXIST a target without a device value.
 * The caller holds the device's update lock. */
int get_star_data(T_devid device, T_stat_target target, int stat_interval, time_t time_since,
                  double* value);
/* The statistics run at time t: a sample of every due statistic of every
 * registered device, and its history row written; full batches are written
 * between devices, with no device locked. The number of rows built. */
int stat_run(void* stack_top, MYSQL* db, T_stat_rows* hist, time_t t);

/* Thread entry; your_info is stat_thread. Ends with a heap int 0; its
 * connection is waited for while the database is away (thread_open_db). */
void* stat_cruncher(void* your_info);
