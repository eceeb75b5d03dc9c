/* progrun.cpp -- starting outside programs and waiting for them with a limit. */
#include "progrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"
#include "qrv.h"

// Starts a child with posix_spawn in a process group of its own and turns its end into a return
// code. quvlib_run joins the two halves: quvlib_spawn_start gives the pid, which is also the group
// id, and quvlib_spawn_wait passes it to quvlib_spawn_wait_status, which polls a process
// descriptor against a monotonic clock, kills the group when time is up and reaps the child. Wait
// for a started pid once: after reaping, the system may give the number to another process.
extern char** environ;

#define ESC(buf, text) log_text(buf, sizeof buf, text)

pid_t quvlib_spawn_start(const char* const argv[], const char* const envp[], int out_fd,
                         int err_fd) {
    char esc[256];
    if (!argv || !argv[0] || argv[0][0] != '/') {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Refusing to start program %s: no absolute path.",
                          ESC(esc, argv && argv[0] ? argv[0] : "(none)"));
        return QRV_EFAIL;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    // The child performs these actions in the order they are added, so both dup2 steps must stay
    // before the closefrom, which closes the original out_fd and err_fd.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
    /* Database connections, sockets and log files are not the program's. */
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    /* Ignored dispositions (SIGPIPE) survive exec; handled ones do not. */
    posix_spawnattr_setsigdefault(&at, &all);
    // 0 makes the child's pid its group id, which the kill(-pid) calls below rely on.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    // posix_spawn returns the error number itself, hence strerror(rc) below and not errno.
    int rc = posix_spawn(&pid, argv[0], &fa, &at, const_cast<char* const*>(argv),
                         envp ? const_cast<char* const*>(envp) : environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to start program %s: %s.", ESC(esc, argv[0]), strerror(rc));
        return QRV_EFAIL;
    }
    return pid;
}

// exit(3) gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137, also after a timeout.
static int status_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : QRV_EFAIL;
}

/* The wait status, or QRV_EFAIL. */
static int reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return QRV_EFAIL;
    return status;
}

int quvlib_spawn_wait(pid_t pid, const char* name, int time_limit) {
    int status = quvlib_spawn_wait_status(pid, name, time_limit);
    // Wait statuses are not negative, so a negative value can only be an error code and passes
    // through undecoded.
    return status < 0 ? status : status_code(status);
}

int quvlib_spawn_wait_status(pid_t pid, const char* name, int time_limit) {
    if (pid <= 0)
        return QRV_EFAIL;
    if (time_limit <= 0)
        return reap(pid);
    /* The descriptor becomes readable when the child ends; no SIGCHLD needed. */
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    // Without the descriptor the limit cannot be kept, so the group is killed and the child
    // reaped, leaving no zombie.
    if (pfd < 0) {
        kill(-pid, SIGKILL);
        reap(pid);
        return QRV_EFAIL;
    }
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long left_ms = time_limit * 1000L;
    int ended = 0;
    while (left_ms > 0) {
        struct pollfd p = {pfd, POLLIN, 0};
        int r = poll(&p, 1, (int)left_ms);
        if (r > 0) {
            ended = 1;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Counted from the start each time, so signals do not lengthen the wait. Limit 5, start
        // 10.9 s, now 12.1 s: 5000 - 2000 + 800 = 3800 ms left.
        left_ms = time_limit * 1000L - (now.tv_sec - start.tv_sec) * 1000L -
                  (now.tv_nsec - start.tv_nsec) / 1000000L;
    }
    close(pfd);
    if (!ended) {
        char esc[256];
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Program %s did not end within %d s, killed.",
                          ESC(esc, name ? name : "?"), time_limit);
        // The child is not reaped yet, so its pid cannot have been reused and the signal reaches
        // the right group.
        kill(-pid, SIGKILL);
    }
    return reap(pid);
}

int quvlib_run(const char* const argv[], int time_limit) {
    pid_t pid = quvlib_spawn_start(argv, nullptr, -1);
    if (pid < 0)
        return QRV_EFAIL;
    return quvlib_spawn_wait(pid, argv[0], time_limit);
}
