/* todb_netdevs.cpp -- the network interface steps of the memory-to-database
 * cycle: rows for new interfaces with a first daily-traffic row each, the
 * active flags, changed interface data and the devices' interface data
 * versions.
 *
 * The scan's lists name the devices; each step takes a device once, walks
 * its interfaces as they are now and copies what it writes, so a change made
 * between the scan and the step is either written or left marked. Ids and
 * flags are settled only for interfaces that still hold the id that was
 * written. A data version is raised only as far as every changed interface
 * below it was written by the step. New interface ids are the table's
 * largest id + 1 onwards: only this thread adds rows to it, under
 * todb_sync_lock. */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "netdev.h"
#include "tavikw.h"
#include "todb_cols.h"
#include "todb_lists.h"
#include "todb_netdevs.h"
#include "todb_steps.h"

int sqlbatch_nnlc = 300;
int sqlbatch_ndlc = 300;
int sqlbatch_nulc = 600;

/* A growing array of copied rows. */
struct T_nd_rows {
    T_nd_row* row;
    int count, cap;
};

static T_nd_row* rows_add(T_nd_rows* r) {
    if (r->count == r->cap) {
        int grown = 2 * r->cap + 64;
        r->row = (T_nd_row*)quvlib_realloc(r->row, (size_t)r->cap * sizeof(T_nd_row),
                                           (size_t)grown * sizeof(T_nd_row), nullptr, 0);
        r->cap = grown;
    }
    return &r->row[r->count++];
}

static void rows_free(T_nd_rows* r) {
    for (int i = 0; i < r->count; i++) {
        quvlib_free(r->row[i].label, nullptr);
        quvlib_free(r->row[i].mac, nullptr);
        quvlib_free(r->row[i].ipv4, nullptr);
        quvlib_free(r->row[i].ipv6, nullptr);
    }
    quvlib_free(r->row, nullptr);
    *r = {};
}

static char* dup_or_null(const char* s) {
    return s ? quvlib_strdup(s, nullptr) : nullptr;
}

static void copy_iface(T_devid dev, int x, const T_netdev* nd, T_nd_row* r) {
    memset(r, 0, sizeof *r);
    r->id = nd->db_id;
    r->id_device = dev;
    r->label = dup_or_null(nd->label);
    r->mac = dup_or_null(nd->mac);
    r->ipv4 = dup_or_null(nd->ipv4);
    r->ipv6 = dup_or_null(nd->ipv6);
    r->mask = nd->mask;
    r->pref = nd->pref;
    r->cellular = nd->cellular;
    r->active = nd->active;
    memcpy(r->ndstat, nd->ndstat, sizeof r->ndstat);
    r->iface = x;
    r->dataver = nd->dataver;
}

/* The interface a row was copied from, while it still holds the row's id. */
static T_netdev* row_iface(const T_nd_row* r) {
    T_device_data* d = &d_devices[r->id_device];
    if (r->iface >= d->netdev_count || d->netdevs[r->iface].db_id != r->id)
        return nullptr;
    return &d->netdevs[r->iface];
}

/* Calls each(dev) once for every device of a list (its entries are
 * consecutive, in device order). */
template <class F> static void each_device(const T_netdev_link* list, int count, F each) {
    for (int i = 0; i < count; i++)
        if (i == 0 || list[i].devid != list[i - 1].devid)
            each(list[i].devid);
}

/* Raises dev's netdev_dataver_db towards target, but not to or past the
 * version of a changed interface that rows [first, end) do not hold as
 * written. The caller holds the device. */
static void raise_dataver(T_devid dev, int target, const T_nd_row* rows, int first, int end) {
    T_device_data* d = &d_devices[dev];
    for (int x = 0; x < d->netdev_count; x++) {
        const T_netdev* nd = &d->netdevs[x];
        if (nd->db_id == 0 || nd->dataver <= d->netdev_dataver_db)
            continue;
        int written = 0;
        for (int i = first; i < end && !written; i++)
            written = !rows[i].failed && rows[i].iface == x && rows[i].id == nd->db_id &&
                      rows[i].dataver == nd->dataver;
        if (!written && nd->dataver - 1 < target)
            target = nd->dataver - 1;
    }
    if (d->netdev_dataver_db < target)
        d->netdev_dataver_db = target;
}

/* Per device of the copied rows: failed ones undone by undo (may be NULL)
 * and the device marked; a device without failures gets its data version
 * raised towards netdev_dataver_updates. */
static void settle_rows(T_nd_rows* r, void (*undo)(T_nd_row*)) {
    for (int b = 0, e; b < r->count; b = e) {
        T_devid dev = (T_devid)r->row[b].id_device;
        int failed = 0;
        for (e = b; e < r->count && r->row[e].id_device == dev; e++)
            failed |= r->row[e].failed;
        todb_lock(dev);
        if (failed) {
            for (int i = b; i < e; i++)
                if (r->row[i].failed && undo)
                    undo(&r->row[i]);
            deviceflag_add(dev, MEM_DIRTY);
        } else {
            raise_dataver(dev, d_devices[dev].netdev_dataver_updates, r->row, b, e);
        }
        todb_unlock(dev);
    }
}

static T_stuff_db_columndata ndcol(const char* name, T_valtype type, T_nd_row* first,
                                   size_t offset) {
    return todb_col(name, type, first, offset, sizeof(T_nd_row),
                    type == TVT_STR ? PSF_ZERO_IS_NULL : 0);
}

int netdev_cols(T_nd_row* f, int with_new, T_stuff_db_columndata* c) {
    int n = 0;
    c[n++] = ndcol("id", TVT_NUM, f, offsetof(T_nd_row, id));
    if (with_new)
        c[n++] = ndcol("id_device", TVT_NUM, f, offsetof(T_nd_row, id_device));
    c[n++] = ndcol("label", TVT_STR, f, offsetof(T_nd_row, label));
    c[n++] = ndcol("mac", TVT_STR, f, offsetof(T_nd_row, mac));
    c[n++] = ndcol("ipaddr", TVT_STR, f, offsetof(T_nd_row, ipv4));
    c[n++] = ndcol("ipmask", TVT_NUM, f, offsetof(T_nd_row, mask));
    c[n++] = ndcol("ip6addr", TVT_STR, f, offsetof(T_nd_row, ipv6));
    c[n++] = ndcol("ip6pref", TVT_NUM, f, offsetof(T_nd_row, pref));
    if (with_new) {
        c[n++] = ndcol("is_cellular", TVT_NUM, f, offsetof(T_nd_row, cellular));
        c[n++] = ndcol("active", TVT_NUM, f, offsetof(T_nd_row, active));
    }
    static const struct {
        const char* name;
        int stat;
    } stats[] = {{"collisions", NDS_COLS}, {"rx_bytes", NDS_RX_BYTES}, {"rx_packets", NDS_RX},
                 {"rx_errors", NDS_RX_ERRS}, {"tx_bytes", NDS_TX_BYTES}, {"tx_packets", NDS_TX},
                 {"tx_errors", NDS_TX_ERRS}};
    for (const auto& s : stats)
        c[n++] = ndcol(s.name, TVT_ULONG, f,
                       offsetof(T_nd_row, ndstat) + (size_t)s.stat * sizeof(uint64_t));
    return n;
}

long netdev_max_id(MYSQL* db) {
    if (mysql_real_query(db, maxid_sql, strlen(maxid_sql)) != 0) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to get maximal id from netdev ifaces. No netdev will be stored "
                          "into DB. MySQL error follows.");
        mysql_err(nullptr, db, maxid_sql, nullptr);
        return -1;
    }
    MYSQL_RES* res = mysql_store_result(db);
    if (!res) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to get maximal id from netdev ifaces. No netdev will be stored "
                          "into DB. MySQL error follows.");
        mysql_err(nullptr, db, maxid_sql, nullptr);
        return -1;
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    long id = -1;
    if (row && row[0])
        id = strtol(row[0], nullptr, 10);
    else
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Invalid maximal id from netdev ifaces. No netdev will be stored in DB.");
    mysql_free_result(res);
    return id;
}

void netdev_traffic_cols(T_nd_row* f, T_stuff_db_columndata c[3]) {
    c[0] = ndcol("netdev", TVT_NUM, f, offsetof(T_nd_row, id));
    c[1] = ndcol("tx_bytes_totals", TVT_ULONG, f,
                 offsetof(T_nd_row, ndstat) + NDS_TX_BYTES * sizeof(uint64_t));
    c[2] = ndcol("rx_bytes_totals", TVT_ULONG, f,
                 offsetof(T_nd_row, ndstat) + NDS_RX_BYTES * sizeof(uint64_t));
}

/* A new interface whose rows were not stored gives its id back. */
static void undo_new(T_nd_row* r) {
    T_netdev* nd = row_iface(r);
    if (nd) {
        nd->db_id = 0;
        nd->dbactive = r->prev_dbactive;
    }
}

/* The first daily-traffic rows of a batch of new interfaces; on failure the
 * batch's interface rows are taken out again, so that the next cycle writes
 * both. 0, or -1 when the batch counts as not stored. */
static int write_traffic(void* stk, MYSQL* db, T_nd_row* f, int n) {
    char sql[4096];
    snprintf(sql, sizeof sql,
             "INSERT INTO %s (netdev, time, tx_bytes, rx_bytes, tx_bytes_totals, "
             "rx_bytes_totals) VALUES (?, '1970-01-01', 0, 0, ?, ?)",
             G_dbtbl[DT_NETDEV_DAILY_TRAFFIC]);
    T_stuff_db_columndata cols[3];
    netdev_traffic_cols(f, cols);
    /* The key (netdev, time) makes a second run of a stored batch a
     * duplicate, which the executor takes as stored. */
    const int tableids[] = {DT_NETDEV_DAILY_TRAFFIC};
    long r = db_prepstuffer(stk, "todb_syncer", "nnet:traffic", db, sql, 1, tableids,
                            const_cast<const char**>(G_dbtbl), 3, cols, nullptr, (unsigned)n,
                            nullptr, nullptr, 0, 0, 1, 1, nullptr);
    todb_probe(db, "nnet:traffic");
    if (r >= 0)
        return 0;
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                      "Error when initating network inerface daily traffic in DB.");
    T_stuff_db_columndata id = ndcol("id", TVT_NUM, f, offsetof(T_nd_row, id));
    if (todb_bulk(stk, db, "nnet:undo", sql_prep_delete_where_in, DT_NETDEVS, 1, &id, nullptr,
                  (unsigned)n, nullptr, 0, 2, nullptr) < 0) {
        /* The rows stay with their ids; only their traffic rows are missing. */
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to take back %d network interfaces without daily traffic rows.",
                          n);
        return 0;
    }
    return -1;
}

int todb_write_netdev_new(void* stack_top, MYSQL* db_conn) {
    long maxid = netdev_max_id(db_conn);
    if (maxid < 0) {
        each_device(netdev_newlist, nnlc, [](T_devid dev) { todb_redirty(dev); });
        return QRV_EDBQ;
    }
    T_nd_rows rows = {};
    each_device(netdev_newlist, nnlc, [&](T_devid dev) {
        todb_lock(dev);
        T_device_data* d = &d_devices[dev];
        for (int x = 0; x < d->netdev_count; x++) {
            T_netdev* nd = &d->netdevs[x];
            if (nd->db_id != 0)
                continue;
            int prev = nd->dbactive;
            nd->db_id = (int)++maxid;
            nd->dbactive = nd->active; /* the row is inserted as reported */
            T_nd_row* r = rows_add(&rows);
            copy_iface(dev, x, nd, r);
            r->prev_dbactive = prev;
        }
        todb_unlock(dev);
    });

    int rv = 0;
    int batch = sqlbatch_nnlc > 0 ? sqlbatch_nnlc : 1;
    for (int first = 0; first < rows.count; first += batch) {
        int n = rows.count - first < batch ? rows.count - first : batch;
        T_nd_row* f = &rows.row[first];
        T_stuff_db_columndata cols[NETDEV_MAX_COLS];
        int nc = netdev_cols(f, 1, cols);
        int failed = 0;
        if (todb_bulk(stack_top, db_conn, "nnet:rows", sql_prep_insert_simple, DT_NETDEVS,
                      (unsigned short)nc, cols, nullptr, (unsigned)n, nullptr, 1, 2, nullptr) < 0) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                              "Error when storing device network inerface updates into DB.");
            failed = 1;
        } else {
            failed = write_traffic(stack_top, db_conn, f, n) != 0;
        }
        if (failed) {
            rv = QRV_EDBQ;
            for (int i = 0; i < n; i++)
                f[i].failed = 1;
        }
    }
    settle_rows(&rows, undo_new);
    rows_free(&rows);
    return rv;
}

/* The statement of one batch of active flags; 0 or QRV_EDBQ. */
static int write_active_batch(MYSQL* db, T_linked_data* vals, int n) {
    T_linked_data cols[2] = {};
    cols[0].altname = "id";
    cols[0].value.type = TVT_NUM;
    cols[1].altname = "active";
    cols[1].value.type = TVT_NUM;
    char* sql = buildsql(db, SC_INSERT, DT_NETDEVS, cols, 2, 0, 0, nullptr, 0, nullptr, 0, vals,
                         n, 0, nullptr, 1);
    int rv = 0;
    if (!sql || mysql_real_query(db, sql, strlen(sql)) != 0) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to update active flag for netdev ifaces. SQL error follows.");
        if (sql)
            mysql_err(nullptr, db, sql, nullptr);
        rv = QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);
    todb_probe(db, "anet:rows");
    return rv;
}

int todb_write_netdev_active(void*, MYSQL* db_conn) {
    T_nd_rows rows = {};
    each_device(netdev_droplist, ndlc, [&](T_devid dev) {
        todb_lock(dev);
        const T_device_data* d = &d_devices[dev];
        for (int x = 0; x < d->netdev_count; x++) {
            const T_netdev* nd = &d->netdevs[x];
            if (nd->db_id == 0 || nd->active == nd->dbactive)
                continue;
            T_nd_row* r = rows_add(&rows);
            memset(r, 0, sizeof *r);
            r->id = nd->db_id;
            r->id_device = dev;
            r->active = nd->active;
            r->iface = x;
        }
        todb_unlock(dev);
    });

    /* Each row rendered as "id, active" from the copies. */
    T_linked_data* vals =
        (T_linked_data*)quvlib_alloc((size_t)(rows.count ? rows.count : 1) * sizeof(T_linked_data),
                                     nullptr);
    for (int i = 0; i < rows.count; i++) {
        T_linked_data item[2] = {};
        item[0].value.type = TVT_NUM;
        item[0].value.num = rows.row[i].id;
        item[1].value.type = TVT_NUM;
        item[1].value.num = rows.row[i].active;
        vals[i].value.type = TVT_STR;
        vals[i].value.str = prep_sqllist(db_conn, QCF_LIST_VALS_NOPAR, item, 2, 1, 0, US_AUTO,
                                         STAR_NONE);
    }

    int rv = 0;
    int batch = sqlbatch_ndlc > 0 ? sqlbatch_ndlc : 1;
    for (int first = 0; first < rows.count; first += batch) {
        int n = rows.count - first < batch ? rows.count - first : batch;
        if (write_active_batch(db_conn, &vals[first], n) == 0)
            continue;
        rv = QRV_EDBQ;
        for (int i = first; i < first + n; i++)
            rows.row[i].failed = 1;
    }
    for (int b = 0, e; b < rows.count; b = e) {
        T_devid dev = (T_devid)rows.row[b].id_device;
        todb_lock(dev);
        int failed = 0;
        for (e = b; e < rows.count && rows.row[e].id_device == dev; e++) {
            T_netdev* nd = row_iface(&rows.row[e]);
            failed |= rows.row[e].failed;
            if (nd && !rows.row[e].failed)
                nd->dbactive = rows.row[e].active;
        }
        if (failed)
            deviceflag_add(dev, MEM_DIRTY);
        todb_unlock(dev);
    }
    for (int i = 0; i < rows.count; i++)
        quvlib_free(vals[i].value.str, nullptr);
    quvlib_free(vals, nullptr);
    rows_free(&rows);
    return rv;
}

int todb_write_netdev_upd(void* stack_top, MYSQL* db_conn) {
    T_nd_rows rows = {};
    each_device(netdev_updlist, nulc, [&](T_devid dev) {
        todb_lock(dev);
        const T_device_data* d = &d_devices[dev];
        for (int x = 0; x < d->netdev_count; x++) {
            const T_netdev* nd = &d->netdevs[x];
            if (nd->db_id != 0 && nd->dataver > d->netdev_dataver_db)
                copy_iface(dev, x, nd, rows_add(&rows));
        }
        todb_unlock(dev);
    });

    int rv = 0;
    int batch = sqlbatch_nulc > 0 ? sqlbatch_nulc : 1;
    for (int first = 0; first < rows.count; first += batch) {
        int n = rows.count - first < batch ? rows.count - first : batch;
        T_nd_row* f = &rows.row[first];
        T_stuff_db_columndata cols[16];
        int nc = netdev_cols(f, 0, cols);
        if (todb_bulk(stack_top, db_conn, "unet:rows", sql_prep_insert_ondupkey, DT_NETDEVS,
                      (unsigned short)nc, cols, nullptr, (unsigned)n, nullptr, 0, 2, nullptr) >= 0)
            continue;
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Error when storing device network inerface updates into DB.");
        rv = QRV_EDBQ;
        for (int i = 0; i < n; i++)
            f[i].failed = 1;
    }
    settle_rows(&rows, nullptr);
    rows_free(&rows);
    return rv;
}

int todb_write_netdev_dataver(void*, MYSQL*) {
    each_device(netdev_droplist, ndlc, [](T_devid dev) {
        todb_lock(dev);
        raise_dataver(dev, d_devices[dev].netdev_dataver, nullptr, 0, 0);
        todb_unlock(dev);
    });
    return 0;
}
