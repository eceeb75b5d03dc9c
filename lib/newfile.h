/* newfile.h -- writing files whole: every byte or a failure, and replacing a
 * file whole: the new content goes to a temporary file beside it, which
 * takes the file's name only once it is complete, so a failed write leaves
 * the old file as it was. */
#pragma once

#include <sys/types.h>

#include <cstdio>

/* Writes all len bytes to fd (interrupted writes resumed). 0, or -1 when a
 * write failed: a short write is never taken as done. */
int quvlib_write_all(int fd, const void* buf, size_t len);

struct T_newfile {
    FILE* fp;      /* write the content here */
    char* tmpname; /* owned */
    char* name;    /* owned */
};

/* Opens a temporary file with the given mode next to path. 0, or QRV_EFAIL
 * (errno set) when it cannot be made. */
int newfile_open(T_newfile* nf, const char* path, mode_t mode);
/* Flushes, syncs and closes the content, then renames it over the file.
 * 0, or QRV_EFAIL (errno set) after removing the temporary file. */
int newfile_commit(T_newfile* nf);
/* Drops the temporary file; the old file stays. */
void newfile_abort(T_newfile* nf);
