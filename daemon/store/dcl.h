/* dcl.h -- the data change log: tracked device values recorded by the
 * listener threads into per-thread stores, collected by dcl_manager into
 * one processed buffer and exported to the database, a file and InfluxDB. */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "tw_common.h"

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
/* Channel bits enabled per atom, all 0 until loaded from data_atom. */
extern uint16_t dcl_id_logcfg[DCL_ATOM_MAX];

/* A writer token 0..63, taken once by a thread; QRV_EFULL when all are
 * taken, QRV_ENOTREADY before dcl_init. */
int dcl_register();
