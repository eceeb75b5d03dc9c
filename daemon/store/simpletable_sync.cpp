/* simpletable_sync.cpp -- the entry of simple-table synchronisation (checks,
 * locking, clean-up) and the frame of the write to the database: the window
 * of elements, the column arrays, one bulk statement, the marking of the
 * written elements and the synced count. The rows come from one filler per
 * table. */
#include "simpletable_sync.h"

#include <cstdio>
#include <cstring>

#include "dcl.h"

/* Makes each column array hold n elements; they grow to the largest window
 * seen and stay. */
static void reserve_columns(T_sql_simpletable* row, int n) {
    // The arrays are already large enough, so only the first n cells of each column are cleared;
    // values from an earlier write would otherwise show in cells a filler leaves untouched.
    if (row->elems_dbstuff_allocated >= n) {
        for (int c = 0; c < row->cols_elems; c++)
            memset(row->columns[c].array_start, 0, (size_t)n * row->columns[c].element_size);
        return;
    }
    for (int c = 0; c < row->cols_elems; c++) {
        size_t es = row->columns[c].element_size;
        row->columns[c].array_start = quvlib_realloc(
            row->columns[c].array_start, (size_t)row->elems_dbstuff_allocated * es,
            (size_t)n * es, nullptr, 0);
        memset(row->columns[c].array_start, 0, (size_t)n * es);
    }
    // Raised only after the loop, because the old size of every column is computed from the
    // previous capacity.
    row->elems_dbstuff_allocated = n;
}

/* The direction to the database; the caller holds the row lock. */
static int simpletable_write(void* stack_top, const char* trace, MYSQL* db, T_sql_simpletable* row,
                             int update, int specific, int extra_data, int* processed,
                             time_t now, char** msg) {
    /* Tables get their fillers one by one; the others are refused. */
    int (*fill)(T_st_write*) = nullptr;
    // The refusal comes before anything is allocated or counted; its text goes back through msg,
    // which simpletable_sync logs and frees after releasing the lock.
    switch (row->tablename) {
    case DT_DCL:
        fill = simpletable_fill_dcl;
        break;
    default: {
        char text[128];
        snprintf(text, sizeof text, "%s: Table %d is not supported.", "simpletable_sync",
                 (int)row->tablename);
        *msg = quvlib_strdup(text, nullptr);
        return QRV_EINVDATA;
    }
    }

    T_sqltable table = row->tablename;
    int synced = simpletable_elems_dbsynced(table);
    T_st_write w = {};
    w.row = row;
    w.now = now;
    // -1 means the filler gave no count of its own; 0 would be a real count.
    w.dealt = -1;
    w.my_table_elems = simpletable_elems(table);
    // Picks the window. With 10 elements in memory, 1 memory-only, 6 synced and
    // minimal_unsynced_index 0, a plain write takes 10 - 6 - 1 = 3 elements from index 7, and an
    // update takes 9 from index 1. The synced count leaves out memory-only elements, so they are
    // added back to get an array index.
    if (specific) {
        w.vector_elems = 1;
        w.vector_start_index = extra_data;
    } else if (update) {
        w.vector_elems = w.my_table_elems - row->minimal_unsynced_index - row->memonly_elems;
        w.vector_start_index = row->minimal_unsynced_index + row->memonly_elems;
    } else {
        w.vector_elems = w.my_table_elems - synced - row->memonly_elems;
        w.vector_start_index = synced + row->memonly_elems;
    }
    // The scan must not begin before the window: in the plain case above it would start at 0 and
    // is raised to 7.
    w.holetbl_next = specific ? extra_data : row->minimal_unsynced_index;
    if (w.holetbl_next < w.vector_start_index)
        w.holetbl_next = w.vector_start_index;

    int rv = 0;
    // With an empty window nothing is allocated or filled, x stays 0, no statement runs and the
    // synced count is stored unchanged.
    if (w.vector_elems > 0) {
        reserve_columns(row, w.vector_elems);
        w.tbu = (int*)quvlib_alloc((size_t)w.vector_elems * sizeof(int), nullptr);
        rv = fill(&w);
    }

    bool failed = false;
    if (rv == 0 && w.x >= 1) {
        int tableid = table;
        long r = db_prepstuffer(stack_top, "simpletable_sync", trace, db, sql_prep_insert_ondupkey,
                                1, &tableid, (const char**)G_dbtbl, (unsigned short)row->cols_elems,
                                row->columns, nullptr, (unsigned)w.x, nullptr, nullptr, 0,
                                row->fatal, row->reset_when, 0, nullptr);
        // A negative result is an error code. Without keep_on_failure it is only logged: rv stays
        // 0 and the count below still moves past these elements.
        if (r < 0) {
            quvlib_debug_area(0, QDA_DEVDATA | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Failed to synchronize table %s to DB, db_prepstuffer error code "
                              "was %d [%s]",
                              G_dbtbl[table], (int)r, quvlib_retval_string((int)r));
            failed = true;
            if (w.keep_on_failure)
                rv = (int)r;
        } else {
            // Row h need not be element h, since fillers pass elements over; tbu leads back to the
            // element. For tables other than DT_DCL the result counts as the id of the first row,
            // so 40 with three rows gives 40, 41 and 42.
            for (int h = 0; h < w.x; h++)
                simpletable_set_elem_synced(table, w.tbu[h],
                                            table == DT_DCL ? DCL_DB_EXPORT : (int)r + h,
                                            nullptr, now);
        }
    }
    quvlib_free(w.tbu, nullptr);
    // Passed-over elements count as dealt with, or the next plain write would scan them again: 6
    // synced, 2 rows and 1 passed over give 9. The last argument tells the setter that the lock is
    // already held.
    if (!(failed && w.keep_on_failure)) {
        int dealt = w.dealt >= 0 ? w.dealt : w.x + w.jump_counter;
        simpletable_elems_dbsynced(table, synced + dealt, 1);
        if (processed != nullptr)
            *processed += dealt;
    }
    return rv;
}

int simpletable_sync(void* memin_stack_top, const char* caller_name, const char* caller_line,
                     MYSQL* db_conn, T_sqltable tablename, int dbflags, int extra_data,
                     int* processed) {
    int todb = dbflags & DBSF_TO, fromdb = dbflags & DBSF_FROM;
    int update = dbflags & DBSF_UPDATE, specific = dbflags & DBSF_SPECIFIC;
    time_t now = time(nullptr);
    // Without a connection row stays null too, so the connection is tested first below to return
    // QRV_EDBQ rather than QRV_EINVAL.
    T_sql_simpletable* row = db_conn ? simpletable_get(tablename) : nullptr;
    char trace[1024];
    snprintf(trace, sizeof trace, "%s,[%s]:%s", "simpletable_sync", caller_line ? caller_line : "",
             caller_name ? caller_name : "");

    if (db_conn == nullptr)
        return QRV_EDBQ;
    // The flags are 1 and 2, so ! brings both to 0 or 1 before comparing; the test catches calls
    // with neither direction and calls with both.
    if (row == nullptr || !todb == !fromdb)
        return QRV_EINVAL;
    if (specific && extra_data == -1)
        return QRV_EINVAL;
    if ((todb && !(row->dbsync_flags & DBSF_TO)) || (fromdb && !(row->dbsync_flags & DBSF_FROM)) ||
        (update && !(row->dbsync_flags & DBSF_UPDATE)))
        return QRV_EINAPPR;
    // Leaves early, before locking, when nothing is new: 10 elements, 9 synced and 1 memory-only
    // give 10 <= 10. This also ends a DBSF_SPECIFIC write that lacks DBSF_UPDATE.
    if (todb && !update && simpletable_elems(tablename) <=
                               simpletable_elems_dbsynced(tablename) + row->memonly_elems)
        return 0;
    bool ptrtable = row->dbsync_flags & DBSF_PTRTABLE;
    if (ptrtable && tablename != DT_CONF_PROFILES)
        return QRV_EINAPPR;

    /* The profile table works on a copy of its pointer array instead of the lock. */
    if (!ptrtable)
        pthread_mutex_lock(&row->lock);
    char* msg = nullptr;
    int rv;
    if (todb) {
        rv = simpletable_write(memin_stack_top, trace, db_conn, row, update, specific, extra_data,
                               processed, now, &msg);
    } else {
        rv = simpletable_read(memin_stack_top, db_conn, row, update, specific, extra_data, &msg);
    }
    if (!ptrtable)
        pthread_mutex_unlock(&row->lock);
    // Logged only after the unlock, so the row is not held during the output.
    if (msg != nullptr) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR | QDL_NOTHROTTLE, "%s", msg);
        quvlib_free(msg, nullptr);
    }
    return rv;
}
