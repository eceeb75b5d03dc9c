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
 * for a table whose write is not supported; QRV_ENOTIMPLEMENTED for a read;
 * a failed statement's code where the table keeps its elements for a retry. */
int simpletable_sync(void* memin_stack_top, const char* caller_name, const char* caller_line,
                     MYSQL* db_conn, T_sqltable tablename, int dbflags, int extra_data,
                     int* processed);

/* ---- Shared by the write and its row fillers ---- */

/* One write call. A filler writes rows 0..x-1 into the row's column arrays
 * (vector_elems of them), records each row's element in tbu, and moves
 * holetbl_next and jump_counter as it scans. */
struct T_st_write {
    T_sql_simpletable* row;
    int my_table_elems;
    int vector_elems;
    int vector_start_index;
    int holetbl_next; /* next element a scan looks at */
    int x;            /* rows filled */
    int jump_counter; /* elements passed over */
    int* tbu;         /* element index of each row */
    time_t now;
    int dealt;           /* elements dealt with, when the filler knows better than x + jump_counter */
    int keep_on_failure; /* a failed statement leaves the synced count alone */
};

/* Column c of row r of the write's arrays. */
template <typename T> inline T* st_cell(T_st_write* w, int c, int r) {
    return (T*)((char*)w->row->columns[c].array_start + (size_t)r * w->row->columns[c].element_size);
}

/* Change-log items of the processed store; 0. */
int simpletable_fill_dcl(T_st_write* w);
