/* todb_cols.h -- what the write-back steps share. A step copies what it
 * writes into arrays of its own under each device's update lock, releases
 * the device, writes from the copies, and takes the device again only to
 * settle or restore its marks; these are the pieces of that. */
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>

#include "devices.h"
#include "sqltables.h"
#include "taviklib.h"

/* One copied value, as the executor reads it at the slot's address. */
union T_colval {
    int num; /* TVT_NUM, TVT_SBOOL */
    int64_t lnum;
    uint64_t bnum;
    double real;
    char* str; /* owned copy, or NULL */
};

/* The various statistics of device_stats, written together by their step
 * (todb_varistat.cpp) and kept by a stop that could not write them. */
#define VSTAT_COLS 10
struct T_statcol {
    const char* column;
    T_valtype type;
    int flags;
};
extern const T_statcol vstat_cols[VSTAT_COLS];
/* A device's statistics as their columns take them; the caller holds its
 * update lock. */
void vstat_values(const T_device_data* d, T_colval v[VSTAT_COLS]);

/* A column of a step's copy array: element stride, value at offset. */
T_stuff_db_columndata todb_col(const char* name, T_valtype type, const void* start, size_t offset,
                               size_t stride, int flags);

/* Copies the value of type at addr into *out (a text as a new copy). */
void todb_copy_value(T_valtype type, const void* addr, T_colval* out);

/* The device's update lock, waited for: no holder keeps it across a
 * statement, and none of them waits for todb_sync_lock. */
void todb_lock(T_devid dev);
void todb_unlock(T_devid dev);
/* Marks the device for the next cycle: something of it is left to write. */
void todb_redirty(T_devid dev);

/* One bulk statement of a step on one table, over the first rows entries of
 * the columns' arrays, or with indexes over those entries; the executor's
 * result. The cycle's probe sees label after the statement. */
long todb_bulk(void* stack_top, MYSQL* db, const char* label, const char* sql, T_sqltable table,
               unsigned short ncols, const T_stuff_db_columndata* cols, T_devid* indexes,
               unsigned int rows, T_stuff_db_columndata* where, short fatal, short reset_when,
               data_convert_callback callb);

/* After a statement of a step, for the tests' probe. */
void todb_probe(MYSQL* db, const char* label);
