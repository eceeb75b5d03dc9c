/* datafiles.cpp -- paths of a device's server-side files, their directories
 * and their removal.
 * Only the id string of a device names a path, so no caller's text can make
 * one leave the data directories. */
#include "datafiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "ids.h"
#include "taviklib.h"

/* File name of each kind, by T_datafiletype. */
static const T_qd_varnames datafile_names[] = {
    QD_SFN_DATA,    /* DATAF_DATA */
    QD_FN_DEFAULTS, /* DATAF_DEFAULTS */
    QD_FN_BACKUP,   /* DATAF_BACKUP */
    QD_FN_CFGMERGE, /* DATAF_CFGEXPORT */
};

/* The number of a device's id string: exactly four letters naming 1..65534; else 0. */
static int datafile_devid(const char* devidstr) {
    if (devidstr == nullptr || strnlen(devidstr, 5) != 4)
        return 0;
    int valid = 0;
    int number = didstr_tonum(devidstr, &valid);
    return valid && number >= 1 && number <= DEVID_MAX ? number : 0;
}

/* Base directory of the data files. */
static const char* data_base(int persistent) {
    return get_config_conststring(QOPT_LEGACY_QD_OPTION, persistent ? QD_SRVDIR : QD_CLIDATADIR);
}

static char* format_path(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static char* format_path(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0)
        return nullptr;
    char* path = quvlib_alloc(len + 1, nullptr);
    va_start(ap, fmt);
    vsnprintf(path, len + 1, fmt, ap);
    va_end(ap);
    return path;
}

char* datafilename(const char* devidstr, int persistent, T_datafiletype dftype) {
    int devid = datafile_devid(devidstr);
    if (devid == 0) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Invalid device id string refused as data file name.");
        return nullptr;
    }
    if (dftype == DATAF_CFG) {
        const char* dir = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_CCFGDIR);
        /* An unset directory would put the file at the root of the file system. */
        if (dir[0] == '\0')
            return nullptr;
        return format_path("%s/%s.cfg", dir, devidstr);
    }
    T_qd_varnames name_var = QD_SFN_DATA;
    if (dftype >= DATAF_DATA && dftype < DATAF_CFG)
        name_var = datafile_names[dftype];
    const char* base = data_base(persistent);
    const char* fname = get_config_conststring(QOPT_LEGACY_QD_OPTION, name_var);
    if (base[0] == '\0' || fname[0] == '\0')
        return nullptr;
    return format_path("%s/%c/%c/%c/%c/%s", base, devidstr[0], devidstr[1], devidstr[2],
                       devidstr[3], fname);
}

char* datafile_for_write(const char* devidstr, int persistent, T_datafiletype dftype) {
    char* path = datafilename(devidstr, persistent, dftype);
    if (path == nullptr || dftype == DATAF_CFG)
        return path;
    /* path is base/A/B/C/D/file: the levels end at the slashes after the letters. */
    size_t base = strlen(data_base(persistent));
    for (size_t end = base + 2; end <= base + 8; end += 2) {
        path[end] = '\0';
        int failed = mkdir(path, 0700) != 0 && errno != EEXIST;
        int err = errno;
        if (failed)
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                              "Unable to create data directory %s, error was %s.", path,
                              strerror(err));
        path[end] = '/';
        if (failed) {
            quvlib_free(path, nullptr);
            return nullptr;
        }
    }
    return path;
}

int remove_dataf(const char* devidstr, T_datafiletype dftype, int persistent) {
    int rv = QRV_EFAIL;
    T_devid devid = (T_devid)datafile_devid(devidstr);
    char* path = datafilename(devidstr, persistent, dftype);
    struct stat st;
    if (path != nullptr && stat(path, &st) == 0) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_DEBUG, "Removing file %s from disk.", path);
        rv = unlink(path);
        if (rv != 0)
            quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                              "Unable to unlink file %s, error was %s.", path, strerror(errno));
    }
    quvlib_debug_flush();
    quvlib_free(path, nullptr);
    quvlib_debug_retval(QDL_DEBUG, __PRETTY_FUNCTION__, rv);
    return rv;
}
