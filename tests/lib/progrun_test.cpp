/* progrun_test.cpp -- outside programs: argument vectors taken literally,
 * standard input from /dev/null, none of our descriptors, a clean signal
 * state when started from a thread that blocks signals, standard error
 * redirected, exit and wait statuses, and the time limit that kills the program's whole process
 * group. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "logfile.h"
#include "progrun.h"
#include "qrv.h"

namespace {

/* Output and exit status of argv started with its output into a pipe. */
std::pair<std::string, int> output_of(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return {"", -1};
    pid_t pid = quvlib_spawn_start(argv.data(), nullptr, p[1]);
    close(p[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    close(p[0]);
    return {out, quvlib_spawn_wait(pid, argv[0], 10)};
}

class Progrun : public LogFileTest {};

TEST_F(Progrun, ArgumentsStdinAndDescriptors) {
    auto [echo, st] = output_of({"/bin/echo", "a;b", "$(id)", "", "'q'"});
    EXPECT_EQ(echo, "a;b $(id)  'q'\n");
    EXPECT_EQ(st, 0);
    int leak = open("/dev/null", O_RDONLY); /* no CLOEXEC: still not the child's */
    auto [fds, st2] = output_of({"/bin/sh", "-c", "readlink /proc/$$/fd/0; ls /proc/$$/fd"});
    close(leak);
    EXPECT_EQ(fds, "/dev/null\n0\n1\n2\n");
    EXPECT_EQ(st2, 0);
}

TEST_F(Progrun, ExitStatuses) {
    const char* fail[] = {"/bin/sh", "-c", "exit 7", nullptr};
    EXPECT_EQ(quvlib_run(fail, 10), 7);
    const char* killed[] = {"/bin/sh", "-c", "kill -TERM $$", nullptr};
    EXPECT_EQ(quvlib_run(killed, 10), 128 + SIGTERM);
    const char* relative[] = {"sh", "-c", "true", nullptr};
    EXPECT_EQ(quvlib_run(relative, 10), QRV_EFAIL);
    const char* missing[] = {"/nonexistent/prog", nullptr};
    EXPECT_EQ(quvlib_run(missing, 10), QRV_EFAIL);
    EXPECT_EQ(with("Unable to start program /nonexistent/prog").size(), 1u);
}

/* Standard error into its own descriptor, and the wait status as waitpid
 * gives it, which keeps an exit with 137 apart from a SIGKILL. */
TEST_F(Progrun, StandardErrorAndWaitStatus) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const char* argv[] = {"/bin/sh", "-c", "echo out; echo err >&2; exit 137", nullptr};
    pid_t pid = quvlib_spawn_start(argv, nullptr, -1, p[1]);
    close(p[1]);
    char buf[32] = {};
    ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
    close(p[0]);
    EXPECT_STREQ(buf, "err\n");
    EXPECT_EQ(quvlib_spawn_wait_status(pid, argv[0], 10), 137 << 8);
    const char* killed[] = {"/bin/sh", "-c", "kill -KILL $$", nullptr};
    pid = quvlib_spawn_start(killed, nullptr, -1);
    EXPECT_EQ(quvlib_spawn_wait_status(pid, killed[0], 10), SIGKILL);
}

/* The daemon's threads block its signals and it ignores SIGPIPE. */
TEST_F(Progrun, ChildStartsWithACleanSignalState) {
    std::string status;
    std::thread t([&] {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH})
            sigaddset(&s, sig);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
        status = output_of({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}).first;
    });
    struct sigaction old, ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    t.join();
    sigaction(SIGPIPE, &old, nullptr);
    /* The two signals above 31 are the C library's own. */
    unsigned long long blk = ~0ull, ign = ~0ull;
    ASSERT_EQ(sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blk, &ign), 2) << status;
    EXPECT_EQ(blk, 0u);
    EXPECT_EQ(ign & 0x7fffffffu, 0u); /* signals 1..31 */
}

TEST_F(Progrun, TimeLimitKillsTheProcessGroup) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const char* argv[] = {"/bin/sh", "-c", "sleep 30 >/dev/null & echo $!; wait", nullptr};
    pid_t pid = quvlib_spawn_start(argv, nullptr, p[1]);
    close(p[1]);
    char buf[32] = {};
    ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
    close(p[0]);
    EXPECT_EQ(quvlib_spawn_wait(pid, argv[0], 1), 128 + SIGKILL);
    EXPECT_EQ(with("Program /bin/sh did not end within 1 s, killed.").size(), 1u);
    pid_t grandchild = atoi(buf);
    ASSERT_GT(grandchild, 0);
    /* Killed: gone, or a zombie where no init reaps it. */
    auto alive = [&] {
        std::string st = read_file("/proc/" + std::to_string(grandchild) + "/stat");
        size_t at = st.rfind(") ");
        return at != std::string::npos && st[at + 2] != 'Z';
    };
    for (int i = 0; i < 50 && alive(); i++)
        usleep(20000);
    EXPECT_FALSE(alive());
}

} // namespace
