/* config_write.cpp -- writing the user's option values back to user.ini. The
 * file is read back as plain KEY=value lines at the next start; the values
 * written are the options' own numbers and booleans, never text that arrived
 * from outside. The new file replaces the old one in one rename, or,
 * where the home directory is not the daemon's to write, is rewritten in place. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config_priv.h"
#include "log.h"
#include "newfile.h"
#include "qrv.h"
#include "values.h"

/* One line per user-settable option with a user value, in option order. Every
 * option is a number or a boolean and its user value has that type (it is
 * converted on entry), so a value renders as digits, "nonempty" or "". */
static std::string user_lines() {
    std::string text;
    for (int i = QOPT_LEGACY_QD_OPTION + 1; i < QOPT_MAX; i++) {
        const T_quvex_option* o = &quvex_options[i];
        if (!(o->level_flags & QOF_USER) || o->val_user.type == TVT_NONE)
            continue;
        char buf[QUVEXOPT_STR_LEN];
        const char* v =
            var_value_getstring(o->val_user, 1, 0, buf, sizeof(buf), nullptr, 0, STAR_NONE);
        text += o->txtkey;
        text += '=';
        text += v ? v : "";
        text += '\n';
    }
    return text;
}

/* Replaces the file by a new one in one rename; -1 with errno when the
 * directory does not allow it, or the write failed. */
static int write_by_rename(const char* fpath, const std::string& text) {
    std::string tmp = std::string(fpath) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC); /* mode 0600: settings are not for others */
    if (fd < 0)
        return -1;
    int ok = quvlib_write_all(fd, text.data(), text.size()) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), fpath) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

/* Rewrites the file where it is, for a home directory the daemon may not
 * write in. The new text goes over the old before the rest is cut, so that an
 * interrupted write leaves old lines rather than none. */
static int write_in_place(const char* fpath, const std::string& text) {
    int fd = open(fpath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int ok = quvlib_write_all(fd, text.data(), text.size()) == 0 &&
             ftruncate(fd, (off_t)text.size()) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

int write_cfg_file(const char* fpath, int level) {
    if (!fpath)
        return QRV_ENOTREADY;
    if (level != QOF_LVL_USER)
        return QRV_EINAPPR;
    std::lock_guard<std::mutex> guard(option_lock);
    std::string text = user_lines();
    if (write_by_rename(fpath, text) == 0)
        return 0;
    if (errno != EACCES && errno != EPERM)
        return QRV_EFAIL;
    static bool told = false; /* under option_lock */
    if (!told) {
        told = true;
        quvlib_debug_area(0, QDA_SRVCONFIG, QDL_NOTE | QDL_NOTHROTTLE,
                          "Directory of %s not writable: the file is rewritten in place.", fpath);
    }
    return write_in_place(fpath, text) == 0 ? 0 : QRV_EFAIL;
}

int write_user_config() {
    if (!g_quvpath[0])
        return QRV_EFAIL; /* no home directory yet */
    char path[QUV_PATH_LEN];
    if ((size_t)snprintf(path, sizeof(path), "%s/%s", g_quvpath,
                         configuration_files[QOF_LVL_USER]) >= sizeof(path))
        return QRV_EFAIL;
    return write_cfg_file(path, QOF_LVL_USER);
}
