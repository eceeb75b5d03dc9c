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

/* Start-up: a negative T_qrv on failure (*out_db_conn may then be set too);
 * fatal failures abort inside. */
int quvex_init(void* stack_top, T_qdl* debug_level, T_qdl* debug_level_allareas,
               MYSQL** out_db_conn);
/* Work of one main-loop cycle c; 1 when the daemon's life is over (no pause). */
int main_loop_duties(void* stack_top, int c, time_t started);
void quvex_shutdown(MYSQL* db);
void quvex_teardown(MYSQL** db_conn);
