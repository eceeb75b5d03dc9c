/* config_files.cpp -- finding the configuration files and reading them: the
 * shell files through bash (config_shell.cpp), user.ini as plain KEY=value
 * lines, the debug configuration by the log's own reader. */
#include <fcntl.h>
#include <sys/stat.h>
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

/* 1 when path names something other than a directory that can be opened for
 * reading. Non-blocking: a FIFO in a file's place must not stall start-up. */
static int readable_file(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return ok;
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

/* Applies one assignment: a record printed by env (its value exactly as bash
 * left it) or a line of a plain file. Bad ones are reported and skipped. */
static void apply_cfg_line(char* rec, int level, int verbose, int from_shell) {
    while (isspace((unsigned char)*rec))
        rec++;
    if (!*rec || *rec == '#')
        return;
    /* A value spanning several lines is no configuration value; a plain
     * line ends at its newline (a CR before it is trimmed by the parser). */
    T_quvex_option_levels lvl = (T_quvex_option_levels)level;
    int rc = !from_shell            ? process_cfg_keyval_string(lvl, rec)
             : strpbrk(rec, "\n\r") ? QRV_EPARSE
                                    : process_cfg_env_record(lvl, rec);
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

/* A file refused or not read whole is always reported, whatever verbose says:
 * nothing of it was applied. The basic definitions come before the log. */
static int report_unread(const char* fpath, int level, const char* cause) {
    if (level == QOF_LVL_DEFS)
        fprintf(stderr, "Configuration file '%s' NOT read: %s.\n", fpath, cause);
    quvlib_debug_area(0, QDA_SRVCONFIG, QDL_ERR | QDL_NOTHROTTLE,
                      "Configuration file '%s' NOT read: %s.", fpath, cause);
    return QRV_EFAIL;
}

/* user.ini is far smaller; a bigger file is no user.ini. */
#define PLAIN_CFG_MAX 65536

/* Reads a file of KEY=value lines without running it. user.ini is written by
 * the daemon's own account but read at start-up as root: it is never run, and
 * a link in its place is not followed (its target's lines would reach the log). */
static int read_plain_cfg(const char* fpath, int level, int verbose) {
    int fd = open(fpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? report_unread(fpath, level, "it is a symbolic link")
                              : QRV_ENOTEXIST;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return report_unread(fpath, level, "it is no regular file");
    }
    size_t len;
    char* text = cfg_read_all(fd, PLAIN_CFG_MAX, &len);
    close(fd);
    if (len > PLAIN_CFG_MAX) {
        quvlib_free(text, nullptr);
        return report_unread(fpath, level, "it is larger than 65536 bytes");
    }
    for (char *line = text, *next; line; line = next) {
        next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        apply_cfg_line(line, level, verbose, 0);
    }
    quvlib_free(text, nullptr);
    return 0;
}

int read_cfg_file(const char* fpath, int level, int verbose) {
    if (!fpath || level < CFG_LEVEL_DEBUG || level >= QOF_LVL_MAX)
        return QRV_EINVAL;
    if (!readable_file(fpath))
        return QRV_ENOTEXIST;
    if (level == CFG_LEVEL_DEBUG)
        return quvlib_read_cfg(fpath, 1);
    if (level == QOF_LVL_USER)
        return read_plain_cfg(fpath, level, verbose);
    char* out;
    size_t len;
    char cause[256];
    if (cfg_shell_run(fpath, &out, &len, cause, sizeof(cause)) < 0)
        return report_unread(fpath, level, cause);
    for (size_t at = 0; at < len; at += strlen(out + at) + 1)
        apply_cfg_line(out + at, level, verbose, 1);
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
