/* globals.cpp -- process-wide state of the logging and memory instrumentation.
 * Maps are created on the heap and never destroyed: threads that outlive main
 * may still log or allocate while the process exits. */
#include "log.h"
#include "mem.h"

/* ---- Logging ---- */

/* Per area index: generic admits notes, every named area only critical messages. */
volatile unsigned short debuglevels[QDAL_MAX] = {
    QDL_NOTE, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT,
    QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT, QDL_CRIT,
};
volatile T_devid debugged_device = 0;
volatile unsigned short dbg_throttle = 0;
volatile unsigned short dbg_throttle_interval = 260;
volatile int bigbuff_allowed = 0;
volatile int dbgbuf_allow_dynamic = 0;
volatile unsigned short dbg_db_datadump_items = 0;
volatile int global_datarequests_dump = 0;
volatile int global_dataresponses_dump = 0;

std::atomic<int> debug_initialized{0};
FILE* debug_file = nullptr;
char debug_fname_success[4096];
char debug_cfg_fname[4096];
std::atomic<unsigned short> postpone_debug{0};
std::atomic<int> debug_locking{1};
pthread_mutex_t debug_out_serialization_lock = PTHREAD_MUTEX_INITIALIZER;
std::mutex dbginit_lock;
T_throttle_map& msg_throttle = *new T_throttle_map;
pthread_rwlock_t msg_throttle_lock = PTHREAD_RWLOCK_INITIALIZER;

/* ---- Memory instrumentation ---- */

volatile int memin = 0;
std::atomic<int> memin_miss{0};
int memstat_doubleadd = 0;
int memstat_notexist = 0;
int memstat_invrealloc = 0;
std::unordered_map<const void*, T_mem_obj_info*>& memstat_objs =
    *new std::unordered_map<const void*, T_mem_obj_info*>;
std::map<std::string, t_memcaller*, std::less<>>& memstat_callers =
    *new std::map<std::string, t_memcaller*, std::less<>>;
std::mutex memstat_lock;

/* Stack thresholds in bytes, by level; start-up sets the same values again. */
unsigned long stack_mark[QDL_COUNT] = {
    6291456, /* QDL_CRIT: 6 MiB */
    3145728, /* QDL_ERR: 3 MiB */
    1048576, /* QDL_WARN: 1 MiB */
    524288,  /* QDL_NOTE: 512 KiB */
    102400,  /* QDL_INFO: 100 KiB */
    10240,   /* QDL_DEBUG: 10 KiB */
    0,       /* QDL_SUPERDEBUG: always */
};
T_qdl stackcheck_actlevel = QDL_WARN;

unsigned int smallbuf_counters[SMBF_INDEX];
std::mutex smallbuf_locks[SMBF_INDEX];
