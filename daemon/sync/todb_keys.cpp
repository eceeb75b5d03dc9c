/* todb_keys.cpp -- the key and custom-value step of the memory-to-database
 * cycle: column set-up from the key table, collection of each device's
 * changed keys and custom slots (values copied and bits cleared under its
 * update lock), one statement per column and batch, and the marks of a
 * failed batch set again so that the next cycle writes exactly those. */
#include <cstring>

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

void todb_keycols_setup() {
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
        if (keycol_value(k, c))
            c->enabled = 1;
    }
}

/* Queues dev with its value; a full queue of c grows to 2c + grow_add. */
static void queue_value(T_rich_column_data* c, T_devid dev, T_valtype type, const void* addr,
                        int grow_add) {
    if (c->items == c->allocated) {
        int grown = 2 * c->allocated + grow_add;
        c->devs = (int*)quvlib_realloc(c->devs, (size_t)c->allocated * sizeof(int),
                                       (size_t)grown * sizeof(int), nullptr, 0);
        c->vals = (T_colval*)quvlib_realloc(c->vals, (size_t)c->allocated * sizeof(T_colval),
                                            (size_t)grown * sizeof(T_colval), nullptr, 0);
        c->allocated = grown;
    }
    c->devs[c->items] = dev;
    todb_copy_value(type, addr, &c->vals[c->items]);
    c->items++;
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
            queue_value(&cs_data[t][s], dev, cs_data[t][s].coldata[1].valtype, addr, 256);
        }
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
    int queued = 0;
    if (*bits == 0) {
        n->mdnf++;
    } else {
        fwvers[dev] = d->fw_version ? d->fw_version->db_value : 0;
        s_fwfnames[dev] = d->fwfname;
        s_modelnames[dev] = d->modelname;
        if ((*bits & KEYBIT(KEY_CUSTOM)) && d->custom_data)
            collect_custom(dev, d->custom_data);
        for (int j = 1; j < KEY_MAX_MULTI; j++) {
            if (!(*bits & KEYBIT(j)))
                continue;
            if (!tbl_can_sync_into_db[j] || !G_keydata[j].dbattr) {
                n->nrf++;
                *bits &= ~KEYBIT(j);
                continue;
            }
            /* A key whose column is not set up loses its bit unwritten; one
             * that may not be written yet keeps it. */
            int clearflag = 1;
            T_rich_column_data* c = &oc_data[j];
            if (c->enabled) {
                /* Without a version there is no entry to wait for: NULL. */
                clearflag = j == KEY_FWVER && !d->fw_version ? 1 : can_sync_into_db((T_key_uids)j, dev);
                if (clearflag) {
                    queue_value(c, dev, c->coldata[1].valtype,
                                c->src + c->src_offset + (size_t)dev * c->src_stride, 1);
                    n->items++;
                    queued++;
                }
            }
            if (clearflag)
                *bits &= ~KEYBIT(j);
        }
        if (*bits != 0) {
            n->flagkept++;
            deviceflag_add(dev, MEM_DIRTY);
        }
    }
    todb_unlock(dev);
    quvlib_debug_area(dev, QDA_DEVDATA, QDL_SUPERDEBUG, "Data items for update: %d [%d:%s]",
                      queued, (int)dev, idstr);
}

/* The devices of a failed key batch get the key's bit and MEM_DIRTY again. */
static void remark_keys(const int* devs, int count, int key) {
    for (int i = 0; i < count; i++) {
        T_devid dev = (T_devid)devs[i];
        todb_lock(dev);
        a_upflags[dev].ff_device |= KEYBIT(key);
        deviceflag_add(dev, MEM_DIRTY);
        todb_unlock(dev);
    }
}

/* The same for a failed custom batch: the slot's bit, the custom key's bit. */
static void remark_custom(const int* devs, int count, int type, int slot) {
    for (int i = 0; i < count; i++) {
        T_devid dev = (T_devid)devs[i];
        todb_lock(dev);
        T_cust_vector* cv = d_devices[dev].custom_data;
        if (cv) {
            cv->mask_upd[type] |= 1u << slot;
            a_upflags[dev].ff_device |= KEYBIT(KEY_CUSTOM);
            deviceflag_add(dev, MEM_DIRTY);
        }
        todb_unlock(dev);
    }
}

/* Writes the queue of one column in batches; 0 or the last failure. */
static int write_column(void* stk, MYSQL* db, T_rich_column_data* c, int key, int type, int slot) {
    int rv = 0;
    for (int first = 0; first < c->items; first += sqlbatch_data) {
        int n = c->items - first < sqlbatch_data ? c->items - first : sqlbatch_data;
        T_stuff_db_columndata cols[2] = {c->coldata[0], c->coldata[1]};
        cols[0].array_start = &c->devs[first];
        cols[1].array_start = &c->vals[first];
        long r = key ? todb_bulk(stk, db, "dat:key", sql_prep_insert_ondupkey, c->table, 2, cols,
                                 (unsigned)n, nullptr, 1, 3, db_val_transform_wrapper)
                     : todb_bulk(stk, db, "dat:cust", sql_prep_insert_ondupkey, DT_CUSTOM_DATA, 2,
                                 cols, (unsigned)n, nullptr, 1, 2, nullptr);
        if (r >= 0)
            continue;
        rv = (int)r;
        if (key) {
            quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR,
                              "Error when synchronizing key %d data into the DB. This key was not "
                              "updated in DB.",
                              key);
            remark_keys(&c->devs[first], n, key);
        } else {
            quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR,
                              "Error when synchronizing custom data into the DB.");
            remark_custom(&c->devs[first], n, type, slot);
        }
    }
    if (c->coldata[1].valtype == TVT_STR)
        for (int i = 0; i < c->items; i++)
            quvlib_free(c->vals[i].str, nullptr);
    quvlib_free(c->devs, nullptr);
    quvlib_free(c->vals, nullptr);
    c->devs = nullptr;
    c->vals = nullptr;
    c->items = c->allocated = 0;
    return rv;
}

int todb_write_keys(void* stack_top, MYSQL* db_conn) {
    T_keystep_counts n = {};
    todb_keycols_setup();
    for (int i = 0; i < dlc; i++)
        collect_device(data_list[i], &n);

    int rv = 0;
    for (int k = KEY_HOSTNAME; k < KEY_MAX_MULTI; k++)
        if (k != KEY_CUSTOM && oc_data[k].items > 0) {
            int r = write_column(stack_top, db_conn, &oc_data[k], k, 0, 0);
            rv = r ? r : rv;
        }
    for (int t = 0; t < CS_TYPES; t++)
        for (int s = 0; s < CUST_VALUES; s++)
            if (cs_data[t][s].items > 0) {
                int r = write_column(stack_top, db_conn, &cs_data[t][s], 0, t, s);
                rv = r ? r : rv;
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
