/* simpletable_sync.cpp -- the entry of simple-table synchronisation (checks,
 * locking, clean-up) and the frame of the write to the database: the window
 * of elements, the column arrays, one bulk statement, the marking of the
 * written elements and the synced count. The rows come from one filler per
 * table.
 *
 * The row lock guards the registry array that pushes and listeners append
 * to, so it is held only to copy the rows and to mark them: the statement
 * runs between the two. Writers of one table are serialised by its write
 * lock instead, which also guards the row's column arrays. The synced count
 * moves only after the statement succeeded. */
#include "simpletable_sync.h"

#include <cstdio>
#include <cstring>

#include "dcl.h"
#include "simcards.h"

/* One per registry row, same order as ssqltbl. */
static pthread_mutex_t write_locks[SIMPLETABLES] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
};

/* Makes each column array hold n elements, cleared; they grow to the
 * largest window seen and stay. */
static void reserve_columns(T_sql_simpletable* row, int n) {
    for (int c = 0; c < row->cols_elems; c++) {
        size_t es = row->columns[c].element_size;
        if (row->elems_dbstuff_allocated < n)
            row->columns[c].array_start =
                quvlib_realloc(row->columns[c].array_start,
                               (size_t)row->elems_dbstuff_allocated * es, (size_t)n * es, nullptr, 0);
        memset(row->columns[c].array_start, 0, (size_t)n * es);
    }
    if (row->elems_dbstuff_allocated < n)
        row->elems_dbstuff_allocated = n;
}

/* Filler of each table the write supports. */
static int (*filler_of(T_sqltable table))(T_st_write*) {
    switch (table) {
    case DT_DCL:
        return simpletable_fill_dcl;
    case DT_FWFNAMES:
    case DT_MODELS:
        return simpletable_fill_names;
    case DT_CONF_GROUPS:
        return simpletable_fill_groups;
    case DT_CONF_KEYS:
        return simpletable_fill_keys;
    case DT_AGENT_VERSIONS:
        return simpletable_fill_agentver;
    case DT_UMS:
        return simpletable_fill_umods;
    case DT_SIM_CARDS:
        return simpletable_fill_simcards;
    default:
        return nullptr;
    }
}

/* The direction to the database for every table but the profiles; the
 * caller holds the table's write lock. */
static int simpletable_write(void* stack_top, const char* trace, MYSQL* db, T_sql_simpletable* row,
                             int update, int specific, int extra_data, int* processed,
                             time_t now, char** msg) {
    T_sqltable table = row->tablename;
    int (*fill)(T_st_write*) = filler_of(table);
    if (fill == nullptr) {
        char text[128];
        snprintf(text, sizeof text, "%s: Table %d is not supported.", "simpletable_sync",
                 (int)table);
        *msg = quvlib_strdup(text, nullptr);
        return QRV_EINVDATA;
    }

    T_st_write w = {};
    w.row = row;
    w.now = now;
    w.dealt = -1;
    w.first_id = -1;
    /* A key is written only after its group: the groups' lock comes first. */
    T_sql_simpletable* groups = table == DT_CONF_KEYS ? simpletable_get(DT_CONF_GROUPS) : nullptr;
    if (groups)
        pthread_mutex_lock(&groups->lock);
    pthread_mutex_lock(&row->lock);
    int synced = simpletable_elems_dbsynced(table);
    w.my_table_elems = simpletable_elems(table);
    if (table == DT_SIM_CARDS) {
        /* Changed cards are listed, wherever they lie. */
        w.vector_elems = simcards_changed_elems;
        w.vector_start_index = 0;
    } else if (specific) {
        w.vector_elems = 1;
        w.vector_start_index = extra_data;
    } else if (update) {
        w.vector_elems = w.my_table_elems - row->minimal_unsynced_index - row->memonly_elems;
        w.vector_start_index = row->minimal_unsynced_index + row->memonly_elems;
    } else {
        w.vector_elems = w.my_table_elems - synced - row->memonly_elems;
        w.vector_start_index = synced + row->memonly_elems;
    }
    w.holetbl_next = specific ? extra_data : row->minimal_unsynced_index;
    if (w.holetbl_next < w.vector_start_index)
        w.holetbl_next = w.vector_start_index;
    if (w.vector_elems > 0) {
        reserve_columns(row, w.vector_elems);
        w.tbu = (int*)quvlib_alloc((size_t)w.vector_elems * sizeof(int), nullptr);
        w.ids = (int*)quvlib_alloc((size_t)w.vector_elems * sizeof(int), nullptr);
        fill(&w);
    }
    pthread_mutex_unlock(&row->lock);
    if (groups)
        pthread_mutex_unlock(&groups->lock);

    long r = 0;
    if (w.x >= 1) {
        int tableid = table;
        int expected = (int)w.first_id;
        r = db_prepstuffer(stack_top, "simpletable_sync", trace, db, sql_prep_insert_ondupkey, 1,
                           &tableid, (const char**)G_dbtbl, (unsigned short)row->cols_elems,
                           row->columns, nullptr, (unsigned)w.x, w.first_id >= 0 ? &expected : nullptr,
                           nullptr, 0, row->fatal, row->reset_when, 0, nullptr);
        if (r < 0)
            quvlib_debug_area(0, QDA_DEVDATA | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Failed to synchronize table %s to DB, db_prepstuffer error code "
                              "was %d [%s]",
                              G_dbtbl[table], (int)r, quvlib_retval_string((int)r));
    }

    pthread_mutex_lock(&row->lock);
    if (w.written) {
        w.written(&w, r >= 0);
    } else if (r >= 0) {
        for (int h = 0; h < w.x; h++)
            simpletable_set_elem_synced(table, w.tbu[h], table == DT_DCL ? DCL_DB_EXPORT : w.ids[h],
                                        nullptr, now);
        int dealt = w.dealt >= 0 ? w.dealt : w.x + w.jump_counter;
        simpletable_elems_dbsynced(table, simpletable_elems_dbsynced(table) + dealt, 1);
        if (processed != nullptr)
            *processed += dealt;
    }
    pthread_mutex_unlock(&row->lock);
    quvlib_free(w.tbu, nullptr);
    quvlib_free(w.ids, nullptr);
    quvlib_free(w.textbuf, nullptr);
    return r < 0 ? (int)r : 0;
}

int simpletable_sync(void* memin_stack_top, const char* caller_name, const char* caller_line,
                     MYSQL* db_conn, T_sqltable tablename, int dbflags, int extra_data,
                     int* processed) {
    int todb = dbflags & DBSF_TO, fromdb = dbflags & DBSF_FROM;
    int update = dbflags & DBSF_UPDATE, specific = dbflags & DBSF_SPECIFIC;
    time_t now = time(nullptr);
    T_sql_simpletable* row = db_conn ? simpletable_get(tablename) : nullptr;
    char trace[1024];
    snprintf(trace, sizeof trace, "%s,[%s]:%s", "simpletable_sync", caller_line ? caller_line : "",
             caller_name ? caller_name : "");

    if (db_conn == nullptr)
        return QRV_EDBQ;
    if (row == nullptr || !todb == !fromdb)
        return QRV_EINVAL;
    if (specific && extra_data == -1)
        return QRV_EINVAL;
    if ((todb && !(row->dbsync_flags & DBSF_TO)) || (fromdb && !(row->dbsync_flags & DBSF_FROM)) ||
        (update && !(row->dbsync_flags & DBSF_UPDATE)))
        return QRV_EINAPPR;
    if (todb && !update && simpletable_elems(tablename) <=
                               simpletable_elems_dbsynced(tablename) + row->memonly_elems)
        return 0;
    bool ptrtable = row->dbsync_flags & DBSF_PTRTABLE;
    if (ptrtable && tablename != DT_CONF_PROFILES)
        return QRV_EINAPPR;

    char* msg = nullptr;
    int rv;
    if (todb && ptrtable) {
        rv = simpletable_write_profiles(memin_stack_top, trace, db_conn, row, update, specific,
                                        extra_data, processed, now, &msg);
    } else if (todb) {
        pthread_mutex_t* wl = &write_locks[row - ssqltbl];
        pthread_mutex_lock(wl);
        rv = simpletable_write(memin_stack_top, trace, db_conn, row, update, specific, extra_data,
                               processed, now, &msg);
        pthread_mutex_unlock(wl);
    } else {
        /* The read takes the row lock (the profiles work on their pointer copy). */
        if (!ptrtable)
            pthread_mutex_lock(&row->lock);
        rv = simpletable_read(memin_stack_top, db_conn, row, update, specific, extra_data, &msg);
        if (!ptrtable)
            pthread_mutex_unlock(&row->lock);
    }
    if (msg != nullptr) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR | QDL_NOTHROTTLE, "%s", msg);
        quvlib_free(msg, nullptr);
    }
    return rv;
}
