/* fwstore.cpp -- the firmware store on disk: SRVDIR_FW/<family>/<version>/
 * <file>. Version texts and file names come from devices, so each path
 * component is checked to name one entry inside the store. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "config.h"
#include "events.h"
#include "osver.h"
#include "simpletables.h"

/* 1 when name can only mean an entry of its directory: not empty, no '/',
 * no "..", no control bytes. */
static int fw_component_ok(const char* name) {
    if (!name || !*name || strstr(name, ".."))
        return 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        if (*p == '/' || *p < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

/* SRVDIR_FW followed by the components, '/' between; 0, or -1 when a
 * component is refused or the path is longer than FW_PATH_MAX. */
static int fw_path(char (&path)[FW_PATH_MAX + 1], int parts, ...) {
    const char* base = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWDIR);
    if (!*base)
        return -1;
    size_t len = strlen(base);
    if (len > FW_PATH_MAX)
        return -1;
    memcpy(path, base, len + 1);
    va_list ap;
    va_start(ap, parts);
    int rv = 0;
    for (int i = 0; i < parts && rv == 0; i++) {
        const char* c = va_arg(ap, const char*);
        size_t n = c ? strlen(c) : 0;
        if (!fw_component_ok(c) || len + 1 + n > FW_PATH_MAX) {
            rv = -1;
        } else {
            path[len++] = '/';
            memcpy(path + len, c, n + 1);
            len += n;
        }
    }
    va_end(ap);
    return rv;
}

int check_fw_avail(const char* fwsubdir, const char* version, int only_if_complete) {
    char path[FW_PATH_MAX + 1];
    struct stat st;
    if (only_if_complete)
        return fw_path(path, 3, fwsubdir, version,
                       get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWD_COMPLETE)) == 0 &&
               stat(path, &st) == 0;
    if (fw_path(path, 2, fwsubdir, version) != 0)
        return 0;
    DIR* d = opendir(path);
    if (!d)
        return 0;
    /* A dot name is a file still being moved in. */
    int entries = 0;
    while (const struct dirent* de = entries == 0 ? readdir(d) : nullptr)
        entries += de->d_name[0] != '.';
    closedir(d);
    return entries > 0;
}

int fw_store_path(char (&path)[FW_PATH_MAX + 1], const char* fwsubdir, const char* version) {
    return fw_path(path, 2, fwsubdir, version);
}

/* 1 for a directory entry that may be a version: a directory or a symbolic
 * link whose name does not begin with '.'. */
static int fw_candidate(DIR* d, const struct dirent* de) {
    if (de->d_name[0] == '.')
        return 0;
    if (de->d_type == DT_DIR || de->d_type == DT_LNK)
        return 1;
    if (de->d_type != DT_UNKNOWN)
        return 0;
    struct stat st;
    return fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

int enumerate_fw(MYSQL* db) {
    static const char* const fname = "enumerate_fw";
    if (!db) {
        quvlib_debug_retval(QDL_DEBUG, fname, QRV_EDBQ);
        return QRV_EDBQ;
    }
    char path[FW_PATH_MAX + 1], esc[128];
    for (int f = 0; f < OST_MAX; f++) {
        if (!fw_directories[f] || fw_path(path, 1, fw_directories[f]) != 0)
            continue;
        DIR* d = opendir(path);
        if (!d)
            continue;
        T_ost family = (T_ost)f;
        while (const struct dirent* de = readdir(d)) {
            const char* name = de->d_name;
            if (!fw_candidate(d, de) ||
                !check_fw_avail(fw_directories[f], name, family == OST_CONELOS))
                continue;
            int rv = set_osver_available(db, family, name, nullptr);
            if (rv == -3)
                continue;
            log_text(esc, sizeof esc, name);
            if (rv < 0) {
                quvlib_debug_area(0, QDA_FWUPD, QDL_ERR,
                                  "Unable to add/enable new FW \"%s\" for OS %s into FW list.", esc,
                                  os_types[f].string);
                continue;
            }
            quvlib_debug_area(0, QDA_FWUPD, QDL_NOTE | QDL_NOTHROTTLE,
                              "Added/enabled \"%s\" for OS %s into/on the FW list.", esc,
                              os_types[f].string);
            save_event_data(db, EVENT_NEWFW, f, 0, name);
        }
        closedir(d);
    }
    quvlib_debug_retval(QDL_DEBUG, fname, 0);
    return 0;
}

/* name, sep, version and ending joined into out; left empty when it would
 * not fit, so that a cut name never stands for another file. */
static void fw_candname(char (&out)[FW_PATH_MAX + 1], const char* name, const char* sep,
                        const char* version, const char* ending) {
    int n = snprintf(out, sizeof out, "%s%s%s%s", name, sep, version, ending);
    if (n < 0 || (size_t)n >= sizeof out)
        out[0] = '\0';
}

int check_device_fw_version_available(T_devid device, const T_ost_entry* entry, char* fname,
                                      int size) {
    if (!valid_devid(device) || !entry)
        return 0;
    T_devtype type = a_devices[device].devtype;
    int32_t fwfname = d_devices[device].fwfname;
    T_ost family = get_ostype(type);
    if (!(device_flags(device).load() & POS_USED) || type == DEVT_SNMP || type <= DEVT_NONE ||
        type >= DEVT_ANY || entry->ostype != family || fwfname <= 0 || !fw_directories[family])
        return 0;

    char cand[2][FW_PATH_MAX + 1] = {};
    char path[FW_PATH_MAX + 1];
    int found = -1;
    simpletable_lock(DT_FWFNAMES);
    /* fwfname is the name's id: index + 1. */
    const char* name =
        fwfname <= simpletable_elems(DT_FWFNAMES) ? fwfnames[fwfname - 1].string : nullptr;
    if (name) {
        const char* v = entry->string;
        switch (type) {
        case DEVT_CONEL:
            fw_candname(cand[0], name, "", "", ".bin");
            break;
        case DEVT_TELTO:
            fw_candname(cand[0], name, "_", v, "_WEBUI.bin");
            fw_candname(cand[1], name, "_", v, ".bin");
            break;
        case DEVT_ZTVEKA:
            fw_candname(cand[0], name, "", "", ".bin");
            fw_candname(cand[1], name, "-", v, ".bin");
            break;
        default:
            break;
        }
        struct stat st;
        for (int i = 0; i < 2 && found < 0; i++)
            if (cand[i][0] && fw_path(path, 3, fw_directories[family], v, cand[i]) == 0 &&
                stat(path, &st) == 0)
                found = i;
    }
    simpletable_unlock(DT_FWFNAMES);
    if (found < 0)
        return 0;
    if (fname && size > 0) {
        strncpy(fname, cand[found], (size_t)size - 1);
        fname[size - 1] = '\0';
    }
    return 1;
}
