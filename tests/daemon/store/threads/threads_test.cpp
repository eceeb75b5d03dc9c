/* threads_test.cpp -- worker thread records: idle with and without time-out,
 * wake, terminate and death, and a wake sent while the worker is busy, which
 * must survive until its next idle. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "queue.h"
#include "threads.h"

namespace {

T_sig_from_thread state_of(T_thread_info* ti) {
    pthread_mutex_lock(&ti->cond_lock);
    T_sig_from_thread s = ti->sft;
    pthread_mutex_unlock(&ti->cond_lock);
    return s;
}

/* Polls until the thread reports the state; true when it did within 10 s. */
bool reaches(T_thread_info* ti, T_sig_from_thread want) {
    for (int i = 0; i < 10000; i++) {
        if (state_of(ti) == want)
            return true;
        usleep(1000);
    }
    return false;
}

/* A one-shot gate between the test and a worker. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return open; });
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(ThreadIdle, NullRecordIsRefused) {
    EXPECT_EQ(thread_idlewait(nullptr, 0, 1), QRV_EINVAL);
    EXPECT_EQ(signal_thread_direct(nullptr, STT_WORKREADY, 1), QRV_EINVAL);
}

TEST(ThreadIdle, TimesOutNoEarlierThanAsked) {
    /* Microseconds beyond a second carry into the seconds. */
    const struct {
        int seconds, usecs;
        double at_least;
    } cases[] = {{0, 30000, 0.03}, {0, 1020000, 1.02}};
    for (const auto& c : cases) {
        T_thread_info rec{};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(thread_idlewait(&rec, c.seconds, c.usecs), 0);
        EXPECT_GE(seconds_since(t0), c.at_least) << c.usecs;
        EXPECT_EQ(rec.sft, SFT_RUNNING);
        EXPECT_EQ(rec.stt, STT_NOSIGNAL);
    }
}

TEST(ThreadIdle, WakeIsConsumedTerminateStays) {
    T_thread_info rec{};
    std::atomic<int> wakes{0};
    pthread_t th;
    auto worker = [](void* arg) -> void* {
        auto* ctx = static_cast<std::pair<T_thread_info*, std::atomic<int>*>*>(arg);
        while (thread_stt(ctx->first) != STT_TERMINATE) {
            thread_idlewait(ctx->first, 0, 0); /* no time-out */
            if (thread_stt(ctx->first) != STT_TERMINATE)
                ++*ctx->second;
        }
        return nullptr;
    };
    std::pair<T_thread_info*, std::atomic<int>*> ctx{&rec, &wakes};
    ASSERT_EQ(pthread_create(&th, nullptr, worker, &ctx), 0);

    for (int n = 1; n <= 3; n++) {
        ASSERT_TRUE(reaches(&rec, SFT_IDLE));
        EXPECT_EQ(signal_thread_direct(&rec, STT_WORKREADY, 0), 0);
        while (wakes < n)
            usleep(1000);
    }
    ASSERT_TRUE(reaches(&rec, SFT_IDLE));
    EXPECT_EQ(thread_stt(&rec), STT_NOSIGNAL); /* every wake was consumed */
    EXPECT_EQ(signal_thread_direct(&rec, STT_TERMINATE, 1), 0);
    pthread_join(th, nullptr);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(rec.stt, STT_TERMINATE);
    EXPECT_EQ(rec.sft, SFT_RUNNING);
}

TEST(ThreadIdle, TerminateIsNeverReplaced) {
    T_thread_info rec{};
    EXPECT_EQ(signal_thread_direct(&rec, STT_TERMINATE, 1), 0);
    EXPECT_EQ(signal_thread_direct(&rec, STT_WORKREADY, 0), 0);
    EXPECT_EQ(signal_thread_direct(&rec, STT_WORKREADY, 1), 0);
    EXPECT_EQ(signal_thread_direct(&rec, STT_NOSIGNAL, 1), 0);
    EXPECT_EQ(rec.stt, STT_TERMINATE);
    /* Sent before the thread idled: the idle returns at once and leaves it set
     * (the time-out only bounds a failing run). */
    EXPECT_EQ(thread_idlewait(&rec, 5, 0), 0);
    EXPECT_EQ(rec.stt, STT_TERMINATE);
}

TEST(ThreadIdle, UnforcedNothingIsNoSignal) {
    T_thread_info rec{};
    EXPECT_EQ(signal_thread_direct(&rec, STT_WORKREADY, 0), 0);
    EXPECT_EQ(signal_thread_direct(&rec, STT_NOSIGNAL, 0), 0);
    EXPECT_EQ(rec.stt, STT_WORKREADY);
    /* A forced "nothing" withdraws a pending wake. */
    EXPECT_EQ(signal_thread_direct(&rec, STT_NOSIGNAL, 1), 0);
    EXPECT_EQ(rec.stt, STT_NOSIGNAL);
}

/* The firmware downloader's pattern: drain the queue, then idle without
 * time-out. A request written and signalled after the drain found the queue
 * empty, but before the idle, must still wake the worker. */
struct QueueWorker {
    T_thread_info rec{};
    std::atomic<int> fetched{0};
    std::atomic<int> drained{0}; /* queue drains so far */
    Gate hold;                   /* keeps the worker between its drain and its idle */
    std::atomic<T_sig_to_thread> seen_after_idle{STT_NOSIGNAL};

    void drain() {
        T_message* msg = nullptr;
        while (rec.q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &msg, QOP_ASYNC, nullptr) == 0) {
            quvlib_free(msg, nullptr);
            msg = nullptr;
            fetched++;
        }
    }
    static void* run(void* arg) {
        auto* w = static_cast<QueueWorker*>(arg);
        thread_init(&w->rec, "queue test", 0);
        w->drain();
        w->drained++;
        w->hold.wait();
        thread_idlewait(&w->rec, 0, 0);
        w->seen_after_idle = thread_stt(&w->rec);
        w->drain();
        return nullptr;
    }
};

TEST(ThreadIdle, WakeSentWhileBusyIsNotLost) {
    QueueWorker w;
    w.rec.q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, 24);
    ASSERT_EQ(w.rec.q_ptr->register_writer(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET), 0);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, QueueWorker::run, &w), 0);

    /* thread_init took the queue over and idles until first woken. */
    ASSERT_TRUE(reaches(&w.rec, SFT_IDLE));
    T_message m{MSGT_DATA, 1, 0, nullptr};
    ASSERT_EQ(w.rec.q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC), 0);
    signal_thread_direct(&w.rec, STT_WORKREADY, 0);
    while (w.drained < 1)
        usleep(1000);
    EXPECT_EQ(w.fetched, 1);

    /* The worker found its queue empty and has not idled yet. */
    EXPECT_EQ(state_of(&w.rec), SFT_RUNNING);
    m.content = 2;
    ASSERT_EQ(w.rec.q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC), 0);
    signal_thread_direct(&w.rec, STT_WORKREADY, 0);
    EXPECT_EQ(thread_stt(&w.rec), STT_WORKREADY);
    w.hold.release();

    /* Were the wake lost, the worker would idle for good: end it after a
     * generous wait, and fail. */
    for (int i = 0; i < 10000 && w.fetched < 2; i++)
        usleep(1000);
    if (w.fetched < 2)
        signal_thread_direct(&w.rec, STT_TERMINATE, 1);
    pthread_join(th, nullptr);
    EXPECT_EQ(w.fetched, 2);
    EXPECT_EQ(w.seen_after_idle, STT_NOSIGNAL); /* woken by the kept wake, which it consumed */
    delete w.rec.q_ptr;
}

TEST(ThreadIdle, TerminateWhileRunningEndsTheLoop) {
    T_thread_info rec{};
    Gate go;
    std::atomic<int> cycles{0};
    struct Ctx {
        T_thread_info* rec;
        Gate* go;
        std::atomic<int>* cycles;
    } ctx{&rec, &go, &cycles};
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, nullptr,
                  [](void* arg) -> void* {
                      auto* c = static_cast<Ctx*>(arg);
                      c->go->wait(); /* busy until the terminate has been sent */
                      while (thread_stt(c->rec) != STT_TERMINATE) {
                          ++*c->cycles;
                          thread_idlewait(c->rec, 0, 0);
                      }
                      thread_idlewait(c->rec, 0, 0); /* returns at once as well */
                      return nullptr;
                  },
                  &ctx),
              0);
    EXPECT_EQ(signal_thread_direct(&rec, STT_TERMINATE, 1), 0);
    go.release();
    pthread_join(th, nullptr);
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(rec.stt, STT_TERMINATE);
}

TEST(ThreadDie, MarksTheRecordAndStopsOnlyWhenAsked) {
    const struct {
        bool with_record;
        int full_stop;
    } cases[] = {{true, 0}, {true, 1}, {false, 1}, {false, 0}};
    for (const auto& c : cases) {
        stop = 0;
        T_thread_info rec{};
        struct Ctx {
            T_thread_info* rec;
            int full_stop;
        } ctx{c.with_record ? &rec : nullptr, c.full_stop};
        pthread_t th;
        ASSERT_EQ(pthread_create(
                      &th, nullptr,
                      [](void* arg) -> void* {
                          auto* x = static_cast<Ctx*>(arg);
                          thread_die(x->rec, (void*)(intptr_t)42, x->full_stop);
                      },
                      &ctx),
                  0);
        void* result = nullptr;
        pthread_join(th, &result);
        EXPECT_EQ((intptr_t)result, 42);
        EXPECT_EQ(stop.load(), c.full_stop);
        EXPECT_EQ(rec.sft, c.with_record ? SFT_ERROR : SFT_NOSIGNAL);
    }
    stop = 0;
}

TEST(ThreadInitDeathTest, NeedsARecordWithAQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    T_thread_info rec{};
    EXPECT_EXIT(thread_init(&rec, "noqueue", 0), ::testing::ExitedWithCode(256 - 23),
                "Self abort initiated: Thread with empty queue cannot be initialized.");
    EXPECT_EXIT(thread_init(nullptr, "norecord", 0), ::testing::ExitedWithCode(256 - 23),
                "Self abort initiated: Thread_init called with NULL mti.");
}
