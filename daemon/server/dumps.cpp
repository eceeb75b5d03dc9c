/* dumps.cpp -- dump files of agent requests and answers for the devices the
 * debug switches single out. They hold tokens: each is a new file, readable
 * by the owner only, never an existing file or a link. */
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "request.h"

int dump_requests(T_devid devid) {
    return devid != 0 && global_datarequests_dump;
}

int dump_responses(T_devid devid) {
    return devid != 0 && global_dataresponses_dump;
}

int get_pathname(T_devid devid, T_dumpfiletype type, char* fnamebuf, size_t fnamebuflen) {
    if (type != DDF_DATAPUSH && type != DDF_DATARESP)
        return -1;
    memset(fnamebuf, 0, fnamebuflen);
    T_devid_str id;
    didstr_fast(id, devid);
    char stamp[QTFMT_DDUMP + 8];
    quvlib_gettime(stamp, sizeof stamp, QTFMT_DDUMP, nullptr);
    int n = snprintf(fnamebuf, fnamebuflen, "%s/%s_%s_%s.dump",
                     get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_DDUMPDIR),
                     ddumpfile_prefixes[type], id, stamp);
    if (n < 0 || (size_t)n >= fnamebuflen) {
        memset(fnamebuf, 0, fnamebuflen);
        return QRV_EDISCARD;
    }
    return 0;
}

void dump_write(T_devid devid, T_dumpfiletype type, const struct iovec* iov, int iovcnt) {
    char path[4097];
    if (get_pathname(devid, type, path, sizeof path) != 0)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    for (int i = 0; i < iovcnt; i++) {
        const char* p = (const char*)iov[i].iov_base;
        size_t left = iov[i].iov_len;
        while (left > 0) {
            ssize_t w = write(fd, p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            p += w;
            left -= w;
        }
    }
    close(fd);
}
