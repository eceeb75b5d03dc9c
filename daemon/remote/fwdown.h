/* fwdown.h -- firmware download thread, the reading of OS versions that
 * others entered into the database, and the agent upgrade packages. */
#pragma once

#include <mysql.h>

#include <cstddef>

#include "devices.h"

/* One agent upgrade package, loaded at start-up and served to agents. */
struct T_served_file {
    const char* fname;
    T_devtype devtype;     /* the family it serves */
    const char* init_path; /* directory under BINDIR/agents/ */
    char* content;         /* owned; NULL: not present */
    size_t content_size;
};

#define SERVED_FILES 5
extern T_served_file served_files[SERVED_FILES];
/* Complete loads of served_files; the start-up loads only while it is 0. */
extern int upg_packages_initialized;

/* The ICR OS download script: the home directory and
 * "download_fw_advantech.sh", set at start-up. */
extern char cfg_fwdc[4097];
/* Seconds a download may run before its process group is killed: downloads
 * are long, a hung one must not hold the thread for ever. */
#define FWDOWN_TIME_LIMIT (4 * 3600)
extern int fwdown_time_limit;
/* Characters of a script output line that are read; the rest is skipped. */
#define FWDOWN_LINE_MAX 1024
/* Bound of the file count. */
#define FWDOWN_COUNT_MAX 1000000

/* Thread entry; your_info is fwd_thread (with its queue). Serves download
 * requests until a fetch fails or it is told to stop. Ends with a heap int. */
void* handle_fwd_requests(void* your_info);
/* Runs cfg_fwdc with the version as its one argument and sums the counts of
 * its result lines (T_SCRRES_PREF and a number). The count when the version
 * directory holds the FWDOWN_COMPLETE marker afterwards; else QRV_EPARMATCH
 * when files came, QRV_EFAIL when none; QRV_EINVAL for a version that is not
 * a digit followed by digits and dots (nothing run); QRV_ETEXEC when the
 * script cannot be started. */
int conel_fw_download(const char* version);
/* Adds the ICR OS, ZT-Veka and RutOS versions of device_os_versions that the
 * registry lacks. The number added; QRV_EFAIL on a database failure (those
 * added before stay); QRV_EINVAL without connection. */
int read_os_versions(MYSQL* db_conn);
/* Loads each of the five packages; 0 when all were loaded (the complete
 * loads counted), QRV_EFAIL when any is missing or unreadable (logged; that
 * row is left without content, the others loaded). */
int read_upg_packages();
