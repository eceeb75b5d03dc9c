/* todb_cols.cpp -- copy slots, columns, device locks and the bulk call of
 * the write-back steps. */
#include "todb_cols.h"

#include <cstring>

#include "registry.h"
#include "todb_syncer.h"

// Describes columns over a step's copied rows, deep-copies device values into those rows and
// passes the columns to the statement executor. In the key step, values are copied under
// todb_lock, the device is released, and todb_bulk then writes from the copies. Its result decides
// whether that step takes the lock again to restore the marks.
T_stuff_db_columndata todb_col(const char* name, T_valtype type, const void* start, size_t offset,
                               size_t stride, int flags) {
    T_stuff_db_columndata c{};
    c.valtype = type;
    c.array_start = const_cast<void*>(start);
    // Entry i is read at start + offset + i * stride; with 8-byte values, write_rows gives slot 2
    // offset 8 + 2 * 8 = 24.
    c.offset = offset;
    c.element_size = stride;
    c.indicator = type == TVT_STR ? (char)STMT_INDICATOR_NTS : 0;
    c.columnname = name;
    c.flags = flags;
    c.key = KEY_NONE;
    return c;
}

void todb_copy_value(T_valtype type, const void* addr, T_colval* out) {
    // Clears the whole union, so a shorter num leaves no stale bytes and an unlisted type yields
    // zero.
    memset(out, 0, sizeof *out);
    switch (type) {
    case TVT_NUM:
    case TVT_SBOOL:
        memcpy(&out->num, addr, sizeof out->num);
        break;
    case TVT_LONG:
    case TVT_ULONG:
        memcpy(&out->lnum, addr, sizeof out->lnum);
        break;
    case TVT_FLO:
        memcpy(&out->real, addr, sizeof out->real);
        break;
    case TVT_STR: {
        const char* s;
        // addr locates the char pointer, not the text; write_table later frees the copy.
        memcpy(&s, addr, sizeof s);
        out->str = s ? quvlib_strdup(s, nullptr) : nullptr;
        break;
    }
    default:
        break;
    }
}

void todb_lock(T_devid dev) {
    lock_deviceupd(dev, LCK_SYNCER_TODB, 0);
}

void todb_unlock(T_devid dev) {
    unlock_deviceupd(dev);
}

void todb_redirty(T_devid dev) {
    // Takes the lock itself; settle_batch, already holding it, calls deviceflag_add directly.
    todb_lock(dev);
    deviceflag_add(dev, MEM_DIRTY);
    todb_unlock(dev);
}

void todb_probe(MYSQL* db, const char* label) {
    if (todb_cycle_probe)
        todb_cycle_probe(db, label);
}

long todb_bulk(void* stack_top, MYSQL* db, const char* label, const char* sql, T_sqltable table,
               unsigned short ncols, const T_stuff_db_columndata* cols, T_devid* indexes,
               unsigned int rows, T_stuff_db_columndata* where, short fatal, short reset_when,
               data_convert_callback callb) {
    const int tableids[] = {table};
    long rv = db_prepstuffer(stack_top, "todb_syncer", label, db, sql, 1, tableids,
                             const_cast<const char**>(G_dbtbl), ncols, cols, indexes, rows, nullptr,
                             where, 0, fatal, reset_when, 0, callb);
    // Runs after failures too; write_rows treats a negative rv as failure.
    todb_probe(db, label);
    return rv;
}
