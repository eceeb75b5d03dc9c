/* simpletables.h -- the twelve small tables mirrored between arrays in memory
 * and the database: their registry (ssqltbl), its accessors, the two string
 * tables of firmware file names and model names, and the marking of elements
 * just written. The arrays belong to their owners; a row's lock guards the
 * array it mirrors and the row's counters. */
#pragma once

#include <pthread.h>

#include <ctime>
#include <map>
#include <string>

#include "db.h"
#include "linked_data.h"
#include "sqltables.h"

struct T_profile;

/* Operations a registry row admits, and the direction of a synchronisation call. */
enum DBSYNC_FLAGS : int {
    DBSF_TO = 1,        /* memory to database */
    DBSF_FROM = 2,      /* database to memory */
    DBSF_UPDATE = 4,    /* all elements from minimal_unsynced_index, not only new ones */
    DBSF_NOHOLES = 8,   /* ids are contiguous; gaps are logged on reading */
    DBSF_SPECIFIC = 32, /* call: one element (index or id in extra_data) */
    DBSF_PTRTABLE = 64, /* the profile pointer array, under its own lock */
    DBSF_DBRO = 128,    /* carried by custom scripts; tested by no operation */
    DBSF_ROWVERC = 256, /* carried by custom scripts; tested by no operation */
    DBSF_TBLUPDC = 512, /* skip a read when the table has not changed since last_read */
};

#define SIMPLETABLES 12
#define SIMPLETABLE_COLS 12

/* One registry row. cols describe the columns as read, columns the same
 * columns as bulk-written; the write-back allocates the column arrays. */
struct T_sql_simpletable {
    T_sqltable tablename;
    int16_t
        minimal_unsynced_index; /* lowest index a scan considers; first id an update read expects */
    int16_t memonly_elems;      /* leading elements never written */
    int16_t dbsync_flags;       /* DBSYNC_FLAGS */
    int elems;                  /* elements in memory, memory-only ones included */
    int elems_dbsynced;         /* elements known to be in the database */
    int elems_dbstuff_allocated; /* capacity of the column arrays */
    int16_t fatal, reset_when;   /* handed to the bulk executor */
    int cols_elems;
    pthread_mutex_t lock;
    time_t last_read; /* one second before the start of the last read */
    T_linked_data cols[SIMPLETABLE_COLS];
    T_stuff_db_columndata columns[SIMPLETABLE_COLS];
};

extern T_sql_simpletable ssqltbl[SIMPLETABLES];

/* Index from a name to its array position. */
typedef std::map<std::string, int, std::less<>> T_map_strint;

/* One name of a string table. */
struct T_strint_array {
    char* string;    /* owned */
    unsigned synced; /* 0 until written; then the database id given to it */
};

/* String tables: they grow by one element per new name and never shrink, so
 * an index names the same string for the whole run. Guarded by the row locks
 * of DT_FWFNAMES and DT_MODELS. */
extern T_strint_array* fwfnames;
extern T_map_strint& fwfname_map;
extern T_strint_array* modelnames;
extern T_map_strint& modelname_map;

/* None of these fails: a table that is not registered makes them do nothing
 * (NULL, 0). Getters read without the lock; setters lock unless told the
 * caller holds it. */
T_sql_simpletable* simpletable_get(T_sqltable tablename);
int simpletable_lock(T_sqltable tablename);
int simpletable_unlock(T_sqltable tablename);
int simpletable_elems(T_sqltable tablename);
int simpletable_elems(T_sqltable tablename, int newval, int locked_already);
int simpletable_elems_inc(T_sqltable tablename, int value, int locked_already);
int simpletable_elems_dbsynced(T_sqltable tablename);
int simpletable_elems_dbsynced(T_sqltable tablename, int newval, int locked_already);
/* caller_name and caller_line name the call site in diagnostics. */
int simpletable_elems_dbsynced_inc(const char* caller_name, const char* caller_line,
                                   T_sqltable tablename, int value, int locked_already);
/* Makes the write-back look at elements again; clamps at 0 (logged). */
int simpletable_elems_dbsynced_dec(const char* caller_name, const char* caller_line,
                                   T_sqltable tablename, int value, int locked_already);

/* Index of name in the string table *array of tablename, appended (with
 * synced, when not 0) if missing and add_if_not_found. -1 for a missing
 * argument or an unregistered table, QRV_ENOMATCH when not found. */
int add_name_in_simpletable_strint(T_sqltable tablename, T_strint_array** array, T_map_strint* map,
                                   const char* name, int add_if_not_found, int locked_already,
                                   int synced);

/* Records that element index of table has just been written: flag_or_val is
 * its database id (for the change log an export bit). prof is the profile
 * when known; origtime 0 means now. The caller holds the row lock, except
 * for DT_CONF_PROFILES, whose write-back works on a copy of the pointer
 * array: a missing prof is looked up under conf_profile_array_lock, which
 * must not be taken under a row lock. */
void simpletable_set_elem_synced(T_sqltable table, int index, int flag_or_val, T_profile* prof,
                                 time_t origtime);
