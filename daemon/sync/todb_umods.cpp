/* todb_umods.cpp -- the user-module step of the memory-to-database cycle:
 * the modules added to and removed from each device of umod_list, gathered
 * under the device's update lock and the DT_UMS lock (released before every
 * statement), written in batches; an entry leaves its operation only after
 * its batch was written. A device's list counts as written, up to the change
 * time seen when it was gathered, only when no operation is left on it;
 * otherwise it is marked for the next cycle. */
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "tavikw.h"
#include "todb_cols.h"
#include "todb_lists.h"
#include "todb_steps.h"

int sqlbatch_umadd = 1000;
int sqlbatch_umdel = 600;

/* One module operation as gathered. */
struct T_umod_row {
    int id_device;
    int module;   /* the module's row id */
    int position; /* in the device's user_modules */
    int index;    /* element of the registry */
};

/* Three growing lists of operations: additions, removals. */
struct T_umod_ops {
    T_umod_row* row;
    int count, room;
};

static void ops_add(T_umod_ops* l, const T_umod_row& r) {
    if (l->count + 1 >= l->room) {
        int grown = l->room * 2;
        l->row = (T_umod_row*)quvlib_realloc(l->row, (size_t)l->room * sizeof(T_umod_row),
                                             (size_t)grown * sizeof(T_umod_row), nullptr, 0);
        l->room = grown;
    }
    l->row[l->count++] = r;
}

/* The device's entry of a row, while it still names the row's module. */
static T_umod_memory* row_entry(const T_umod_row* r) {
    T_device_data* d = &d_devices[r->id_device];
    if (r->position >= d->user_modules_elems || d->user_modules[r->position].index != r->index)
        return nullptr;
    return &d->user_modules[r->position];
}

/* Entries of a written batch leave their operation, each logged. */
static void settle_batch(const T_umod_row* rows, int n, T_umod_oper from, T_umod_oper to,
                         const char* fmt) {
    for (int i = 0; i < n; i++) {
        T_devid dev = (T_devid)rows[i].id_device;
        char idstr[5];
        didstr_fast(idstr, dev);
        todb_lock(dev);
        T_umod_memory* e = row_entry(&rows[i]);
        if (e && e->db_operation_todo == from) {
            e->db_operation_todo = to;
            simpletable_lock(DT_UMS);
            const T_user_module* m = &user_modules[rows[i].index];
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_INFO, fmt, m->name,
                              m->version ? m->version : "<no version>", (int)dev, idstr);
            simpletable_unlock(DT_UMS);
        }
        todb_unlock(dev);
    }
}

/* Writes one list in batches; the failed entries keep their operation. */
static int write_ops(void* stk, MYSQL* db, T_umod_ops* l, int batch, const char* sql,
                     const char* label, const char* errmsg, T_umod_oper from, T_umod_oper to,
                     const char* donefmt) {
    int rv = 0;
    for (int first = 0; first < l->count; first += batch) {
        int n = l->count - first < batch ? l->count - first : batch;
        T_umod_row* f = &l->row[first];
        T_stuff_db_columndata cols[2] = {
            todb_col("id_device", TVT_NUM, f, offsetof(T_umod_row, id_device),
                     sizeof(T_umod_row), 0),
            todb_col("module", TVT_NUM, f, offsetof(T_umod_row, module), sizeof(T_umod_row), 0),
        };
        if (todb_bulk(stk, db, label, sql, DT_DEVUMS, 2, cols, nullptr, (unsigned)n, nullptr, 1, 2,
                      nullptr) < 0) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "%s", errmsg);
            rv = QRV_EDBQ;
            continue;
        }
        settle_batch(f, n, from, to, donefmt);
    }
    return rv;
}

int todb_write_umods(void* stack_top, MYSQL* db_conn) {
    T_umod_ops add = {(T_umod_row*)quvlib_alloc(40 * sizeof(T_umod_row), nullptr), 0, 40};
    T_umod_ops del = {(T_umod_row*)quvlib_alloc(20 * sizeof(T_umod_row), nullptr), 0, 20};
    time_t* seen = (time_t*)quvlib_alloc((size_t)umlc * sizeof(time_t), nullptr);

    for (int i = 0; i < umlc; i++) {
        T_devid dev = umod_list[i];
        todb_lock(dev);
        const T_device_data* d = &d_devices[dev];
        seen[i] = d->user_modules_last_update;
        simpletable_lock(DT_UMS);
        for (int y = 0; y < d->user_modules_elems; y++) {
            const T_umod_memory* e = &d->user_modules[y];
            uint16_t dbidx = user_modules[e->index].dbidx;
            if (dbidx == 0)
                continue; /* no row yet: the device stays listed */
            T_umod_row r = {dev, dbidx, y, e->index};
            if (e->db_operation_todo == UMOD_ADD)
                ops_add(&add, r);
            else if (e->db_operation_todo == UMOD_REMOVE)
                ops_add(&del, r);
        }
        simpletable_unlock(DT_UMS);
        todb_unlock(dev);
    }

    int rv = write_ops(stack_top, db_conn, &add, sqlbatch_umadd > 0 ? sqlbatch_umadd : 1,
                       sql_prep_insert_ondupkey, "umod:add",
                       "Error when storing newly added UMs for devices.", UMOD_ADD, UMOD_NOOP,
                       "Added UM %s version %s to device. [%d:%s]");
    int r2 = write_ops(stack_top, db_conn, &del, sqlbatch_umdel > 0 ? sqlbatch_umdel : 1,
                       sql_prep_delete_where_in, "umod:del",
                       "Error when storing UMs removed from devices.", UMOD_REMOVE, UMOD_SKIPDEAD,
                       "Removed UM %s version %s from device. [%d:%s]");
    rv = rv ? rv : r2;

    /* Stamped with the change time seen, not the clock: a change in the
     * same second as the write keeps the device listed. */
    for (int i = 0; i < umlc; i++) {
        T_devid dev = umod_list[i];
        todb_lock(dev);
        T_device_data* d = &d_devices[dev];
        int left = 0;
        for (int y = 0; y < d->user_modules_elems && !left; y++)
            left = d->user_modules[y].db_operation_todo == UMOD_ADD ||
                   d->user_modules[y].db_operation_todo == UMOD_REMOVE;
        if (left)
            deviceflag_add(dev, MEM_DIRTY);
        else if (d->user_modules_last_sync < seen[i])
            d->user_modules_last_sync = seen[i];
        todb_unlock(dev);
    }
    quvlib_free(seen, nullptr);
    quvlib_free(add.row, nullptr);
    quvlib_free(del.row, nullptr);
    return rv;
}
