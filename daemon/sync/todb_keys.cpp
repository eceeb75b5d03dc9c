/* todb_keys.cpp -- the key and custom-value step of the memory-to-database
 * cycle: column set-up from the key table, collection of each device's
 * changed keys and custom slots (values copied into one row per device and
 * table, bits cleared, under its update lock), one statement per table,
 * set of changed columns and batch, and the marks of a failed batch set
 * again so that the next cycle writes exactly those. The devices columns
 * stay marked in flight until their statement returned (inflight.h).
 *
 * A statement writes only columns each of its devices changed: a column
 * left out of a device's change may hold in memory what the database must
 * not get (a held-back version, a value never loaded), so devices that
 * changed different columns go in different statements. Sets with few
 * devices are written column by column instead, so that scattered changes
 * never cost more statements than one per column and batch. */
#include <algorithm>
#include <cstring>
#include <vector>

#include "inflight.h"
#include "keytarget.h"
#include "tavikw.h"
#include "todb_keys.h"
#include "todb_lists.h"
#include "todb_steps.h"

T_rich_column_data oc_data[TDB_KEYCOLS];
T_rich_column_data cs_data[CS_TYPES][CUST_VALUES];
const char* const custcolnames[CS_TYPES * CUST_VALUES] = {
    "num1", "num2", "num3", "num4", "num5", "num6", "num7", "num8", "num9",
    "txt1", "txt2", "txt3", "txt4", "txt5", "txt6", "txt7", "txt8", "txt9",
    "flo1", "flo2", "flo3", "flo4", "flo5", "flo6", "flo7", "flo8", "flo9",
};
int fwvers[DEVID_SLOTS];
int s_fwfnames[DEVID_SLOTS];
int s_modelnames[DEVID_SLOTS];
int sqlbatch_data = 1000;

/* Devices below this many with one set of changed columns are written
 * column by column with the other such devices of their table. */
#define TDB_SET_MIN 64
#define TDB_SETS_MAX 16 /* sets of several columns per table and cycle */

#define TDB_KEYTABLES 3 /* device_custom_fields, then the key columns' tables */
#define TDB_ROWVALS (CS_TYPES * CUST_VALUES) /* most columns of one table */

/* The copied rows of one table: per device its number, the mask of the
 * slots it changed and the slots' values, stride bytes apart. */
struct T_keytable {
    T_sqltable table;
    int ncols;
    T_rich_column_data* col[TDB_ROWVALS]; /* the column of each slot */
    char* rows;
    size_t stride;
    int items, allocated;
};

/* Where a row's fields lie. */
#define ROW_DEV 0
#define ROW_MASK 4
#define ROW_VALS 8

static T_keytable keytabs[TDB_KEYTABLES];
static int nkeytabs;

#define KEYBIT(k) (1u << ((k) - 1))

/* The step's counters, for its summary line. */
struct T_keystep_counts {
    int devices;  /* d.done */
    int mdnf;     /* d.ign: listed without any bit */
    int items;    /* i.done */
    int nrf;      /* i.nrf: bits of keys never written */
    int flagkept; /* i.kept: devices left with bits */
};

static void keycol_fail(int key, const char* msg) {
    quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, msg, key);
}

/* The value column of key k, or 0 leaving it disabled (logged). */
static int keycol_value(int k, T_rich_column_data* c) {
    const T_keystruct* r = &G_keydata[k];
    T_stuff_db_columndata* v = &c->coldata[1];
    int flags = PSF_NONE;
    if (r->datab_flags & BF_STATUPD)
        flags |= PSF_STAT;
    if (r->datab_flags & BF_UNIXTIME)
        flags |= PSF_UNIXTIME;
    if (r->datab_flags & BF_ZERONULL)
        flags |= PSF_ZERO_IS_NULL;

    /* The three ids are read from this step's own per-device arrays. */
    const int* ids = k == KEY_FWVER       ? fwvers
                     : k == KEY_FWFNAME   ? s_fwfnames
                     : k == KEY_MODELNAME ? s_modelnames
                                          : nullptr;
    T_valtype type = r->dstype;
    if (k != KEY_FWVER) {
        int vflags = 0, *ip = nullptr;
        char** sp = nullptr;
        double* dp = nullptr;
        long* lp = nullptr;
        uint64_t* up = nullptr;
        int rv = get_target((T_key_uids)k, DK_NONE, 0, &type, &vflags, &ip, &sp, &dp, &lp, &up);
        if (rv != 0 && rv != QRV_EDISCARD) {
            keycol_fail(k, "Key %d data availability error - unable to get location for this "
                           "key, please report bug. This key will not be updated from device to DB.");
            return 0;
        }
        const void* field = type == TVT_NUM || type == TVT_SBOOL ? (const void*)ip
                            : type == TVT_LONG                   ? (const void*)lp
                            : type == TVT_STR                    ? (const void*)sp
                            : type == TVT_FLO                    ? (const void*)dp
                            : type == TVT_ULONG                  ? (const void*)up
                                                                 : nullptr;
        if (!field) {
            keycol_fail(k, "Key %d internal type error - please report bug. This key will not be "
                           "updated from device to DB.");
            return 0;
        }
        if (type != r->dstype) {
            keycol_fail(k, "Key %d data type mismatch - does not match G_keydata, please report "
                           "as a bug. This key will not be updated from device to DB.");
            return 0;
        }
        if (!ids) {
            const char* base;
            if (r->ds == DS_MAIN) {
                base = (const char*)&a_devices[0];
                c->src_stride = sizeof(T_device);
            } else if (r->ds == DS_DATA) {
                base = (const char*)&d_devices[0];
                c->src_stride = sizeof(T_device_data);
            } else {
                keycol_fail(k, "Key %d data type error - does not match G_keydata, please report "
                               "as a bug. This key will not be updated from device to DB.");
                return 0;
            }
            c->src = base;
            c->src_offset = (unsigned long)((const char*)field - base);
        }
    }
    if (ids) {
        type = TVT_NUM;
        flags |= PSF_ZERO_IS_NULL;
        c->src = (const char*)ids;
        c->src_offset = 0;
        c->src_stride = sizeof(int);
    }
    if (c->src_offset > TDB_KEYOFFSET_MAX) {
        keycol_fail(k, "Key %d offset check error - Invalid offset, please report bug. This key "
                       "will not be updated from device to DB.");
        return 0;
    }
    const char* name = k == KEY_FWVER ? "os_ver" : k == KEY_FWFNAME ? "fwfname"
                       : k == KEY_MODELNAME                       ? "model"
                                                                  : r->dbattr;
    *v = todb_col(name, type, nullptr, 0, sizeof(T_colval), flags);
    if (k == KEY_SNMPSUBTYPE) {
        v->flags |= PSF_DATACONVERT;
        v->key = KEY_SNMPSUBTYPE;
    }
    return 1;
}

/* The copied-row table of t, added when new; NULL when there is no room. */
static T_keytable* keytable_of(T_sqltable t) {
    for (int i = 0; i < nkeytabs; i++)
        if (keytabs[i].table == t)
            return &keytabs[i];
    if (nkeytabs == TDB_KEYTABLES)
        return nullptr;
    T_keytable* kt = &keytabs[nkeytabs++];
    kt->table = t;
    return kt;
}

/* Gives c the next slot of its table's rows; 0 when the table has no room. */
static int keycol_place(T_rich_column_data* c) {
    T_keytable* kt = keytable_of(c->table);
    if (!kt || kt->ncols == TDB_ROWVALS)
        return 0;
    c->slot = (uint16_t)kt->ncols;
    kt->col[kt->ncols++] = c;
    return 1;
}

void todb_keycols_setup() {
    for (int i = 0; i < nkeytabs; i++)
        quvlib_free(keytabs[i].rows, nullptr);
    memset(keytabs, 0, sizeof keytabs);
    nkeytabs = 0;
    memset(oc_data, 0, sizeof oc_data);
    for (int k = 0; k < TDB_KEYCOLS; k++)
        oc_data[k].coldata[0] = todb_col("id_device", TVT_NUM, nullptr, 0, sizeof(int), 0);
    memset(cs_data, 0, sizeof cs_data);
    static const T_valtype cs_types[CS_TYPES] = {TVT_LONG, TVT_STR, TVT_FLO};
    for (int t = 0; t < CS_TYPES; t++)
        for (int s = 0; s < CUST_VALUES; s++) {
            T_rich_column_data* c = &cs_data[t][s];
            c->table = DT_CUSTOM_DATA;
            c->coldata[0] = todb_col("id_device", TVT_NUM, nullptr, 0, sizeof(int), 0);
            c->coldata[1] = todb_col(custcolnames[t * CUST_VALUES + s], cs_types[t], nullptr, 0,
                                     sizeof(T_colval), 0);
            keycol_place(c);
        }
    for (int k = KEY_HOSTNAME; k < KEY_MAX_MULTI; k++) {
        if (k == KEY_REBOOT || k == KEY_CUSTOM)
            continue;
        const T_keystruct* r = &G_keydata[k];
        if (r->type == TVT_NONE || r->ds == DS_INVAL || !r->dbattr ||
            (r->datab_flags & BF_MEMONLY) || r->table == DT_NONE)
            continue;
        T_rich_column_data* c = &oc_data[k];
        c->table = r->table;
        if (!keycol_value(k, c))
            continue;
        if (!keycol_place(c)) {
            keycol_fail(k, "Key %d data type error - does not match G_keydata, please report as "
                           "a bug. This key will not be updated from device to DB.");
            continue;
        }
        c->enabled = 1;
    }
}

/* Row r of kt. */
static char* row_at(const T_keytable* kt, int r) {
    return kt->rows + (size_t)r * kt->stride;
}

static int row_dev(const T_keytable* kt, int r) {
    int dev;
    memcpy(&dev, row_at(kt, r) + ROW_DEV, sizeof dev);
    return dev;
}

static uint32_t row_mask(const T_keytable* kt, int r) {
    uint32_t m;
    memcpy(&m, row_at(kt, r) + ROW_MASK, sizeof m);
    return m;
}

static T_colval* row_val(const T_keytable* kt, int r, int slot) {
    return (T_colval*)(row_at(kt, r) + ROW_VALS + (size_t)slot * sizeof(T_colval));
}

/* Copies dev's value of column c into dev's row of c's table, which is the
 * table's last row when dev already has one (devices are collected one at
 * a time). */
static void queue_value(T_rich_column_data* c, T_devid dev, const void* addr) {
    T_keytable* kt = keytable_of(c->table);
    if (kt->items == 0 || row_dev(kt, kt->items - 1) != dev) {
        if (kt->stride == 0)
            kt->stride = ROW_VALS + (size_t)kt->ncols * sizeof(T_colval);
        if (kt->items == kt->allocated) {
            int grown = 2 * kt->allocated + 256;
            kt->rows = (char*)quvlib_realloc(kt->rows, (size_t)kt->allocated * kt->stride,
                                             (size_t)grown * kt->stride, nullptr, 0);
            kt->allocated = grown;
        }
        char* row = row_at(kt, kt->items++);
        memset(row, 0, kt->stride);
        int d = dev;
        memcpy(row + ROW_DEV, &d, sizeof d);
    }
    int r = kt->items - 1;
    uint32_t m = row_mask(kt, r) | 1u << c->slot;
    memcpy(row_at(kt, r) + ROW_MASK, &m, sizeof m);
    todb_copy_value(c->coldata[1].valtype, addr, row_val(kt, r, c->slot));
}

/* The changed custom slots of dev, bits cleared as they are queued. */
static void collect_custom(T_devid dev, T_cust_vector* cv) {
    for (int t = 0; t < CS_TYPES; t++)
        for (int s = 0; s < CUST_VALUES; s++) {
            if (!(cv->mask_upd[t] & (1u << s)))
                continue;
            cv->mask_upd[t] &= ~(1u << s);
            const void* addr = t == CS_TYPE_NUM   ? (const void*)&cv->nums[s]
                               : t == CS_TYPE_TXT ? (const void*)&cv->txts[s]
                                                  : (const void*)&cv->flos[s];
            queue_value(&cs_data[t][s], dev, addr);
        }
}

void todb_key_sources(T_devid dev, const T_device_data* d) {
    fwvers[dev] = d->fw_version ? d->fw_version->db_value : 0;
    s_fwfnames[dev] = d->fwfname;
    s_modelnames[dev] = d->modelname;
}

T_keywrite todb_key_choice(int j, T_devid dev, const T_device_data* d) {
    if (j <= 0 || j >= TDB_KEYCOLS || !tbl_can_sync_into_db[j] || !G_keydata[j].dbattr)
        return KW_NOCOL;
    if (!oc_data[j].enabled)
        return KW_OFF;
    /* Without a version there is no entry to wait for: NULL. */
    if (j == KEY_FWVER && !d->fw_version)
        return KW_WRITE;
    return can_sync_into_db((T_key_uids)j, dev) ? KW_WRITE : KW_WAIT;
}

/* One device of data_list, under its lock. */
static void collect_device(T_devid dev, T_keystep_counts* n) {
    char idstr[5];
    didstr_fast(idstr, dev);
    quvlib_debug_area(dev, QDA_DBQ | QDA_DEVDATA, QDL_SUPERDEBUG,
                      "New device-data for DB sync [%d:%s]", (int)dev, idstr);
    n->devices++;
    todb_lock(dev);
    T_device_data* d = &d_devices[dev];
    uint32_t* bits = &a_upflags[dev].ff_device;
    uint32_t taken = 0; /* devices columns, for the commit reload */
    int queued = 0;
    if (*bits == 0) {
        n->mdnf++;
    } else {
        todb_key_sources(dev, d);
        if ((*bits & KEYBIT(KEY_CUSTOM)) && d->custom_data)
            collect_custom(dev, d->custom_data);
        for (int j = 1; j < KEY_MAX_MULTI; j++) {
            if (!(*bits & KEYBIT(j)))
                continue;
            /* A key whose column is not set up loses its bit unwritten; one
             * that may not be written yet keeps it. */
            T_keywrite w = todb_key_choice(j, dev, d);
            n->nrf += w == KW_NOCOL;
            if (w == KW_WAIT)
                continue;
            *bits &= ~KEYBIT(j);
            if (w != KW_WRITE)
                continue;
            T_rich_column_data* c = &oc_data[j];
            queue_value(c, dev, c->src + c->src_offset + (size_t)dev * c->src_stride);
            n->items++;
            queued++;
            if (c->table == DT_DEVICES)
                taken |= KEYBIT(j);
        }
        if (*bits != 0) {
            n->flagkept++;
            deviceflag_add(dev, MEM_DIRTY);
        }
        inflight_take(dev, taken);
    }
    todb_unlock(dev);
    quvlib_debug_area(dev, QDA_DEVDATA, QDL_SUPERDEBUG, "Data items for update: %d [%d:%s]",
                      queued, (int)dev, idstr);
}

/* After a batch's statement returned: the devices of a failed batch get
 * the bits of the batch's slots and MEM_DIRTY again (key bits, or custom
 * slot bits with the custom key's); devices columns are no longer in flight
 * either way. */
static void settle_batch(const T_keytable* kt, const T_devid* pos, int count, uint32_t mask,
                         bool failed) {
    bool devtable = kt->table == DT_DEVICES;
    if (!failed && !devtable)
        return;
    for (int i = 0; i < count; i++) {
        T_devid dev = (T_devid)row_dev(kt, pos[i]);
        todb_lock(dev);
        T_cust_vector* cv = d_devices[dev].custom_data;
        uint32_t keys = 0;
        for (int s = 0; s < kt->ncols; s++) {
            if (!(mask & 1u << s))
                continue;
            const T_rich_column_data* c = kt->col[s];
            if (kt->table != DT_CUSTOM_DATA) {
                keys |= KEYBIT(c - oc_data);
            } else if (cv && failed) {
                int slot = (int)(c - &cs_data[0][0]);
                cv->mask_upd[slot / CUST_VALUES] |= 1u << (slot % CUST_VALUES);
                a_upflags[dev].ff_device |= KEYBIT(KEY_CUSTOM);
            }
        }
        if (failed) {
            a_upflags[dev].ff_device |= keys;
            deviceflag_add(dev, MEM_DIRTY);
        }
        if (devtable)
            inflight_settle(dev, keys);
        todb_unlock(dev);
    }
}

/* Writes the slots of mask for the rows at pos, in batches; 0 or the last
 * failure. */
static int write_rows(void* stk, MYSQL* db, const T_keytable* kt, uint32_t mask, T_devid* pos,
                      int count) {
    int custom = kt->table == DT_CUSTOM_DATA;
    T_stuff_db_columndata cols[1 + TDB_ROWVALS];
    int nc = 0;
    cols[nc++] = todb_col("id_device", TVT_NUM, kt->rows, ROW_DEV, kt->stride, 0);
    for (int s = 0; s < kt->ncols; s++)
        if (mask & 1u << s) {
            cols[nc] = kt->col[s]->coldata[1];
            cols[nc].array_start = kt->rows;
            cols[nc].offset = ROW_VALS + (unsigned long)s * sizeof(T_colval);
            cols[nc].element_size = kt->stride;
            nc++;
        }
    int rv = 0;
    int batch = sqlbatch_data > 0 ? sqlbatch_data : 1;
    for (int first = 0; first < count; first += batch) {
        int n = count - first < batch ? count - first : batch;
        long r = custom ? todb_bulk(stk, db, "dat:cust", sql_prep_insert_ondupkey, kt->table,
                                    (unsigned short)nc, cols, &pos[first], (unsigned)n, nullptr, 1,
                                    2, nullptr)
                        : todb_bulk(stk, db, "dat:key", sql_prep_insert_ondupkey, kt->table,
                                    (unsigned short)nc, cols, &pos[first], (unsigned)n, nullptr, 1,
                                    3, db_val_transform_wrapper);
        settle_batch(kt, &pos[first], n, mask, r < 0);
        if (r >= 0)
            continue;
        rv = (int)r;
        if (custom) {
            quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR,
                              "Error when synchronizing custom data into the DB.");
        } else {
            for (int s = 0; s < kt->ncols; s++)
                if (mask & 1u << s)
                    quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR,
                                      "Error when synchronizing key %d data into the DB. This key "
                                      "was not updated in DB.",
                                      (int)(kt->col[s] - oc_data));
        }
    }
    return rv;
}

/* Writes the rows of kt: the largest sets of changed slots (up to
 * TDB_SETS_MAX of at least TDB_SET_MIN devices, and every single slot) in
 * statements of their own, the rest slot by slot; then frees the copies.
 * Each set is a statement text of its own, prepared on the connection, so
 * their number stays bounded. 0 or the last failure. */
static int write_table(void* stk, MYSQL* db, T_keytable* kt) {
    T_devid* pos = (T_devid*)quvlib_alloc((size_t)kt->items * sizeof(T_devid), nullptr);
    for (int r = 0; r < kt->items; r++)
        pos[r] = (T_devid)r;
    /* Same sets together, in list order within a set. */
    std::stable_sort(pos, pos + kt->items,
                     [kt](T_devid a, T_devid b) { return row_mask(kt, a) < row_mask(kt, b); });
    struct T_set {
        int first, count;
    };
    std::vector<T_set> sets;
    for (int first = 0; first < kt->items;) {
        int end = first + 1;
        while (end < kt->items && row_mask(kt, pos[end]) == row_mask(kt, pos[first]))
            end++;
        sets.push_back({first, end - first});
        first = end;
    }
    std::vector<T_set> multi;
    for (const T_set& st : sets) {
        uint32_t mask = row_mask(kt, pos[st.first]);
        if ((mask & (mask - 1)) == 0)
            continue;
        if (st.count >= TDB_SET_MIN)
            multi.push_back(st);
    }
    std::stable_sort(multi.begin(), multi.end(),
                     [](const T_set& a, const T_set& b) { return a.count > b.count; });
    if (multi.size() > TDB_SETS_MAX)
        multi.resize(TDB_SETS_MAX);
    int rv = 0, rest = 0;
    for (const T_set& st : sets) {
        uint32_t mask = row_mask(kt, pos[st.first]);
        int own = (mask & (mask - 1)) == 0;
        for (const T_set& m : multi)
            own |= m.first == st.first;
        if (own) {
            int r = write_rows(stk, db, kt, mask, &pos[st.first], st.count);
            rv = r ? r : rv;
        } else {
            /* Kept for the slot-by-slot pass, at the front of pos. */
            for (int i = st.first; i < st.first + st.count; i++)
                pos[rest++] = pos[i];
        }
    }
    if (rest > 0) {
        std::sort(pos, pos + rest);
        T_devid* sel = (T_devid*)quvlib_alloc((size_t)rest * sizeof(T_devid), nullptr);
        for (int s = 0; s < kt->ncols; s++) {
            int n = 0;
            for (int i = 0; i < rest; i++)
                if (row_mask(kt, pos[i]) & 1u << s)
                    sel[n++] = pos[i];
            if (n > 0) {
                int r = write_rows(stk, db, kt, 1u << s, sel, n);
                rv = r ? r : rv;
            }
        }
        quvlib_free(sel, nullptr);
    }
    for (int r = 0; r < kt->items; r++)
        for (int s = 0; s < kt->ncols; s++)
            if ((row_mask(kt, r) & 1u << s) && kt->col[s]->coldata[1].valtype == TVT_STR)
                quvlib_free(row_val(kt, r, s)->str, nullptr);
    quvlib_free(pos, nullptr);
    quvlib_free(kt->rows, nullptr);
    kt->rows = nullptr;
    kt->items = kt->allocated = 0;
    return rv;
}

int todb_write_keys(void* stack_top, MYSQL* db_conn) {
    T_keystep_counts n = {};
    todb_keycols_setup();
    for (int i = 0; i < dlc; i++)
        collect_device(data_list[i], &n);

    /* The key columns' tables first, the custom values after them. */
    int rv = 0;
    for (int t = 1; t <= nkeytabs; t++) {
        T_keytable* kt = &keytabs[t % nkeytabs];
        if (kt->items > 0) {
            int r = write_table(stack_top, db_conn, kt);
            rv = r ? r : rv;
        }
    }

    quvlib_debug_area(0, QDA_DEVDATA, QDL_INFO,
                      "Data update d.done: %d d.ign: %d, i.done: %d i.nrf: %d i.kept: %d.",
                      n.devices, n.mdnf, n.items, n.nrf, n.flagkept);
    if (n.mdnf > 0)
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE, "Possibly false MD flag on %d devices dropped.",
                          n.mdnf);
    if (n.nrf > 0)
        quvlib_debug_area(0, QDA_DEVDATA, QDL_INFO, "Non-relevant flags (%d) dropped.", n.nrf);
    if (n.flagkept > 0)
        quvlib_debug_area(0, QDA_DEVDATA, QDL_INFO,
                          "Unprocessesed flags (%d) kept (causing unnecessary load).", n.flagkept);
    return rv;
}
