/* simpletable_sync.h -- the one entry that moves a simple table between
 * memory and the database, one direction per call, and the state of one
 * write that the per-table row fillers share. */
#pragma once

#include <mysql.h>

#include <ctime>

#include "simpletables.h"

/* Moves table tablename in the direction of dbflags (DBSF_TO or DBSF_FROM,
 * with DBSF_UPDATE / DBSF_SPECIFIC). extra_data: the element index or row id
 * with DBSF_SPECIFIC, else -1. *processed, when given, is raised by the
 * elements the write dealt with. 0; QRV_EDBQ without a connection; QRV_EINVAL
 * for a bad call; QRV_EINAPPR when the table does not admit it; QRV_EINVDATA
 * for a table whose write is not supported; a write's failed statement's
 * code, with its elements left for the next write and *processed raised only
 * by what was written (no statement runs under the row lock). A read: 0
 * (also when the table did not change since the last read); QRV_EDBQ when
 * the SELECT failed; QRV_ENOTIMPLEMENTED for a table that cannot be read;
 * QRV_EFULL for a second read of the agent profiles; QRV_EINVDATA when an id
 * does not follow the memory index in a table whose ids are the index; 1 for
 * a key whose group is not in memory; an owner's get-or-create code. */
int simpletable_sync(void* memin_stack_top, const char* caller_name, const char* caller_line,
                     MYSQL* db_conn, T_sqltable tablename, int dbflags, int extra_data,
                     int* processed);

/* The integer of a TVT_NUM column text (0 for any other type); NULL gives 0,
 * logged when the column is not zero-is-NULL. keystr and extstr name the
 * column in that line. */
int db_read_int(T_var_value varval, const char* keystr, const char* extstr, const char* dbstr);

/* Set once the agent profiles were read; they are read once per run. */
extern uint16_t aprof_initialized;

/* The direction from the database; the caller holds the row lock except for
 * DT_CONF_PROFILES. *msg receives a result message to log. */
int simpletable_read(void* stack_top, MYSQL* db, T_sql_simpletable* row, int update, int specific,
                     int extra_data, char** msg);

/* ---- Shared by the read and its row handlers ---- */

/* One read call; a handler sees one row at a time. */
struct T_st_read {
    void* stack_top;
    MYSQL* db;
    T_sql_simpletable* row;
    int my_table_elems;
    int result; /* a handler that stops the read puts its code here */
    char** msg;
};

/* What a row handler did with its row. */
enum T_st_rowfate : int {
    STR_PASSED = 0, /* passed over */
    STR_TAKEN = 1,  /* taken: counted as synced */
    STR_STOP = 2,   /* the read ends with r->result */
};

/* Row handlers: raw are the row's column texts (NULL for NULL), v the same
 * columns parsed by the registry's types (a NULL number reads 0). */
typedef T_st_rowfate (*T_st_rowhandler)(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_strint(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_group(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_key(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_agentver(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_umod(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_aprof(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_custscript(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_profile(T_st_read* r, char** raw, const T_linked_data* v);
T_st_rowfate simpletable_read_simcard(T_st_read* r, char** raw, const T_linked_data* v);

/* Sets *msg to a new text made from fmt. */
void simpletable_msg(char** msg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- Shared by the write and its row fillers ---- */

/* One write call. Under the row lock a filler copies rows 0..x-1 into the
 * row's column arrays (vector_elems of them; texts that may move are copied
 * into textbuf), records each row's element in tbu and its database id in
 * ids, and moves holetbl_next and jump_counter as it scans. The statement
 * runs after the lock is released; the marking takes it again. */
struct T_st_write {
    T_sql_simpletable* row;
    int my_table_elems;
    int vector_elems;
    int vector_start_index;
    int holetbl_next; /* next element a scan looks at */
    int x;            /* rows filled */
    int jump_counter; /* elements passed over */
    int* tbu;         /* element index of each row */
    int* ids;         /* database id of each row */
    long first_id;    /* id the executor reports for row 0; -1: the database's own */
    char* textbuf;    /* owned by the write, freed after the statement */
    time_t now;
    int dealt; /* elements the synced count moves past on success, when the
                * filler knows better than x + jump_counter */
    /* Instead of the frame's marking, after the statement (ok: it succeeded);
     * under the row lock. */
    void (*written)(T_st_write* w, int ok);
};

/* Column c of row r of the write's arrays. */
template <typename T> inline T* st_cell(T_st_write* w, int c, int r) {
    return (T*)((char*)w->row->columns[c].array_start + (size_t)r * w->row->columns[c].element_size);
}

/* Fillers; 0. */
int simpletable_fill_dcl(T_st_write* w);      /* change-log items of the processed store */
int simpletable_fill_names(T_st_write* w);    /* firmware file names, model names */
int simpletable_fill_groups(T_st_write* w);   /* configuration key groups */
int simpletable_fill_keys(T_st_write* w);     /* configuration keys of stored groups */
int simpletable_fill_agentver(T_st_write* w); /* agent versions */
int simpletable_fill_umods(T_st_write* w);    /* user modules */
int simpletable_fill_simcards(T_st_write* w); /* SIM cards of simcards_changed */

/* The write of DT_CONF_PROFILES over a copy of the pointer array: rows for
 * profiles without a database id, devices.automatic_profile, and the values
 * of every profile not yet synced. Serialised with every other write of
 * profiles. Result as simpletable_sync's; *msg may receive a result message. */
int simpletable_write_profiles(void* stack_top, const char* trace, MYSQL* db,
                               T_sql_simpletable* row, int update, int specific, int extra_data,
                               int* processed, time_t now, char** msg);
