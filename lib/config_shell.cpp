/* config_shell.cpp -- running a shell configuration file through bash. The
 * daemon starts as root and these files are run before it switches user, so a
 * file that others could have written is refused, as sshd's StrictModes does.
 * A file that bash did not run to its end is reported with the reason, never
 * taken as read: what it assigned is printed only after it ran whole. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <bsd/string.h>

#include "config_priv.h"
#include "mem.h"
#include "qrv.h"
#include "progrun.h"

#define ENV_PATH "/usr/bin/env"
#define BASH_PATH "/bin/bash"
/* Far more than an environment can hold: env cannot print more. */
#define SHELL_OUT_MAX (16 << 20)

/* $1 is the file: it never becomes part of the script text. A name without a
 * slash is taken from the working directory, not searched in PATH. The file
 * is parsed whole first (bash -n), so a syntax error runs none of it rather
 * than the part before the error. What the file itself prints goes to
 * standard error, not into the records. env prints the assignments as
 * NUL-separated records, so that no value, whatever it holds, can pass for a
 * second assignment. A last record that begins with \1 tells the outcome:
 * empty when the file ran to its end and env printed everything, else bash's
 * message. No such record: the file ended the shell itself (exit, set -e). */
static const char cfg_script[] =
    "case $1 in */*) ;; *) set -- \"./$1\" ;; esac\n"
    "e=$(" BASH_PATH " -n -- \"$1\" 2>&1) || { builtin printf '\\1%s\\0' \"$e\"; exit 0; }\n"
    "unset e; set -a; . -- \"$1\" >&2\n"
    "{ e=$(" ENV_PATH " -0 2>&1 >&3); } 3>&1 || { builtin printf '\\1%s\\0' \"$e\"; exit 0; }\n"
    "builtin printf '\\1\\0'\n";

/* 0 when the file may be run as this user: owned by root or by the running
 * user and writable by nobody else; QRV_EFAIL with the reason otherwise. */
static int cfg_file_trusted(const char* fpath, char* cause, size_t size) {
    int fd = open(fpath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    int rc = fd >= 0 ? fstat(fd, &st) : -1;
    if (fd >= 0)
        close(fd);
    if (rc != 0) {
        snprintf(cause, size, "cannot be examined (%s)", strerror(errno));
        return QRV_EFAIL;
    }
    uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me) {
        snprintf(cause, size, "owned by uid %u, neither root nor uid %u", (unsigned)st.st_uid,
                 (unsigned)me);
        return QRV_EFAIL;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        snprintf(cause, size, "writable by group or others (mode %04o)",
                 (unsigned)(st.st_mode & 07777));
        return QRV_EFAIL;
    }
    return 0;
}

char* cfg_read_all(int fd, size_t limit, size_t* len) {
    size_t cap = 4096, n = 0;
    char* buf = quvlib_alloc(cap + 1, nullptr);
    while (n <= limit) {
        if (n == cap) {
            buf = (char*)quvlib_realloc(buf, cap + 1, 2 * cap + 1, nullptr, 0);
            cap *= 2;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    buf[n] = '\0';
    *len = n;
    return buf;
}

/* The outcome record: the first line of bash's message, as the cause. It may
 * quote the file, so control bytes become '?'. */
static void copy_cause(const char* msg, char* cause, size_t size) {
    size_t n = strcspn(msg, "\n");
    snprintf(cause, size, "%.*s", (int)n, msg);
    for (char* p = cause; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            *p = '?';
}

int cfg_shell_run(const char* fpath, char** out, size_t* outlen, char* cause, size_t causesize) {
    if (cfg_file_trusted(fpath, cause, causesize) != 0)
        return QRV_EFAIL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        snprintf(cause, causesize, "no pipe to the shell (%s)", strerror(errno));
        return QRV_EFAIL;
    }
    const char* argv[] = {ENV_PATH,        "-i",  BASH_PATH, "-c", cfg_script,
                          "tavikw-config", fpath, nullptr};
    const char* envp[] = {nullptr};
    pid_t pid = quvlib_spawn_start(argv, envp, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        snprintf(cause, causesize, "the shell cannot be started");
        return QRV_EFAIL;
    }
    size_t len;
    char* buf = cfg_read_all(fds[0], SHELL_OUT_MAX, &len);
    close(fds[0]); /* a child still writing gets SIGPIPE */
    int status = quvlib_spawn_wait(pid, ENV_PATH, 0);
    if (len > SHELL_OUT_MAX) {
        quvlib_free(buf, nullptr);
        snprintf(cause, causesize, "it printed more than %d bytes", SHELL_OUT_MAX);
        return QRV_EFAIL;
    }

    /* The outcome is the last record; the assignments come before it. */
    size_t last = len > 0 ? len - 1 : 0;
    while (last > 0 && buf[last - 1] != '\0')
        last--;
    if (len == 0 || buf[len - 1] != '\0' || buf[last] != '\1') {
        if (status > 128)
            snprintf(cause, causesize, "the shell was killed by signal %d", status - 128);
        else
            snprintf(cause, causesize, "the shell ended before the file's end (status %d)",
                     status);
        quvlib_free(buf, nullptr);
        return QRV_EFAIL;
    }
    if (buf[last + 1] != '\0') {
        copy_cause(buf + last + 1, cause, causesize);
        quvlib_free(buf, nullptr);
        return QRV_EFAIL;
    }
    buf[last] = '\0';
    *out = buf;
    *outlen = last;
    return 0;
}
