/* startflags_test.cpp -- the start sequence: a waiter for flag N goes on only
 * once flags 0..N are all set, and raising every flag frees every waiter.
 * Waiters check once a second, so each case takes a few seconds. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "startflags.h"
#include "taviklib.h"

namespace {

void clear_flags() {
    pthread_mutex_lock(&initflags_lock);
    init_flags = 0;
    pthread_mutex_unlock(&initflags_lock);
}

int flags_now() {
    pthread_mutex_lock(&initflags_lock);
    int f = init_flags;
    pthread_mutex_unlock(&initflags_lock);
    return f;
}

struct Waiter {
    int sequence;
    pthread_t th;
    std::atomic<bool> done{false};
    int result = -99;
    int flags_at_return = 0;

    static void* run(void* arg) {
        auto* w = static_cast<Waiter*>(arg);
        w->result = initcounter_check("test waiter", w->sequence, 1);
        w->flags_at_return = flags_now();
        w->done = true;
        return nullptr;
    }
    void start() {
        ASSERT_EQ(pthread_create(&th, nullptr, run, this), 0);
    }
    void join() {
        pthread_join(th, nullptr);
    }
};

} // namespace

TEST(StartFlags, WaiterForTwoNeedsZeroOneAndTwo) {
    clear_flags();
    Waiter w;
    w.sequence = INIT_TUNNELS;
    w.start();
    initcounter_add(INIT_INIT);
    initcounter_add(INIT_TUNNELS);
    sleep(2); /* at least one check saw 0 and 2 without 1 */
    EXPECT_FALSE(w.done);
    initcounter_add(INIT_DBREAD);
    w.join();
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.flags_at_return, 7);
}

TEST(StartFlags, SettingAllAtShutdownFreesEveryWaiter) {
    clear_flags();
    std::vector<Waiter> waiters(6);
    for (size_t i = 0; i < waiters.size(); i++) {
        waiters[i].sequence = (int)(i % 3);
        waiters[i].start();
    }
    sleep(1);
    for (int flag : {INIT_INIT, INIT_DBREAD, INIT_TUNNELS})
        initcounter_add(flag);
    for (Waiter& w : waiters) {
        w.join();
        EXPECT_EQ(w.result, 0) << w.sequence;
    }
}

TEST(StartFlags, ReachedSequenceReturnsAtOnce) {
    clear_flags();
    initcounter_add(INIT_INIT);
    initcounter_add(INIT_INIT); /* raising again changes nothing */
    EXPECT_EQ(flags_now(), 1);
    EXPECT_EQ(initcounter_check("test", INIT_INIT, 1), 0);
    EXPECT_EQ(initcounter_check("test", INIT_INIT, 0), 0);
    EXPECT_EQ(initcounter_check("test", INIT_DBREAD, 0), QRV_ENOTREADY);
}

TEST(StartFlags, FlagsOutsideTheSequenceAreRefused) {
    clear_flags();
    for (int flag : {-1, 3, 31, 32}) {
        initcounter_add(flag);
        EXPECT_EQ(initcounter_check("test", flag, 1), QRV_EINVAL) << flag;
    }
    EXPECT_EQ(flags_now(), 0);
}
