/* threads.cpp -- waking, idling and ending worker threads through their
 * records; the named thread records and the stop flag live here too. */
#include "threads.h"

#include <cerrno>
#include <ctime>

#include "queue.h"

std::atomic<int> stop{0};

T_thread_info* tdbs_thread = nullptr;
T_thread_info* fdbs_thread = nullptr;
T_thread_info* stat_thread = nullptr;
T_thread_info* dcl_thread = nullptr;
T_thread_info* fwd_thread = nullptr;
T_thread_info* tun_thread = nullptr;
T_thread_info listener_threads[LISTENER_THREADS_MAX];

/* Caller holds cond_lock; the owner may be reading stt unlocked meanwhile. */
static void set_stt(T_thread_info* ti, T_sig_to_thread signal) {
    std::atomic_ref<T_sig_to_thread>(ti->stt).store(signal, std::memory_order_release);
}

void thread_init(T_thread_info* mti, const char* name, int waitlimit) {
    if (mti == nullptr)
        quvlib_abort("Thread_init called with NULL mti.", QRV_ETEXEC);
    if (mti->q_ptr == nullptr)
        quvlib_abort("Thread with empty queue cannot be initialized.", QRV_ETEXEC);
    if (name == nullptr)
        name = "";

    int rv = mti->q_ptr->register_reader(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
    if (rv != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "%s: Unable to register my queue (code:%d).",
                          name, rv);
        quvlib_abort("Cannot register as reader for thread queue.", QRV_ETEXEC);
    }
    rv = mti->q_ptr->enable(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
    if (rv != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "%s: Enabling my queue failed (code:%d).", name,
                          rv);
        quvlib_abort("Cannot enable queue.", QRV_ETEXEC);
    }
    quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE, "Thread %s initialized.", name);
    thread_idlewait(mti, waitlimit, 0);
}

/* Now on the monotonic clock plus the given time: a step of the time of day
 * must neither stretch nor cut an idle. Any sign of either part is carried. */
static struct timespec idle_deadline(int seconds, int usecs) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long nsec = ts.tv_nsec + (long long)usecs * 1000;
    ts.tv_sec += seconds + nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        ts.tv_sec--;
    }
    ts.tv_nsec = (long)nsec;
    return ts;
}

int thread_idlewait(T_thread_info* ti, int seconds, int usecs) {
    if (ti == nullptr) {
        quvlib_debug_retval(QDL_SUPERDEBUG, __PRETTY_FUNCTION__, QRV_EINVAL);
        return QRV_EINVAL;
    }

    quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Entering IDLE.");
    pthread_mutex_lock(&ti->cond_lock);
    if (ti->stt == STT_WORKREADY) {
        /* A wake that came while the thread worked: this idle consumes it. */
        set_stt(ti, STT_NOSIGNAL);
        ti->sft = SFT_RUNNING;
    } else if (ti->stt == STT_NOSIGNAL) {
        ti->sft = SFT_IDLE;
        bool timed = seconds != 0 || usecs != 0;
        struct timespec deadline = {};
        if (timed)
            deadline = idle_deadline(seconds, usecs);
        /* Spurious wake-ups and other outcomes re-test stt. */
        while (ti->stt == STT_NOSIGNAL) {
            if (!timed) {
                pthread_cond_wait(&ti->cond, &ti->cond_lock);
            } else if (pthread_cond_clockwait(&ti->cond, &ti->cond_lock, CLOCK_MONOTONIC,
                                              &deadline) == ETIMEDOUT) {
                break;
            }
        }
        ti->sft = SFT_RUNNING;
        if (ti->stt == STT_WORKREADY)
            set_stt(ti, STT_NOSIGNAL);
    }
    pthread_mutex_unlock(&ti->cond_lock);
    quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "Leaving IDLE");
    quvlib_debug_retval(QDL_SUPERDEBUG, __PRETTY_FUNCTION__, QRV_OK);
    return QRV_OK;
}

int signal_thread_direct(T_thread_info* ti, T_sig_to_thread signal, int force) {
    if (ti == nullptr)
        return QRV_EINVAL;
    pthread_mutex_lock(&ti->cond_lock);
    /* A wake is kept until the thread's next idle takes it, whether or not the
     * thread waits now: it may have found its queue empty just before the
     * message came. A terminate is final. */
    if (ti->stt != STT_TERMINATE && (force || signal != STT_NOSIGNAL)) {
        set_stt(ti, signal);
        pthread_cond_signal(&ti->cond);
    }
    pthread_mutex_unlock(&ti->cond_lock);
    return QRV_OK;
}

void thread_die(T_thread_info* ti, void* result, int full_stop) {
    if (ti != nullptr) {
        pthread_mutex_lock(&ti->cond_lock);
        ti->sft = SFT_ERROR;
        pthread_mutex_unlock(&ti->cond_lock);
    }
    if (full_stop)
        stop = 1;
    pthread_exit(result);
}
