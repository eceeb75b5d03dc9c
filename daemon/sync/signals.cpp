/* signals.cpp -- process-wide flags, the handlers that raise them, and the
 * start of every other thread with those signals blocked, so that the kernel
 * hands them to the main thread alone. A handler only sets its flag; the main
 * loop does the work on its next cycle. */
#include <pthread.h>

#include <csignal>

#include "lifecycle.h"

volatile sig_atomic_t reload = 0;
volatile sig_atomic_t reopen_log = 0;
volatile sig_atomic_t throttle_flush = 0;
volatile sig_atomic_t instrum = 0;

static void stop_handler(int) {
    stop = 1;
}
static void reload_handler(int) {
    reload = 1;
}
static void instrum_handler(int) {
    instrum = 1;
}
static void reopen_handler(int) {
    reopen_log = 1;
}
static void throttle_flush_handler(int) {
    throttle_flush = 1;
}

/* The daemon's signal dispositions, one slot per signal. */
static const struct {
    int sig;
    void (*handler)(int);
} dispositions[] = {
    {SIGTERM, stop_handler},            /* stop the daemon */
    {SIGUSR1, reload_handler},          /* reload the debug file */
    {SIGUSR2, instrum_handler},         /* dump the memory statistics */
    {SIGHUP, reopen_handler},           /* reopen the log */
    {SIGWINCH, throttle_flush_handler}, /* flush throttled lines */
    {SIGPIPE, SIG_IGN},                 /* a closed peer is an error of the write */
    {SIGINT, SIG_IGN},
};

/* SA_RESTART: a read or wait the main thread is in goes on after a handler.
 * The loop's pause is still cut short, as nanosleep and sleep are never
 * restarted. */
void install_signal_handlers() {
    for (const auto& d : dispositions) {
        struct sigaction sa = {};
        sa.sa_handler = d.handler;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(d.sig, &sa, nullptr);
    }
}

int thread_start(T_thread_info* ti, void* (*entry)(void*), const char* name) {
    sigset_t handled, old;
    sigemptyset(&handled);
    for (const auto& d : dispositions)
        if (d.handler != SIG_IGN)
            sigaddset(&handled, d.sig);
    /* A new thread inherits its creator's mask: block around the creation. */
    pthread_sigmask(SIG_BLOCK, &handled, &old);
    int rc = pthread_create(&ti->thread, nullptr, entry, ti);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to create thread %s: error %d.", name, rc);
        return QRV_ETEXEC;
    }
    pthread_setname_np(ti->thread, name); /* 15 characters at most; the names fit */
    return QRV_OK;
}
