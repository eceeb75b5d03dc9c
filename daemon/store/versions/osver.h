/* osver.h -- the OS and firmware version registry: per OS family a list of
 * known versions (reported by devices, registered in device_os_versions or
 * found in the firmware store), their availability, approval and download
 * marks, the firmware store paths and the queueing of firmware downloads.
 *
 * Lists are read without a lock: an entry is complete before it is linked
 * (release store of the link, acquire loads while walking) and is never
 * freed. Additions are serialised by device_osver_lock. The marks are written
 * by the main thread and by the firmware download thread, so they are atomic. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "devices.h"
#include "taviklib.h"

/* OS family; also device_os_versions.os_type. Index 0 is unused. */
enum T_ost : int {
    OST_UNKNOWN = 1,
    OST_GENLINUX = 2,
    OST_CONELOS = 3, /* ICR OS */
    OST_DEBIAN = 4,
    OST_OWRT = 5,
    OST_RUTOS = 6,
    OST_ZTVEKAOS = 7,
    OST_MAX = 8,
};

/* One known version. string, db_value, ostype and version are set before the
 * entry is linked and never change; deleted entries stay linked and are
 * passed over. */
struct T_ost_entry {
    const char* string = nullptr; /* owned: the version text */
    int db_value = 0;             /* device_os_versions.id */
    T_ost ostype = OST_UNKNOWN;
    T_ver_mmp version = {};                     /* four numbers, most significant first */
    std::atomic<uint16_t> available = 0;        /* 1 once the firmware files are present */
    std::atomic<uint16_t> approved = 0;         /* as the database says */
    std::atomic<uint16_t> in_download_queue = 0; /* 1 while a download request waits */
    std::atomic<uint16_t> down_fail_counter = 0; /* failed downloads; only grows */
    std::atomic<uint16_t> deleted = 0;          /* 1: no longer valid */
    std::atomic<time_t> last_push_time = 0;     /* last attempt to queue a download */
    std::atomic<T_ost_entry*> next = nullptr;   /* older version, or NULL */
};
typedef T_ost_entry t_ost_entry;

/* Per family its display name (string) and number (db_value); entry 0 empty. */
extern const T_ost_entry os_types[OST_MAX];
/* Firmware store subdirectory per family; NULL: the family has none. */
extern const char* const fw_directories[OST_MAX];
/* Per family the head of its list, newest version first. */
extern std::atomic<T_ost_entry*> os_versions[OST_MAX];
/* Serialises additions to os_versions (held around look-up and add_osver). */
extern pthread_mutex_t device_osver_lock;

/* Seconds added to the download back-off per failed download. */
#define FWDOWN_BACKOFF 900
/* Longest firmware store path; longer ones are refused. */
#define FW_PATH_MAX 4095

/* vmmpcmp of the two versions; NULL v1 gives -1, NULL v2 (v1 not NULL) 1. */
int ostvercmp(const t_ost_entry* v1, const t_ost_entry* v2);

/* The family of a device family bit; OST_UNKNOWN for anything unmapped. */
T_ost get_ostype(T_devtype type);

/* The version part of a reported text as a new text (quvlib_free), parsed
 * into *out when out is given (backwards: the last dotted run). NULL for a
 * NULL or too long text, or one that does not parse; with out, also for one
 * that is not numbers joined by single dots. */
char* parse_fwver(const char* text, T_ver_mmp* out, int backwards);

/* The first entry of family that is not deleted and matches any given
 * criterion (same numbers, same text or same database id); NULL when none
 * matches or none is given. Takes no lock; costs the same for any number of
 * known versions. */
T_ost_entry* find_osver(T_ost family, const char* verstring, const int* dbvalue,
                        const T_ver_mmp* ver);

/* Most versions one family holds: devices report versions, so a hostile
 * one must not grow the registry (and device_os_versions) without end. */
#define OSVER_FAMILY_MAX 2048

/* Links a new version into its family's list, keeping it descending; dbindex
 * 0 inserts its row first, with device_osver_lock let go meanwhile (the entry
 * another thread added for the numbers then, if any, is the result). NULL
 * when the numbers are known already (nothing written), when the family
 * holds OSVER_FAMILY_MAX versions (logged), or on failure. Caller holds
 * device_osver_lock. */
T_ost_entry* add_osver(T_ost family, const char* verstring, const uint16_t* version, int dbindex);

/* The indexes behind find_osver (osver_index.cpp). osver_index_add takes a
 * complete entry of a valid family; caller holds device_osver_lock. */
void osver_index_add(T_ost_entry* e);
T_ost_entry* osver_index_find(T_ost family, const char* verstring, const int* dbvalue,
                              const uint16_t* ver);
/* Entries of the family in the indexes. */
int osver_count(T_ost family);
/* Empties the indexes, for tests that free the lists they index. */
void osver_index_reset();

/* Marks a version available in the database and in memory, adding it when
 * unknown (entry NULL: looked up by osver). 0; -3 already available;
 * QRV_EINVAL, QRV_EPARSE, QRV_EFAIL or QRV_EDBQ. */
int set_osver_available(MYSQL* db, T_ost family, const char* osver, T_ost_entry* entry);

/* Re-reads every entry's approval in one statement; the number changed, or
 * QRV_EDBQ. */
int get_os_approvals(MYSQL* db);

/* Scans the firmware store and makes complete version directories
 * available. 0, or QRV_EDBQ without a connection. */
int enumerate_fw(MYSQL* db);

/* 1 when SRVDIR_FW/fwsubdir/version is complete: with only_if_complete it
 * holds the FWDOWN_COMPLETE marker, else an entry whose name does not begin
 * with '.'. 0 otherwise, also for names that could leave the store. */
int check_fw_avail(const char* fwsubdir, const char* version, int only_if_complete);

/* SRVDIR_FW/fwsubdir/version into path: 0, or -1 for a component that could
 * leave the store or a path longer than FW_PATH_MAX. */
int fw_store_path(char (&path)[FW_PATH_MAX + 1], const char* fwsubdir, const char* version);

/* Queues download requests for unavailable ICR OS versions whose back-off
 * has passed, onto fwd_thread's queue. The number queued; QRV_EDBQ without
 * a connection. */
int push_fwdownload(MYSQL* db);

/* 1 when the device's firmware file for entry is in the store, its name then
 * copied into fname (size bytes, when given); else 0. The device's fwfname
 * is the name's id (fwfnames index + 1), 0 for none. */
int check_device_fw_version_available(T_devid device, const T_ost_entry* entry, char* fname,
                                      int size);
