/* signals.cpp -- process-wide flags and the handlers that raise them.
 * A handler only sets its flag; the main loop does the work on its next cycle. */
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

/* No SA_RESTART: a signal must cut the loop's pause short. */
static void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void install_signal_handlers() {
    set_handler(SIGTERM, stop_handler);
    set_handler(SIGUSR1, reload_handler);
    set_handler(SIGUSR2, instrum_handler);
    set_handler(SIGHUP, reopen_handler);
    set_handler(SIGWINCH, throttle_flush_handler);
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGINT, SIG_IGN);
}
