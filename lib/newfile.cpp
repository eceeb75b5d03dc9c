/* newfile.cpp -- whole writes; temporary file, then rename. */
#include "newfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mem.h"
#include "qrv.h"

// Continues after a partial write: if 4 of 10 bytes went out, the next call sends 6 from offset 4.
// With len 0 it succeeds without calling write.
int quvlib_write_all(int fd, const void* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, (const char*)buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure too, otherwise the loop could spin forever.
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

int newfile_open(T_newfile* nf, const char* path, mode_t mode) {
    *nf = T_newfile{};
    size_t n = strlen(path);
    // The suffix takes 7 characters and its terminator 1, hence 8.
    char* tmp = quvlib_alloc(n + 8, nullptr);
    memcpy(tmp, path, n);
    memcpy(tmp + n, ".XXXXXX", 8);
    int fd = mkstemp(tmp); /* 0600, in the file's own directory */
    if (fd < 0 || fchmod(fd, mode) != 0) {
        // The cleanup calls may overwrite errno, so it is kept for the caller.
        int e = errno;
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        quvlib_free(tmp, nullptr);
        errno = e;
        return QRV_EFAIL;
    }
    nf->fp = fdopen(fd, "w");
    if (!nf->fp) {
        int e = errno;
        // A failed fdopen leaves the descriptor open and still ours to close.
        close(fd);
        unlink(tmp);
        quvlib_free(tmp, nullptr);
        errno = e;
        return QRV_EFAIL;
    }
    nf->tmpname = tmp;
    nf->name = quvlib_strdup(path, nullptr);
    return 0;
}

static void newfile_release(T_newfile* nf) {
    quvlib_free(nf->tmpname, nullptr);
    quvlib_free(nf->name, nullptr);
    *nf = T_newfile{};
}

int newfile_commit(T_newfile* nf) {
    // fflush must precede fsync, which cannot reach bytes still in the stdio buffer.
    int ok = fflush(nf->fp) == 0 && !ferror(nf->fp) && fsync(fileno(nf->fp)) == 0;
    int e = errno;
    // fclose stands first so that it runs even after an earlier failure.
    ok = fclose(nf->fp) == 0 && ok;
    if (ok && rename(nf->tmpname, nf->name) == 0) {
        newfile_release(nf);
        return 0;
    }
    if (!ok && e)
        errno = e;
    e = errno;
    unlink(nf->tmpname);
    newfile_release(nf);
    errno = e;
    return QRV_EFAIL;
}

// Not to be called after newfile_commit, which closes and clears nf on either result.
void newfile_abort(T_newfile* nf) {
    fclose(nf->fp);
    unlink(nf->tmpname);
    newfile_release(nf);
}
