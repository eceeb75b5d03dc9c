/* workers.cpp -- the daemon's threads: the six worker threads and their
 * records, the wait for the first registry load, the listener threads and
 * the wait until they listen. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "alerteval.h"
#include "cruncher.h"
#include "fwdown.h"
#include "intake.h"
#include "lifecycle.h"
#include "queue.h"
#include "request.h"
#include "todb_syncer.h"
#include "tunmgr.h"

#define WORKER_QUEUE_SLOTS 24  /* fwdownloader and tunnellar */
#define DB_READ_WAIT 120       /* seconds for the first registry load */
#define LISTENER_WAIT_CHECKS 12 /* once a second */

/* The worker threads in start order, one slot each. */
static const struct {
    T_thread_info** record;
    void* (*entry)(void*);
    const char* name;
    int queued;
} workers[WORKER_COUNT] = {
    {&tdbs_thread, todb_syncer, "todb_syncer", 0},         /* memory to database */
    {&fdbs_thread, fromdb_syncer, "fromdb_syncer", 0},     /* database to memory */
    {&stat_thread, stat_cruncher, "stat_cruncher", 0},     /* statistics */
    {&dcl_thread, dcl_manager, "dcl_manager", 0},          /* change log exports */
    {&fwd_thread, handle_fwd_requests, "fwdownloader", 1}, /* firmware downloads */
    {&tun_thread, tunnelar, "tunnellar", 1},               /* tunnel manager */
};

/* Set for each thread once created: only those are stopped and joined. */
static bool worker_started[WORKER_COUNT];
static int listeners_started;

/* The record of worker w, created with its queue; aborts when the start-up
 * cannot register as the queue's writer. */
static T_thread_info* make_record(int w) {
    T_thread_info* ti = (T_thread_info*)calloc(1, sizeof *ti);
    if (ti == nullptr)
        quvlib_abort("Unable to allocate thread record.", QRV_EMEM);
    ti->listen_fd = -1;
    if (workers[w].queued) {
        ti->q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, WORKER_QUEUE_SLOTS);
        if (ti->q_ptr->register_writer(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET) != 0)
            quvlib_abort(workers[w].record == &fwd_thread
                             ? "Unable to register writer for FWD thread (SETUP)."
                             : "Unable to register writer for TUN thread (SETUP).",
                         QRV_EINIT);
    }
    return ti;
}

int start_workers() {
    quvlib_debug_area(0, QDA_APPSYS, QDL_DEBUG | QDL_NOTHROTTLE, "Starting specthreads... ");
    for (int w = 0; w < WORKER_COUNT; w++)
        *workers[w].record = make_record(w);
    for (int w = 0; w < WORKER_COUNT; w++) {
        if (thread_start(*workers[w].record, workers[w].entry, workers[w].name) != 0)
            return QRV_ETEXEC;
        worker_started[w] = true;
    }
    initcounter_add(INIT_INIT);
    quvlib_debug_flush();
    return 0;
}

static bool thread_failed(T_thread_info* ti) {
    pthread_mutex_lock(&ti->cond_lock);
    bool failed = ti->sft == SFT_ERROR;
    pthread_mutex_unlock(&ti->cond_lock);
    return failed;
}

int wait_initial_read() {
    quvlib_debug_area(0, QDA_APPSYS, QDL_DEBUG | QDL_NOTHROTTLE, "Waiting for DB... ");
    for (int i = 0; i < DB_READ_WAIT && !db_initial_read.load(); i++) {
        /* A syncer that gave up will never load: no point waiting it out. */
        if (thread_failed(fdbs_thread))
            break;
        sleep(1);
    }
    if (db_initial_read.load())
        return 0;
    quvlib_debug_area(0, QDA_DBQ | QDA_APPSYS, QDL_CRIT,
                      "Tavikwatch initialization: DB read is taking too long, bailing out!");
    return QRV_EDBQ;
}

static int listener_active(const T_thread_info* ti) {
    return std::atomic_ref<const int>(ti->active).load(std::memory_order_acquire);
}

void start_listeners() {
    int n = get_config_int(QOPT_LEGACY_QD_OPTION, QD_LISTENERS, 2);
    if (n <= 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                          "Mismatched value for listener threads (%d), using 1 instead.", n);
        n = 1;
    } else if (n > LISTENER_THREADS_MAX) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                          "Value for listener threads too high (%d), using %d instead.", n,
                          LISTENER_THREADS_MAX);
        n = LISTENER_THREADS_MAX;
    }
    for (T_thread_info& ti : listener_threads) {
        ti = T_thread_info{};
        ti.listen_fd = -1;
    }
    for (int i = 0; i < n; i++) {
        T_thread_info* ti = &listener_threads[i];
        ti->type = TT_LISTENER;
        pthread_cond_init(&ti->cond, nullptr);
        pthread_mutex_init(&ti->cond_lock, nullptr);
        char name[16];
        snprintf(name, sizeof name, "handler %d", i + 1);
        if (thread_start(ti, listener_thread, name) != 0) {
            stop = 1;
            quvlib_abort("Unable to start thread.", QRV_ETEXEC);
        }
        listeners_started = i + 1;
        quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE, "Spawned listener thread %d.",
                          i + 1);
    }
    for (int check = 0; check < LISTENER_WAIT_CHECKS; check++) {
        int up = 0;
        for (int i = 0; i < n; i++)
            up += listener_active(&listener_threads[i]) == 1;
        if (up == n) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_DEBUG | QDL_NOTHROTTLE,
                              "Listener threads started on waiting cycle: %d/%d.", check,
                              LISTENER_WAIT_CHECKS - 1);
            quvlib_debug_area(0, QDA_APPSYS, QDL_NOTE | QDL_NOTHROTTLE,
                              "Started %d listener threads.", n);
            return;
        }
        sleep(1);
    }
    quvlib_abort("Listener threads didn't start in expected time, bailing out. Check port, and "
                 "server load. Consider lowering number of listener threads.",
                 QRV_ETEXEC);
}

/* Joins worker w when it was started; its result is freed. */
static void join_worker(int w, bool terminate) {
    if (!worker_started[w])
        return;
    T_thread_info* ti = *workers[w].record;
    if (terminate)
        signal_thread_direct(ti, STT_TERMINATE, 1);
    void* result = nullptr;
    pthread_join(ti->thread, &result);
    free(result);
    worker_started[w] = false;
}

enum { W_TODB, W_FROMDB, W_STAT, W_DCL, W_FWD, W_TUN };

/* Shuts the listeners' socket down, joins the listeners and closes the
 * socket once they are gone, so its number cannot be reused under them. */
static void stop_listeners() {
    for (int i = 0; i < listeners_started; i++) {
        T_thread_info* ti = &listener_threads[i];
        if (ti->error != 0 || listener_active(ti) != 1 ||
            (ti->type != TT_LISTENER && ti->type != TT_UILISTENER))
            continue;
        if (ti->listen_fd < 0)
            quvlib_debug_area(0, QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                              "Found supposedly active non-error listener thread with error listen "
                              "FD (%d), investigate logs.",
                              ti->listen_fd);
    }
    listen_socket_shutdown();
    int joined = 0;
    for (int i = 0; i < listeners_started; i++) {
        T_thread_info* ti = &listener_threads[i];
        void* result = nullptr;
        pthread_join(ti->thread, &result);
        free(result);
        ti->listen_fd = -1;
        joined++;
    }
    listen_socket_close();
    listeners_started = 0;
    quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE, "Stopped %d listener threads.",
                      joined);
}

void stop_threads(void* stack_top, MYSQL* db) {
    stop = 1;
    initcounter_add(INIT_INIT);
    initcounter_add(INIT_DBREAD);
    initcounter_add(INIT_TUNNELS);
    stop_listeners();
    /* Nothing but the write-back changes devices from here on. */
    join_worker(W_FROMDB, true);
    join_worker(W_STAT, true);
    join_worker(W_TUN, true);
    join_worker(W_FWD, true);
    join_worker(W_TODB, true);
    if (db != nullptr)
        drain_writeback(stack_top, db);
    join_worker(W_DCL, true);
    dcl_end(stack_top, nullptr, db);
}
