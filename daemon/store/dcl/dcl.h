/* dcl.h -- the data change log: tracked device values recorded by the
 * listener threads into per-thread stores, collected by dcl_manager into
 * one processed buffer and exported to the database, a file and InfluxDB. */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include <mysql.h>

#include "varistat.h"
#include "taviklib.h"

/* What a record is about. */
enum T_dcl_id : int {
    DCL_ATOM_NONE = 0,
    DCL_ATOM_SELECTED_SIM = 1,
    DCL_ATOM_TEMPERATURE = 2,
    DCL_ATOM_MEMAVAIL = 3,
    DCL_ATOM_ROOTAVAIL = 4,
    DCL_ATOM_REBOOTS = 5,
    DCL_ATOM_FWVER = 6,
    DCL_ATOM_AGVER = 7,
    DCL_ATOM_SYNCSTAT = 8, /* produced by nothing */
    DCL_ATOM_SIGSTR = 9,
    DCL_ATOM_MAX = 10,
};

enum T_dcl_context : int {
    DCL_CONTEXT_DEVICE = 0,
    DCL_CONTEXT_AGENT = 1,
    DCL_CONTEXT_PROFILE = 2,
    DCL_CONTEXT_FIRMWARE = 3,
    DCL_CONTEXT_WEBTUNNEL = 4,
    DCL_CONTEXT_SSHTUNNEL = 5,
    DCL_CONTEXT_QUVEX = 6,
    DCL_CONTEXT_MAX = 7,
};

enum T_dcl_nature : int {
    DCL_NATURE_REPORTED = 0,
    DCL_NATURE_DESIRED = 1,
    DCL_NATURE_COMPUTED = 2,
    DCL_NATURE_CONFIG = 3,
    DCL_NATURE_STATUS = 4,
    DCL_NATURE_ACTRESULT = 5,
    DCL_NATURE_MAX = 6,
};

enum T_dcl_source : int {
    DCL_SOURCE_QUVEX = 0,
    DCL_SOURCE_SCRIPT = 1,
    DCL_SOURCE_DEVICE = 2,
    DCL_SOURCE_USER = 3,
    DCL_SOURCE_MAX = 4,
};

/* Channel bits. */
enum T_dcl_export_oper : int {
    DCL_STREAM_EXPORT = 1, /* InfluxDB */
    DCL_DB_EXPORT = 2,     /* database */
    DCL_FILE_EXPORT = 4,   /* text file */
};

/* A device's unchanged values reach the database at most once per this many seconds. */
constexpr time_t dcl_unchanged_metric_grace = 86400;

#define DCL_STRUCTURES 64

struct T_dcl_atom {
    T_dcl_id id;
    T_dcl_context context;
    T_dcl_nature nature;
};

/* One record; owns etxt and, for a text value, its copy of the text. */
struct T_dcl_logitem {
    T_dcl_source source;
    time_t occured;
    T_dcl_atom atom;
    T_var_value value;
    T_devid devid;    /* 0 none */
    uint16_t eid;     /* extra id; 0 none */
    uint16_t changed; /* the value differs from the device's previous one */
    char* etxt;       /* extra text; may be NULL */
};

struct T_dcl_logitem_extended {
    T_dcl_logitem content;
    uint16_t used; /* 1 while the slot holds a record */
};

enum T_dcl_itemstore_status : int {
    DCL_ISTORE_FREE = 0,
    DCL_ISTORE_ACTUAL = 1, /* the writer's current store */
    DCL_ISTORE_FULL = 2,
    DCL_ISTORE_PROCESSING = 3, /* never entered */
    DCL_ISTORE_DEAD = 4,       /* never entered */
};

/* A block of slots, one of a writer's ring. lock guards next and the change to free. */
typedef struct Tstruct_dcl_itemstore {
    uint16_t size;      /* slots */
    uint16_t used;      /* filled by the writer */
    uint16_t processed; /* collected by the manager */
    T_dcl_logitem_extended* elements;
    T_dcl_itemstore_status status;
    Tstruct_dcl_itemstore* next;
    pthread_mutex_t lock;
} T_dcl_itemstore;

enum T_dcl_structure_status : int {
    DCL_ISTRUCT_READY = 0,   /* free */
    DCL_ISTRUCT_USED = 1,    /* owned by a thread */
    DCL_ISTRUCT_COLLECT = 2, /* never entered */
};

/* One writer's structure. */
struct T_dcl_structure {
    T_dcl_itemstore* handler_actual; /* being collected */
    T_dcl_itemstore* writer_actual;  /* being written */
    uint16_t next_store_capacity;    /* 0 until first use, then 128 */
    T_dcl_structure_status status;
    pthread_mutex_t lock;
};

/* One record of the processed buffer. */
struct T_dcl_logitem_processed {
    T_dcl_logitem content;   /* moved from the slot, with its texts */
    char txtvalue[256];      /* the value as text */
    uint16_t exporter_flags; /* channels already done for this record */
};

/* Every record before a position is done for that channel. */
struct T_dcl_internalstore {
    int allocated;
    int taken;
    int fileexported;
    int dbsaved;
    int exported;
    pthread_mutex_t items_lock;
    T_dcl_logitem_processed* items;
};

struct T_dcl_registry {
    T_dcl_structure structures[DCL_STRUCTURES];
    pthread_mutex_t lock; /* guards the structures' status and next_store_capacity */
    uint16_t initialized;
    T_dcl_internalstore proc;
    const char* logfile;                             /* DCL_FILE */
    int skip_dcl_file, skip_dcl_db, skip_dcl_stream; /* 1 when the channel is off */
    unsigned dcl_shrink_threshold;
};

extern T_dcl_registry dcl;
/* Channel bits enabled per atom, all 0 until loaded from data_atom; read and
 * replaced under proc.items_lock once the registry is initialised. */
extern uint16_t dcl_id_logcfg[DCL_ATOM_MAX];

/* Names by number, each table ending with "MAX". */
extern const char* const dcl_id_str[DCL_ATOM_MAX + 1];
extern const char* const dcl_id_str_influx[DCL_ATOM_MAX + 1]; /* blanks escaped */
extern const char* const dcl_context_str[DCL_CONTEXT_MAX + 1];
extern const char* const dcl_nature_str[DCL_NATURE_MAX + 1];
extern const char* const dcl_source_str[DCL_SOURCE_MAX + 1];
/* Channel names by bit position: stream, database, file. */
extern const char* const dcl_stream_str[3];

#define DCL_STORE_SLOTS 128  /* slots of every store */
#define DCL_PROC_INITIAL 256 /* records of a fresh processed buffer */

/* ---- Atoms (dcl.cpp) ---- */

/* Fills atom for a value named by a key, a various value or a statistic
 * target (the others 0); the id, or 0 when the value is not tracked. */
T_dcl_id dcl_param_atomize(T_dcl_atom* atom, T_key_uids key, T_stat_various stat,
                           T_stat_target star, T_dcl_nature nature, T_dcl_context context);
void dcl_dump_atom(T_dcl_atom* atom, T_qdl level);

/* ---- Writers' stores and their collection (dcl_store.cpp) ---- */

/* A writer token 0..63, taken once by a thread; QRV_EFULL when all are
 * taken, QRV_ENOTREADY before dcl_init. */
int dcl_register();
/* Appends one record to the token's structure without a lock; only the
 * token's owner calls it. devid, eid and etxt may be NULL; texts are copied.
 * 0, QRV_EINVAL, QRV_ENOTREADY. */
int dcl_logone(int token, T_dcl_source source, uint16_t changed, T_dcl_atom atom,
               T_var_value value, T_devid* devid, uint16_t* eid, const char* etxt);
/* Gives structure index a store to write. 0. */
int dcl_store_getnext(int index);
T_dcl_itemstore* dcl_new_store(int capacity);
/* Under proc.items_lock: moves what the structure's writer has published
 * into the processed buffer; the records collected, or QRV_EINVAL. */
int dcl_process_structure(int index);
void dcl_process_item(int index, uint16_t element);

/* ---- Settings, end and the manager thread (dcl_manager.cpp) ---- */

/* Reads the settings and data_atom; initialises the registry on its first
 * success. 0, QRV_EINVDATA, QRV_EDBQ. */
int dcl_init(MYSQL* db);
/* Final forced export of everything collected. Runs once no writer appends
 * any more: after the listener threads are joined and the last write-back
 * cycle has registered new devices. 0. */
int dcl_end(void* stack_top, T_memcaller_source* caller, MYSQL* db);
/* Thread entry; info is dcl_thread. */
void* dcl_manager(void* info);

/* ---- Exports (dcl_export.cpp, dcl_influx.cpp) ---- */

/* Most records the database and file channels may hold back; beyond it the
 * oldest are dropped. Settable for tests. */
extern int dcl_backlog_max;
/* The same for the stream, from the optional legacy variable
 * DCL_STREAM_BACKLOG (read by dcl_init): its default holds a 5-minute
 * InfluxDB outage at the fleet's full rate (65534 devices each pushing once
 * a minute log about 6,900 records/s), about 740 MB of records. */
extern int dcl_stream_backlog_max;
#define DCL_STREAM_BACKLOG_VAR "DCL_STREAM_BACKLOG"
#define DCL_STREAM_BACKLOG_DEFAULT 2200000
#define DCL_STREAM_BACKLOG_MIN 1024
#define DCL_STREAM_BACKLOG_MAX (1 << 25)
/* Most records one statement of the database export writes; a run writes
 * statement after statement until its range is done or its time is up. */
#define DCL_DB_BATCH_MAX 4096
/* Time a run of a channel may take before it leaves the rest for the next
 * run, so the manager keeps ticking; the final pass has one bound for its
 * stream part and one for the whole pass. Milliseconds. */
#define DCL_RUN_MS 1000
#define DCL_FINAL_STREAM_MS 5000
#define DCL_FINAL_MS 20000

/* What the exports dropped or passed over instead of delivering; written by
 * the export paths under proc.items_lock. */
struct T_dcl_export_stats {
    unsigned long backlog_dropped[3]; /* by channel bit position, over the cap: only
                                       * records the channel would have delivered */
    unsigned long stream_refused;     /* records of batches InfluxDB refused as bad */
    unsigned long db_unregistered;    /* passed over by the final pass: device never registered */
};
extern T_dcl_export_stats dcl_stats;

/* One run of collection, exports and compaction; 0. */
int dcl_process_data(void* stack_top, T_memcaller_source* caller, MYSQL* db, int force_export,
                     int operation);
/* The exports of records [first, last) of the processed buffer, under
 * proc.items_lock. The database's writes batch after batch until the range
 * is done or the monotonic deadline (ms) has passed: the records from first
 * on that are done (before the first one still waiting for its device), or a
 * negative code when the first statement failed. */
int dcl_export_sql(void* stack_top, int first, int last, MYSQL* db, long long deadline);
int dcl_export_file(int first, int last);
/* The stream's sends body after body until the range is done or the
 * deadline has passed; *done = the records from first on in delivered (or
 * refused) bodies or passed over. 0, QRV_EINIT or QRV_EFAIL. */
int dcl_export_data(int first, int last, long long deadline, int* done);
/* Monotonic milliseconds, the clock of the deadlines. */
long long dcl_now_ms();
/* 1 when the channel (bit position c) would deliver the record: a record it
 * passes over is not lost when the channel's cap gives it up. */
int dcl_would_export(int c, const T_dcl_logitem_processed* item, time_t now);
/* 1 when the database channel would write the record, now or once its
 * device is registered (simpletable_sync_dcl.cpp). */
int dcl_db_would_write(const T_dcl_logitem_processed* item, time_t now);
int dcl_write_influx_data(int sockfd, char* body);
/* Closes the kept InfluxDB connection. */
void dcl_influx_close();

/* Set by dcl_end for its run: records of devices in use but never
 * registered are passed over (counted, logged) instead of waiting, and the
 * channels run to the final pass's bounds instead of DCL_RUN_MS. */
extern int dcl_final_pass;
