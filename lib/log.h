/* log.h -- the one logging call, its areas and levels, throttling, the debug
 * configuration file, time formatting, the pid file and the self-abort. */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "tw_common.h"

/* Levels: lower is more severe; a message is admitted when level <= setting. */
enum T_qdl : unsigned short {
    QDL_CRIT = 0,
    QDL_ERR = 1,
    QDL_WARN = 2,
    QDL_NOTE = 3,
    QDL_INFO = 4,
    QDL_DEBUG = 5,
    QDL_SUPERDEBUG = 6,
};
#define QDL_COUNT 7
/* Or-ed into a level: this message is never throttled. */
#define QDL_NOTHROTTLE 0x20

/* Area bits of a message's mask; 0 is the generic area. */
enum T_debug_areas : int {
    QDA_GENERIC = 0,
    QDA_DBGSYS = 1,
    QDA_APPSYS = 2,
    QDA_DEVREG = 4,
    QDA_DEVDATA = 8,
    QDA_DBQ = 16,
    QDA_USERACT = 32,
    QDA_DEVSYNC = 64,
    QDA_ALERTS = 128,
    QDA_SRVCONFIG = 256,
    QDA_FWUPD = 512,
    QDA_GROUP = 1024,
    QDA_STATIS = 2048,
    QDA_PROF = 4096,
    QDA_TUNN = 8192,
    QDA_MEMIN = 16384,
    QDA_FFLOW = 32768,
    QDA_LOWLEV = 65536,
    QDA_ALL = 16383, /* areas 1..14; the three above need their own levels */
};

/* Area index into the level array and name tables; index i >= 1 is mask bit i-1. */
enum T_DEBUG_AREAS_LIST : int {
    QDAL_GENERIC = 0,
    QDAL_DBGSYS,
    QDAL_APPSYS,
    QDAL_DEVREG,
    QDAL_DEVDATA,
    QDAL_DBQ,
    QDAL_USERACT,
    QDAL_DEVSYNC,
    QDAL_ALERTS,
    QDAL_SRVCONFIG,
    QDAL_FWUPD,
    QDAL_GROUP,
    QDAL_STATIS,
    QDAL_PROF,
    QDAL_TUNN,
    QDAL_MEMIN,
    QDAL_FFLOW,
    QDAL_LOWLEV,
    QDAL_MAX, /* 18 */
};

/* Time formats; the values are the text lengths, except the last. */
enum T_quvlib_timefmt : int {
    QTFMT_NONE = 0,
    QTFMT_HMS = 8,    /* "%H:%M:%S" */
    QTFMT_SDATE = 14, /* "%m-%d %H:%M:%S" */
    QTFMT_FULL = 19,  /* "%Y-%m-%d %H:%M:%S" */
    QTFMT_DDUMP = 30, /* "%Y%m%d_%H%M%S_" + microseconds, current time only */
};

extern const char* const QDA_DEBUG_AREA_PREFIXES[QDAL_MAX]; /* 7 characters each */
extern const char* const QDL_DEBUG_PREFIXES[QDL_COUNT];     /* 4 characters each */
extern const char* const QDA_CFG_prefixes[QDAL_MAX];        /* debug-file keys */
extern const char* const QDL_CFG_prefixes[QDL_COUNT];       /* debug-file level names */

/* Logging state: plain words written by the main thread, read by all without a lock. */
extern volatile unsigned short debuglevels[QDAL_MAX];
extern volatile T_devid debugged_device;
extern volatile unsigned short dbg_throttle;
extern volatile unsigned short dbg_throttle_interval;
extern volatile int bigbuff_allowed;
extern volatile int dbgbuf_allow_dynamic;
/* Switches other parts read. */
extern volatile unsigned short dbg_db_datadump_items;
extern volatile int global_datarequests_dump;
extern volatile int global_dataresponses_dump;

int quvlib_debug_area(T_devid device_id, int areamap, unsigned short incoming_level,
                      const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int checkdebug(int area_mask, unsigned short incoming_level, T_devid device_id);
/* text copied into buf (size bytes) with control bytes written as \xNN, cut
 * to fit; for outside text in log lines. Returns buf. */
const char* log_text(char* buf, size_t size, const char* text);
int quvlib_debug_area_chachachar(int areamap, int level, const char* str1, const char* str2,
                                 const char* str3, T_devid device_id);
int quvlib_debug_retval(int level, const char* fname, int val);
[[noreturn]] void quvlib_abort(const char* string, int exit_code);

int quvlib_debug_init(const char* path, T_qdl level, int verbose, unsigned short throttle,
                      unsigned short interval);
int quvlib_read_cfg(const char* path, int verbose);
void quvlib_reopen();
void quvlib_debug_flush();
void quvlib_debug_close();
void flush_throttled(int final_flush);
void quvlib_debug_area_set_level(int areamap, int level);
void quvlib_dump_levels();
void quvlib_gettime(char* string, int size, T_quvlib_timefmt format, time_t* mytime);
int quvlib_store_pid(const char* fname, int pid);
int quvlib_get_prefix(int area, int level, char* buffer);

/* ---- Internals, shared by the logging files and their tests. ---- */

/* Line buffer: 30-character head, then 80 (small) or 240 (big) characters of text. */
constexpr int dbgm_head_size = 30;
constexpr int dbgm_smallbuf_size = dbgm_head_size + 81;
constexpr int dbgm_bigbuf_size = dbgm_head_size + 241;

/* Appendix that the first line after a held-back run carries. */
#define DBG_THROTTLE_APPEND_SIZE 80
typedef char T_throttle_append[DBG_THROTTLE_APPEND_SIZE];

/* One per distinct format string; the fields are guarded by lock. */
struct T_dbg_throttle_entry {
    time_t last_log = 0;            /* last written (or flushed) */
    time_t last_occurence = 0;      /* last seen; 0 = never used */
    uint32_t counter_total = 0;     /* occurrences accounted for by written lines */
    uint32_t counter_notlogged = 0; /* occurrences since the last written line */
    uint16_t worst_loglevel_logged = 0;
    std::mutex lock;
};
/* Keyed by the format text; entries live until the final flush empties the map. */
typedef std::map<std::string, T_dbg_throttle_entry, std::less<>> T_throttle_map;

extern std::atomic<int> debug_initialized;         /* the log file is open */
extern FILE* debug_file;                           /* guarded by debug_out_serialization_lock */
extern char debug_fname_success[4096];             /* path the log was opened with */
extern char debug_cfg_fname[4096];                 /* last debug file read, for reloads */
extern std::atomic<unsigned short> postpone_debug; /* the stream is being swapped */
extern std::atomic<int> debug_locking;             /* the output lock is in use */
extern pthread_mutex_t debug_out_serialization_lock;
extern std::mutex dbginit_lock;
/* Find/insert take it shared, the final flush exclusive; entry locks nest inside. */
extern T_throttle_map& msg_throttle;
extern pthread_rwlock_t msg_throttle_lock;

int debug_throttle(const char* msg, int level, char* addendum);
int update_throttle_entry(T_dbg_throttle_entry* entry, int level, char* appendix, int flushing);
void format_throttled_append(T_dbg_throttle_entry* entry, char* buffer);
/* Write one line: control bytes but tab become \n, \r or \xNN, a final
 * newline is kept and added when missing. */
void _quvlib_debug_print(const char* string);
void _quvlib_write_nodup_newline(const char* string, FILE* stream);
