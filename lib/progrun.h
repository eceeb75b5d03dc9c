/* progrun.h -- the one way the daemon starts an outside program: an argument
 * vector and no shell, standard input from /dev/null, a clean signal state,
 * none of the daemon's descriptors, and a time limit. */
#pragma once

#include <sys/types.h>

/* Starts argv[0] (an absolute path; argv ends with NULL) in a process group
 * of its own, with the default signal dispositions and an empty signal mask
 * (the daemon's threads block signals, and a mask is inherited across exec).
 * out_fd becomes its standard output, or /dev/null when negative; err_fd its
 * standard error, which stays the daemon's when negative. envp NULL keeps
 * the daemon's environment. The process id, or QRV_EFAIL (logged) when it
 * cannot be started. */
pid_t quvlib_spawn_start(const char* const argv[], const char* const envp[], int out_fd,
                         int err_fd = -1);

/* Waits for a started program; after time_limit seconds (0: no limit) its
 * whole process group is killed. The exit status 0..255, 128 + the signal
 * that ended it, or QRV_EFAIL when it cannot be waited for. */
int quvlib_spawn_wait(pid_t pid, const char* name, int time_limit);
/* The same wait, giving the wait status itself (as waitpid reports it). */
int quvlib_spawn_wait_status(pid_t pid, const char* name, int time_limit);

/* Starts argv with its output discarded and waits for it, as above. */
int quvlib_run(const char* const argv[], int time_limit);
