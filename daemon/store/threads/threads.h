/* threads.h -- worker thread records: how other threads wake a worker or tell
 * it to stop, how the worker idles and reports its state, and how it dies;
 * the records of the named threads and the process-wide stop flag. */
#pragma once

#include <pthread.h>

#include <atomic>

#include "taviklib.h"

class queue;

/* Set to 1 (never back) by SIGTERM, the service lifetime, thread_die with a
 * full stop and failed listeners; the main loop and the listeners end on it.
 * Lock-free, so the signal handler may store it. */
extern std::atomic<int> stop;
static_assert(std::atomic<int>::is_always_lock_free);

/* Credential of both sides of every thread queue: the start-up creates the
 * queue and registers as writer with it, the owner takes the queue over with
 * it in thread_init, and every writer passes it to msg_write. */
#define THREAD_QUEUE_SECRET 1

enum T_thread_type : int {
    TT_NONE = 0,       /* the six worker threads */
    TT_LISTENER = 1,   /* agent and webservice listeners */
    TT_UILISTENER = 2, /* treated as a listener at shutdown; given to no record */
    TT_SPECIFIC = 3,   /* given to no record */
};

/* Signal to the thread. */
enum T_sig_to_thread : int {
    STT_NOSIGNAL = 0,  /* nothing pending */
    STT_WORKREADY = 1, /* work waits; consumed by the thread's next idle */
    STT_TERMINATE = 2, /* end the loop; never consumed, never replaced */
};

/* State as the thread reports it. */
enum T_sig_from_thread : int {
    SFT_NOSIGNAL = 0, /* fresh record */
    SFT_IDLE = 1,     /* inside thread_idlewait */
    SFT_RUNNING = 2,  /* working */
    SFT_ERROR = 3,    /* ended through thread_die */
};

/* One per thread; a zeroed record is a valid new one (default mutex and
 * condition variable, no signal, no state). stt and sft change only under
 * cond_lock; the owner reads its stt unlocked only through thread_stt().
 * listen_fd, active and error belong to listener threads: active is written
 * by the listener and polled by the start-up, so both use atomic accesses. */
struct T_thread_info {
    pthread_t thread;          /* set when created; joined at shutdown */
    pthread_cond_t cond;       /* the thread idles on it */
    pthread_mutex_t cond_lock; /* guards stt and sft; mutex of every wait */
    queue* q_ptr;              /* incoming messages, or NULL */
    T_thread_type type;
    int listen_fd;         /* the listeners' shared socket; 0 unset, < 0 invalid */
    int active;            /* 1 once the listener's socket listens */
    int error;             /* 0, or the T_qrv of a failed listener set-up */
    T_sig_to_thread stt;   /* written by signallers */
    T_sig_from_thread sft; /* written by the thread */
};

#define LISTENER_THREADS_MAX 8

/* Records of the named threads, made by the start-up before the threads run. */
extern T_thread_info* tdbs_thread; /* todb_syncer */
extern T_thread_info* fdbs_thread; /* fromdb_syncer */
extern T_thread_info* stat_thread; /* stat_cruncher */
extern T_thread_info* dcl_thread;  /* dcl_manager */
extern T_thread_info* fwd_thread;  /* fwdownloader, with a queue */
extern T_thread_info* tun_thread;  /* tunnellar, with a queue */
/* "handler 1" onwards. */
extern T_thread_info listener_threads[LISTENER_THREADS_MAX];

/* The pending signal, for a worker loop's test of STT_TERMINATE. */
inline T_sig_to_thread thread_stt(T_thread_info* ti) {
    return std::atomic_ref<T_sig_to_thread>(ti->stt).load(std::memory_order_acquire);
}

/* Takes the record's queue over as its reader, then idles up to waitlimit
 * seconds (0: until woken). Aborts when the queue cannot be taken over. */
void thread_init(T_thread_info* mti, const char* name, int waitlimit);
/* Idles until a signal is pending or the time (monotonic; 0 and 0: none) has
 * passed. Consumes STT_WORKREADY, leaves STT_TERMINATE. 0; -1 without record. */
int thread_idlewait(T_thread_info* ti, int seconds, int usecs);
/* Sends a signal. STT_WORKREADY sent while the thread works stays pending
 * until its next idle; STT_TERMINATE is never replaced. 0; -1 without record. */
int signal_thread_direct(T_thread_info* ti, T_sig_to_thread signal, int force);
/* The calling thread's connection (open_db), tried every 5 s while the
 * database is away: the first failure is logged, and the success after it;
 * a wake of the thread brings the next try forward. NULL only when the
 * thread is told to stop first (thread_db.cpp). */
MYSQL* thread_open_db(T_thread_info* ti, const char* caller, int transaction);
/* Marks the record failed, sets stop when full_stop, ends the calling thread. */
[[noreturn]] void thread_die(T_thread_info* ti, void* result, int full_stop);
