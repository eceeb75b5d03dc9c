/* lifecycle.h -- the daemon's life on its main thread: process-wide flags
 * raised by signals, start-up, the main loop's duties, shutdown and teardown. */
#pragma once

#include <csignal>
#include <ctime>

#include "tavikw.h"

/* Raised by signal handlers (and, for stop, by any thread that gives up);
 * only the main thread clears them. stop only ever goes from 0 to 1. */
extern volatile sig_atomic_t reload;
extern volatile sig_atomic_t reopen_log;
extern volatile sig_atomic_t throttle_flush;
extern volatile sig_atomic_t instrum;

extern const T_ver_mmp quvex_version; /* this daemon */
extern const T_ver_mmp agent_version; /* the agent that goes with it */
#define BUILD_TAG "v2.0.2"

void install_signal_handlers();
/* Starts a thread of the daemon: entry runs with ti as its argument, the
 * handle goes to ti->thread and the thread gets its name. The signals the
 * main thread handles are blocked in it, so its blocking calls never end in
 * EINTR; a program it starts inherits that mask and must set its own.
 * QRV_OK, or QRV_ETEXEC when the thread cannot be created (logged). */
int thread_start(T_thread_info* ti, void* (*entry)(void*), const char* name);

/* The stop's bounds, counted from the moment stop is raised: no database
 * work starts after STOP_DB_SECONDS (open_db and the bulk executor refuse,
 * the drain ends), and what is in flight then ends within the connections'
 * read bound (DB_READ_TIMEOUT); a stop still unfinished at
 * STOP_LIMIT_SECONDS ends the process with EXIT_FAILURE (logged at CRIT). */
#define STOP_DB_SECONDS 40
#define STOP_LIMIT_SECONDS 75
/* Starts the thread that holds a stop to these bounds (stopwatch.cpp). */
void start_stop_watch();

/* The base of the tunnel device ports. */
extern int port_offset;

/* Start-up: a negative T_qrv on failure (*out_db_conn may then be set too);
 * fatal failures abort inside. */
int quvex_init(void* stack_top, T_qdl* debug_level, T_qdl* debug_level_allareas,
               MYSQL** out_db_conn);
/* Work of one main-loop cycle c; 1 when the daemon's life is over (no pause). */
int main_loop_duties(void* stack_top, MYSQL* db, int c, time_t started);
/* The shutdown sequence after the main loop: stop_threads, then EVENT_SHUT. */
void quvex_shutdown(void* stack_top, MYSQL* db);
/* Pid file "0", connection closed, library ended. */
void quvex_teardown(MYSQL** db_conn);

/* ---- Steps of the start-up (startup_db.cpp, workers.cpp) ---- */

/* Rows the user interface marked deleted, with what each device kept;
 * unused OS versions. Failures are logged. */
void startup_cleanup(MYSQL* db);
/* product_conf LocalPort = listen_port. */
void startup_store_port(MYSQL* db);
/* The monitoring-group list; QRV_EFAIL when unreadable or empty. */
int startup_read_mongrps(MYSQL* db);
/* The simple tables and the two registries; QRV_EDBQ when any failed. */
int startup_read_tables(void* stack_top, MYSQL* db);
void startup_read_simcards(void* stack_top, MYSQL* db);
void startup_recompute_profiles();

#define WORKER_COUNT 6
/* Creates the six worker records and threads, then raises INIT_INIT.
 * QRV_ETEXEC when one cannot be created (those made are stopped by
 * stop_threads). */
int start_workers();
/* Up to 120 s for fromdb_syncer's first load, less when it gave up.
 * 0 or QRV_EDBQ. */
int wait_initial_read();
/* LISTENER_THREADS listeners, then up to 12 s until each listens; aborts
 * when they do not. */
void start_listeners();
/* Stops every thread still running, in the order that keeps what was
 * answered: listeners, fromdb_syncer, stat_cruncher, tunnellar,
 * fwdownloader, todb_syncer (then drain_writeback), dcl_manager (then
 * dcl_end). Sets stop and every start flag first. Idempotent. */
void stop_threads(void* stack_top, MYSQL* db);
/* Reboots still pending across a clean stop (reboots.cpp): written after
 * the threads stopped, read back once the registry is loaded. */
void save_pending_reboots();
void restore_pending_reboots();
/* Memory-to-database cycles with waiting locks until nothing waits to be
 * written, or 30 s passed (logged). */
void drain_writeback(void* stack_top, MYSQL* db);
