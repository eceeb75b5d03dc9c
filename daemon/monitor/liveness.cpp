/* liveness.cpp -- the cruncher's liveness pass and its write: every
 * registered device classified by the age of its last contact and by the
 * regular contact intervals it missed, its sync status mirrored, and the
 * classes that changed written to device_stats, 300 devices per bulk
 * statement. A device whose write failed is listed again by the next pass,
 * so the database never keeps a stale class while memory holds the new one. */
#include <cstdio>
#include <string>

#include "cruncher.h"

int sqlbatch_tcchange = 300, sqlbatch_tmchange = 300, sqlbatch_syncchange = 300;

const uint32_t liveness_time[5] = {300, 900, 3600, 86357, 0};
const uint32_t liveness_count[5] = {1, 2, 6, 20, 0};

#define LIST_START 20 /* room of each list at the start of a cycle */

/* Bit kind: the device's class of that kind is not in the database yet.
 * Only this thread touches it. */
static uint8_t unwritten[DEVID_SLOTS];

static const struct {
    const char* column;
    const char* bulk_err; /* a failed bulk statement */
    const char* done;     /* devices written out of listed */
    int* batch;
} change_kinds[CHG_KINDS] = {
    {"livetime_class", "Storing timeclass change - db_prepstuffer failed with error %d (%s)",
     "Updated devstats (misstime) for %d out of %d devices.", &sqlbatch_tcchange},
    {"livemiss_class", "Storing timemiss change - db_prepstuffer failed with error %d (%s)",
     "Updated devstats (misscount) for %d out of %d devices.", &sqlbatch_tmchange},
    {"sync", "Storing sync change - db_prepstuffer failed with error %d (%s)",
     "Updated devstats (sync_status) for %d out of %d devices.", &sqlbatch_syncchange},
};

static void list_add(T_devlist* l, T_devid d) {
    if (l->n == l->cap) {
        int cap = l->cap ? l->cap * 2 : LIST_START;
        l->dev = (T_devid*)quvlib_realloc(l->dev, sizeof(T_devid) * l->cap, sizeof(T_devid) * cap,
                                          nullptr, 0);
        l->cap = cap;
    }
    l->dev[l->n++] = d;
}

static int time_class(time_t age) {
    for (int j = 0; j < 4; j++)
        if (age < (time_t)liveness_time[j])
            return j;
    return 4;
}

static int miss_class(time_t age, uint32_t interval) {
    for (int j = 3; j >= 0; j--)
        if (age > (time_t)(uint32_t)(liveness_count[j] * interval))
            return j + 1;
    return 0;
}

/* One device under its update lock. */
static void classify(T_change_lists* cl, T_devid dev, time_t t, int trace) {
    T_device_data* d = &d_devices[dev];
    T_devid_str ids;
    if (trace)
        didstr_fast(ids, dev);
    time_t age = t - d->last_contact;
    sync_status_process(dev, SA_STATCHECK, SD_UNKW, "statcheck", 3);

    int tc = time_class(age);
    if (tc != d->liveclass_time || (unwritten[dev] & (1 << CHG_TIME))) {
        d->liveclass_time = (uint8_t)tc;
        list_add(&cl->l[CHG_TIME][tc], dev);
    }
    if (trace)
        quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG,
                          "Device LCont/TDiff/limit is %ld/%ld/%d, TClass is %d. [%d:%s]",
                          (long)d->last_contact, (long)age, (int)liveness_time[tc], tc, (int)dev,
                          ids);

    uint32_t interval = (uint32_t)get_apval(dev, APR_INT_REG);
    int mc = miss_class(age, interval);
    if (mc != d->liveclass_miss || (unwritten[dev] & (1 << CHG_MISS))) {
        d->liveclass_miss = (uint8_t)mc;
        list_add(&cl->l[CHG_MISS][mc], dev);
    }
    if (trace)
        quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG,
                          "Device LCont/TDiff/limit/interv is %ld/%ld/%d/%d, MClass is %d. [%d:%s]",
                          (long)d->last_contact, (long)age, (int)liveness_count[mc], (int)interval,
                          mc, (int)dev, ids);

    T_sync_status s = d->sync_status;
    if (s > SS_NONE && s < SS_MAX &&
        (s != d->sync_status_indb || (unwritten[dev] & (1 << CHG_SYNC)))) {
        if (trace && s != d->sync_status_indb)
            quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG,
                              "Device inDB sync status will be updated from %d to %d. [%d:%s]",
                              (int)d->sync_status_indb, (int)s, (int)dev, ids);
        d->sync_status_indb = s;
        list_add(&cl->l[CHG_SYNC][s - 1], dev);
    }
    unwritten[dev] = 0;
}

void liveness_pass(T_change_lists* cl, time_t t) {
    for (int k = 0; k < CHG_KINDS; k++)
        for (int c = 0; c < LIVE_CLASSES; c++)
            cl->l[k][c].n = 0;
    for (int i = 1; i < DEVID_SLOTS; i++) {
        T_devid dev = (T_devid)i;
        uint16_t f = device_flags(dev).load(std::memory_order_relaxed);
        if ((f & (POS_USED | REG_IN_DB | DELETED)) != (POS_USED | REG_IN_DB))
            continue;
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        /* Deletion may have come between the look and the lock. */
        f = device_flags(dev).load();
        if ((f & (POS_USED | REG_IN_DB | DELETED)) == (POS_USED | REG_IN_DB))
            classify(cl, dev, t, checkdebug(QDA_STATIS, QDL_DEBUG, dev));
        unlock_deviceupd(dev);
    }
}

/* Plain UPDATE of devices [0, n) of list; 0 or the server's refusal logged. */
static int plain_chunk(MYSQL* db, const char* column, int value, const T_devid* devs, int n) {
    std::string in = "(";
    char b[16];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? ", %d" : "%d", (int)devs[i]);
        in += b;
    }
    in += ")";
    T_linked_data set{};
    set.key = KEY_NONE;
    set.altname = column;
    set.value.type = TVT_NUM;
    set.value.num = value;
    T_linked_data where{};
    where.key = KEY_NONE;
    where.altname = "id_device";
    where.value.type = TVT_STR;
    where.value.flags = VFLAG_STATIC;
    where.value.str = const_cast<char*>(in.c_str());
    const T_sql_relation rel[] = {SQLREL_IN};
    char* sql = buildsql(db, SC_UPDATE, DT_DEVSTATS, &set, 1, 1, 0, &where, 1, rel, 0, nullptr, 0,
                         0, nullptr, 0);
    int rv = 0;
    if (sql == nullptr || mysql_query(db, sql) != 0) {
        quvlib_debug_area(0, QDA_STATIS | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to push device statistics updates into DB. SQL error follows.");
        mysql_err(nullptr, db, sql, nullptr);
        rv = QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);
    return rv;
}

/* One list: bulk statements while more than a batch is left, then plain
 * chunks. The number written. */
static int write_list(void* stack_top, MYSQL* db, int kind, int value, T_devlist* l) {
    int batch = *change_kinds[kind].batch > 0 ? *change_kinds[kind].batch : 1;
    const char* column = change_kinds[kind].column;
    int done = 0, at = 0;
    while (l->n - at > batch) {
        T_stuff_db_columndata cols[2] = {};
        cols[0].valtype = TVT_NUM;
        cols[0].array_start = &value;
        cols[0].columnname = column;
        cols[0].key = KEY_NONE;
        cols[1].valtype = TVT_NUM;
        cols[1].columnname = "id_device";
        cols[1].key = KEY_NONE;
        const int tableids[] = {DT_DEVSTATS};
        long r =
            db_prepstuffer(stack_top, "stat_cruncher", column, db, sql_prep_update_flat_where_in, 1,
                           tableids, const_cast<const char**>(G_dbtbl), 2, cols, l->dev + at,
                           (unsigned)batch, nullptr, nullptr, 1, 1, 2, 0, nullptr);
        if (r < 0) {
            quvlib_debug_area(0, QDA_STATIS | QDA_DBQ, QDL_ERR, change_kinds[kind].bulk_err, (int)r,
                              quvlib_retval_string((int)r));
            break;
        }
        at += batch;
        done += batch;
    }
    for (; at < l->n; at += batch) {
        int n = l->n - at < batch ? l->n - at : batch;
        if (plain_chunk(db, column, value, l->dev + at, n) == 0)
            done += n;
        else
            for (int i = at; i < at + n; i++)
                unwritten[l->dev[i]] |= (uint8_t)(1 << kind);
    }
    if (l->n > 0)
        quvlib_debug_area(0, QDA_STATIS, QDL_INFO, change_kinds[kind].done, done, l->n);
    return done;
}

int liveness_write(void* stack_top, MYSQL* db, T_change_lists* cl) {
    int done = 0;
    for (int c = 0; c < LIVE_CLASSES; c++)
        for (int k = 0; k < CHG_KINDS; k++)
            done += write_list(stack_top, db, k, c + 1, &cl->l[k][c]);
    return done;
}
