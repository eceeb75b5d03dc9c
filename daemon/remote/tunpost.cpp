/* tunpost.cpp -- posting a tunnel command to the tunnel manager's queue. The
 * queue has many writer threads; tun_queue_lock serialises them and is held
 * for the write only, so no other lock is ever taken inside it. */
#include "tunmgr.h"

#include "queue.h"
#include "tavikw.h"

pthread_mutex_t tun_queue_lock = PTHREAD_MUTEX_INITIALIZER;

int tunnel_post(int slot, int cmd, T_devid device, int wake) {
    T_message m = {MSGT_TUNCMD, slot * 256 + cmd, (int)device, nullptr};
    pthread_mutex_lock(&tun_queue_lock);
    int rv = tun_thread != nullptr && tun_thread->q_ptr != nullptr
                 ? tun_thread->q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC)
                 : QRV_EINIT;
    pthread_mutex_unlock(&tun_queue_lock);
    if (rv == 0 && wake)
        signal_thread_direct(tun_thread, STT_WORKREADY, 0);
    return rv;
}
