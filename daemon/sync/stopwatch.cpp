/* stopwatch.cpp -- the bound of a stop: from the moment stop is raised, the
 * database work of every thread is cut off after STOP_DB_SECONDS (what is
 * still in flight then ends within the connections' read bound), and a stop
 * still unfinished after STOP_LIMIT_SECONDS ends the process with a failure
 * status, so that a server that does not answer can never hold the daemon. */
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "lifecycle.h"

static T_thread_info watch_thread;

static time_t mono_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

static void* watch_stop(void*) {
    while (!stop.load())
        usleep(100000);
    const time_t from = mono_now();
    while (mono_now() - from < STOP_DB_SECONDS)
        usleep(100000);
    db_cutoff.store(1);
    quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                      "Shutdown: no database work started after %d s of the stop.",
                      STOP_DB_SECONDS);
    while (mono_now() - from < STOP_LIMIT_SECONDS)
        usleep(100000);
    quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT | QDL_NOTHROTTLE,
                      "Shutdown did not end within %d s; ending the process now.",
                      STOP_LIMIT_SECONDS);
    quvlib_debug_flush();
    _exit(EXIT_FAILURE);
}

void start_stop_watch() {
    if (thread_start(&watch_thread, watch_stop, "stopwatch") != 0)
        quvlib_debug_area(0, QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                          "The stop's bound is not watched.");
}
