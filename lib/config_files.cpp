/* config_files.cpp -- finding the configuration files and reading them. The
 * shell files are run by bash in an empty environment; what they assign is
 * printed by env as NUL-separated records, so that no value, whatever it
 * holds, can pass for a second assignment. */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <bsd/string.h>

#include "config_priv.h"
#include "log.h"
#include "mem.h"
#include "qrv.h"

const char* const configuration_files[QOF_LVL_MAX] = {
    "base_defs",  /* QOF_LVL_DEFS */
    "tavikw.ini", /* QOF_LVL_CONFIG */
    "user.ini",   /* QOF_LVL_USER */
};

char g_quvpath[QUV_PATH_LEN];

#define ENV_PATH "/usr/bin/env"
#define BASH_PATH "/bin/bash"
/* $1 is the file: it never becomes part of the script text. A name without a
 * slash is taken from the working directory, not searched in PATH. What the
 * file itself prints goes to standard error, not into the records. */
static const char cfg_script[] =
    "set -a; case $1 in */*) . -- \"$1\" ;; *) . -- \"./$1\" ;; esac >&2; exec " ENV_PATH " -0";

/* 1 when path names something other than a directory that can be opened for reading. */
static int readable_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return ok;
}

/* Runs the file through bash; *out receives everything it printed (owned, NUL
 * terminated beyond *outlen). 0 or QRV_EFAIL when the shell cannot be run. */
static int run_cfg_script(const char* fpath, char** out, size_t* outlen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return QRV_EFAIL;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    const char* argv[] = {"env",           "-i",  BASH_PATH, "-c", cfg_script,
                          "tavikw-config", fpath, nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, ENV_PATH, &fa, nullptr, const_cast<char* const*>(argv), envp);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return QRV_EFAIL;
    }
    size_t cap = 4096, len = 0;
    char* buf = quvlib_alloc(cap + 1, nullptr);
    for (;;) {
        if (len == cap) {
            buf = (char*)quvlib_realloc(buf, cap + 1, 2 * cap + 1, nullptr, 0);
            cap *= 2;
        }
        ssize_t n = read(fds[0], buf + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    close(fds[0]);
    int status = 0; /* stays 0 when the child cannot be reaped (SIGCHLD ignored) */
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    /* env answers 126/127 when it could not run bash. */
    if (len == 0 && WIFEXITED(status) && WEXITSTATUS(status) >= 126) {
        quvlib_free(buf, nullptr);
        return QRV_EFAIL;
    }
    buf[len] = '\0';
    *out = buf;
    *outlen = len;
    return 0;
}

/* The line as it may be shown: the whole line, or only its key when the value
 * is secret or spans several lines. */
static const char* shown_line(const char* line, char* buf, size_t size) {
    size_t keylen = strcspn(line, "=");
    int hide = cfg_key_is_secret(line, keylen);
    for (const char* p = line; *p && !hide; p++)
        hide = *p == '\n' || *p == '\r';
    if (!hide)
        return line;
    snprintf(buf, size, "%.*s=...", (int)(keylen < 64 ? keylen : 64), line);
    return buf;
}

/* Applies one printed assignment; bad ones are reported and skipped. */
static void apply_cfg_record(char* rec, int level, int verbose) {
    while (isspace((unsigned char)*rec))
        rec++;
    if (!*rec || *rec == '#')
        return;
    /* A value spanning several lines is no configuration value. */
    int rc = strpbrk(rec, "\n\r") ? QRV_EPARSE
                                  : process_cfg_keyval_string((T_quvex_option_levels)level, rec);
    if (rc >= 0)
        return;
    char buf[80];
    const char* shown = shown_line(rec, buf, sizeof(buf));
    if (rc == QRV_ENOTEXIST) {
        if (verbose)
            quvlib_debug_area(0, QDA_SRVCONFIG, QDL_INFO | QDL_NOTHROTTLE,
                              "Skipped configuration line: '%s'.\n", shown);
    } else if (level == QOF_LVL_DEFS) {
        fprintf(stderr, "Error processing configuration line: '%s'.\n",
                shown); /* log may be closed */
    } else if (verbose) {
        quvlib_debug_area(0, QDA_SRVCONFIG, QDL_ERR | QDL_NOTHROTTLE,
                          "Error processing configuration line: '%s'.\n", shown);
    }
}

int read_cfg_file(const char* fpath, int level, int verbose) {
    if (!fpath || level < CFG_LEVEL_DEBUG || level >= QOF_LVL_MAX)
        return QRV_EINVAL;
    if (!readable_file(fpath))
        return QRV_ENOTEXIST;
    if (level == CFG_LEVEL_DEBUG)
        return quvlib_read_cfg(fpath, 1);
    char* out;
    size_t len;
    if (run_cfg_script(fpath, &out, &len) < 0)
        return QRV_EFAIL;
    for (size_t at = 0; at < len; at += strlen(out + at) + 1)
        apply_cfg_record(out + at, level, verbose);
    quvlib_free(out, nullptr);
    return 0;
}

/* The name of the debug configuration, from QDLCFG, read once and kept. */
static const char* debug_cfg_name() {
    static T_quvexopt_str name;
    static int known = 0;
    if (!known && get_config_string(QOPT_LEGACY_QD_OPTION, QD_QDLCFG, name, 0) == 0)
        known = 1;
    return known ? name : nullptr;
}

/* Reads the target of a /proc link of this process; "" when it cannot. */
static void proc_link(const char* what, char* dir, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/%s", (int)getpid(), what);
    ssize_t n = readlink(link, dir, size - 1);
    dir[n > 0 ? n : 0] = '\0';
}

int read_cfg_file_wrapper(int level, const char* direct_path, char* respath, int verbose) {
    if (level < CFG_LEVEL_DEBUG || level >= QOF_LVL_MAX)
        return QRV_EINVAL;
    if (direct_path) {
        if (!readable_file(direct_path)) {
            if (verbose)
                quvlib_debug_area(0, QDA_APPSYS, QDL_NOTE | QDL_NOTHROTTLE,
                                  "Unable to read CFG file %s.", direct_path);
            return QRV_ENOTEXIST;
        }
        if (respath)
            strlcpy(respath, direct_path, QUV_PATH_LEN);
        return read_cfg_file(direct_path, level, verbose);
    }
    const char* name = level == CFG_LEVEL_DEBUG ? debug_cfg_name() : configuration_files[level];
    if (!name)
        return QRV_EEMPTY;

    /* Candidates in order: TAVIKPATH, the working directory, the executable's directory. */
    char dirs[3][QUV_PATH_LEN];
    const char* env = getenv("TAVIKPATH");
    strlcpy(dirs[0], env ? env : "", sizeof(dirs[0]));
    proc_link("cwd", dirs[1], sizeof(dirs[1]));
    size_t n = strlen(dirs[1]);
    if (n > 0 && dirs[1][n - 1] == '/')
        dirs[1][n - 1] = '\0';
    proc_link("exe", dirs[2], sizeof(dirs[2]));
    char* slash = strrchr(dirs[2], '/');
    *(slash ? slash : dirs[2]) = '\0';

    for (const char* dir : dirs) {
        if (!*dir)
            continue;
        char path[QUV_PATH_LEN];
        if ((size_t)snprintf(path, sizeof(path), "%s/%s", dir, name) >= sizeof(path))
            continue;
        if (!readable_file(path)) {
            if (level != QOF_LVL_DEFS && verbose)
                quvlib_debug_area(0, QDA_APPSYS, QDL_DEBUG | QDL_NOTHROTTLE,
                                  "File %s not found at location %s.", name, dir);
            continue;
        }
        if (level == QOF_LVL_DEFS && !g_quvpath[0])
            strlcpy(g_quvpath, dir, sizeof(g_quvpath));
        if (respath)
            strlcpy(respath, path, QUV_PATH_LEN);
        return read_cfg_file(path, level, verbose);
    }
    return QRV_ENOTEXIST;
}
