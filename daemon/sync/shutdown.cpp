/* shutdown.cpp -- the end of the daemon's life: every thread stopped in an
 * order that loses nothing already answered (listeners first, then the
 * threads that change devices, then the write-back drained with waiting
 * locks, then the change log's final flush), and the teardown. */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "alerteval.h"
#include "leftover.h"
#include "lifecycle.h"
#include "todb_syncer.h"

#define DRAIN_LIMIT_SECONDS 30 /* a stop must not hang on a database that is gone */
#define DRAIN_PAUSE_US 100000

/* Devices whose changes or registration still wait, plus profiles not yet
 * written and SIM cards changed since the last write. */
static int writeback_pending() {
    int pending = 0;
    for (int i = 1; i < DEVID_SLOTS; i++) {
        uint16_t f = device_flags((T_devid)i).load(std::memory_order_relaxed);
        pending += device_writeback_waits(f);
    }
    pthread_mutex_lock(&conf_profile_array_lock);
    int n = simpletable_elems(DT_CONF_PROFILES);
    for (int p = 0; p < n; p++) {
        T_profile* prof = get_cp_ptr(p, 1);
        /* A deleted profile is never written back: nothing to wait for. */
        if (prof == nullptr || std::atomic_ref<int>(prof->deleted).load(std::memory_order_relaxed))
            continue;
        pthread_mutex_lock(&prof->lock);
        pending += prof->synced_to_db != CPS_SYNCED;
        pthread_mutex_unlock(&prof->lock);
    }
    pthread_mutex_unlock(&conf_profile_array_lock);
    return pending + leftover_simcards_pending();
}

void drain_writeback(void* stack_top, MYSQL* db) {
    time_t until = time(nullptr) + DRAIN_LIMIT_SECONDS;
    todb_scan_wait = 1;
    int pending;
    /* One cycle registers a new device, the next writes its values. */
    while ((pending = writeback_pending()) > 0) {
        /* The stop's time for the database is over (stopwatch.cpp): give up too. */
        if (time(nullptr) >= until || db_cutoff.load()) {
            quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Shutdown: %d devices, profiles or SIM cards not written to DB "
                              "within %d s.",
                              pending, DRAIN_LIMIT_SECONDS);
            leftover_keep();
            break;
        }
        todb_cycle(stack_top, db);
        if (writeback_pending() > 0)
            usleep(DRAIN_PAUSE_US);
    }
    todb_scan_wait = 0;
}

void quvex_shutdown(void* stack_top, MYSQL* db) {
    quvlib_debug_area(0, QDA_DBGSYS | QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                      "Tavikwatch is shutting down...");
    printf("Tavikwatch bailing out (stop was: %d).\n", (int)stop);
    fflush(stdout);
    stop_threads(stack_top, db);
    /* The main loop no longer reaps them, and nothing would cut them off. */
    notification_stop_all();
    save_pending_reboots();
    save_event(db, EVENT_SHUT);
}
