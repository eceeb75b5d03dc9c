/* tunbusy.cpp -- letting tunnels_lock go while the tunnel manager waits for
 * an outside program or the database within a command, so that a row read
 * (the main loop's user events) does not wait seconds behind it. The
 * command's slot is marked busy meanwhile: a row read then does not take
 * the slot over while the command may still free or fill it. The device's
 * update lock stays held: the push path must not see a half-done slot. */
#include "progrun.h"
#include "tunmgr.h"
#include "tunnels.h"

static bool busy[TUNNEL_SLOTS_USED]; /* under tunnels_lock */
static pthread_cond_t not_busy = PTHREAD_COND_INITIALIZER;
/* The slot whose command this thread handles holding tunnels_lock; -1 none. */
static thread_local int held_slot = -1;

void tunnel_hold(int slot) {
    held_slot = slot >= 0 && slot < TUNNEL_SLOTS_USED ? slot : -1;
}

void tunnel_let_go() {
    if (held_slot < 0)
        return;
    busy[held_slot] = true;
    pthread_mutex_unlock(&tunnels_lock);
}

void tunnel_take_back() {
    if (held_slot < 0)
        return;
    pthread_mutex_lock(&tunnels_lock);
    busy[held_slot] = false;
    pthread_cond_broadcast(&not_busy);
}

int tunnel_run(const char* const argv[], int limit) {
    tunnel_let_go();
    int st = quvlib_run(argv, limit);
    tunnel_take_back();
    return st;
}

void tunnel_wait_untaken(int slot) {
    while (busy[slot] && tunnel_device(slot).load(std::memory_order_relaxed) == 0)
        pthread_cond_wait(&not_busy, &tunnels_lock);
}
