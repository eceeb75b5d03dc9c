/* signals_test.cpp -- the daemon's signal handlers: a handled signal lets the
 * main thread's blocking reads go on but still cuts its pause short, and
 * threads started through thread_start leave the signals to the main thread. */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>

#include "lifecycle.h"

/* Waits until the thread sits in one of the system calls (at most 10 s). */
static bool in_syscall(pid_t tid, std::initializer_list<long> calls) {
    std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 10000; i++) {
        long nr = -1;
        std::ifstream(file) >> nr;
        for (long c : calls)
            if (nr == c)
                return true;
        usleep(1000);
    }
    return false;
}

/* Waits until the signal sent to the thread is no longer pending on it: its
 * handler has been entered (at most 10 s). */
static bool taken(pid_t tid, int sig) {
    std::string file = "/proc/self/task/" + std::to_string(tid) + "/status";
    for (int i = 0; i < 10000; i++) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigPnd:", 0) == 0 &&
                !((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1))
                return true;
        usleep(1000);
    }
    return false;
}

/* Only ever read by the thread whose handler sets the flag. */
static bool wait_flag(volatile sig_atomic_t& flag) {
    for (int i = 0; i < 10000 && !flag; i++)
        usleep(1000);
    return flag != 0;
}

class Signals : public ::testing::Test {
  protected:
    int fds[2] = {-1, -1};
    static void SetUpTestSuite() {
        install_signal_handlers();
    }
    void SetUp() override {
        reload = 0;
        ASSERT_EQ(pipe(fds), 0);
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
};

/* A signal arrives while the main thread blocks: a read goes on to its data,
 * the loop's pause ends early. */
TEST_F(Signals, MainThreadReadsGoOnPausesEndEarly) {
    struct Case {
        const char* call;
        std::initializer_list<long> syscalls;
        std::function<long(int fd)> run;
        long result;
        int err;
    } cases[] = {
        {"read",
         {SYS_read},
         [](int fd) {
             char c;
             return (long)read(fd, &c, 1);
         },
         1,
         0},
        {"nanosleep",
         {SYS_nanosleep, SYS_clock_nanosleep},
         [](int) {
             struct timespec pause = {5, 0};
             return (long)nanosleep(&pause, nullptr);
         },
         -1,
         EINTR},
    };
    for (const Case& c : cases) {
        reload = 0;
        pid_t me = (pid_t)syscall(SYS_gettid);
        pthread_t self = pthread_self();
        std::thread other([&] {
            if (!in_syscall(me, c.syscalls))
                return;
            pthread_kill(self, SIGUSR1);
            taken(me, SIGUSR1);
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        });
        errno = 0;
        long got = c.run(fds[0]);
        int err = errno;
        other.join();
        EXPECT_EQ(reload, 1) << c.call;
        EXPECT_EQ(got, c.result) << c.call;
        EXPECT_EQ(err, c.err) << c.call;
        if (got != 1) {
            char drain;
            ASSERT_EQ(read(fds[0], &drain, 1), 1);
        }
    }
}

/* What the started thread saw; one at a time. */
static struct {
    int readfd = -1;
    std::atomic<pid_t> tid{0};
    sigset_t mask;
    int poll_result = 0, poll_errno = 0;
} started;

static void* started_entry(void*) {
    auto* s = &started;
    pthread_sigmask(SIG_SETMASK, nullptr, &s->mask);
    s->tid = (pid_t)syscall(SYS_gettid);
    struct pollfd p = {s->readfd, POLLIN, 0};
    s->poll_result = ppoll(&p, 1, nullptr, nullptr);
    s->poll_errno = errno;
    return nullptr;
}

/* A signal sent to the process while a started thread waits reaches the main
 * thread's handler; the thread's wait is not cut short. */
TEST_F(Signals, StartedThreadsLeaveSignalsToTheMainThread) {
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    T_thread_info ti = {};
    auto& s = started;
    s.tid = 0;
    s.readfd = fds[0];
    ASSERT_EQ(thread_start(&ti, started_entry, "stat_cruncher"), QRV_OK);
    char name[16] = "";
    pthread_getname_np(ti.thread, name, sizeof name);
    EXPECT_STREQ(name, "stat_cruncher");
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH})
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "creator's mask kept";

    while (s.tid == 0)
        usleep(1000);
    ASSERT_TRUE(in_syscall(s.tid, {SYS_ppoll}));
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(wait_flag(reload));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(pthread_join(ti.thread, nullptr), 0);

    EXPECT_EQ(s.poll_result, 1) << "errno " << s.poll_errno;
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH})
        EXPECT_EQ(sigismember(&s.mask, sig), 1) << sig;
    for (int sig : {SIGPIPE, SIGINT, SIGSEGV})
        EXPECT_EQ(sigismember(&s.mask, sig), 0) << sig;
}
