/* statrun.cpp -- the statistics run: one sample of every due statistic of
 * every registered device taken from its current values, rolled up through
 * the levels, and one device_history row per sampled statistic. Each device
 * is handled under its update lock; full batches of rows are written between
 * devices with no lock held, so the buffer holds about one batch. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cruncher.h"

int sqlbatch_stat = 600;

#define HIST_START 256 /* rows of the buffer at first */
#define HIST_META 4    /* history_type, id_device, value_id, last_used */

/* Column names of device_history in row order. */
static const char* hist_columns[HIST_META + STAT_DBCOLS] = {
    "history_type", "id_device", "value_id", "last_used", "data_1",  "data_2",  "data_3",
    "data_4",       "data_5",    "data_6",   "data_7",    "data_8",  "data_9",  "data_10",
    "data_11",      "data_12",   "data_13",  "data_14",   "data_15", "data_16", "data_17",
    "data_18",      "data_19",   "data_20",  "data_21",   "data_22", "data_23", "data_24",
    "data_25",      "data_26",   "data_27",  "data_28",   "data_29", "data_30", "data_31",
    "data_32",      "data_33",
};

int get_star_data(T_devid device, T_stat_target target, int stat_interval, time_t time_since,
                  double* value) {
    if (value == nullptr)
        return quvlib_debug_retval(QDL_ERR, "get_star_data", QRV_EINVAL), QRV_EINVAL;
    if (device >= DEVID_SLOTS || !(device_flags(device).load() & POS_USED))
        return quvlib_debug_retval(QDL_ERR, "get_star_data", QRV_EINVDATA), QRV_EINVDATA;
    T_device_data* d = &d_devices[device];
    int r = d->last_contact > time_since ? 0 : QRV_ENOTREADY;
    double v;
    switch (target) {
    case STAR_VOLTAGE:
        v = d->voltage;
        break;
    case STAR_TEMP:
        v = stat_value_convert(STAR_TEMP, d->temperature, 0);
        break;
    case STAR_MEMAVAIL:
        v = d->mem_avail;
        break;
    case STAR_RUNPROC:
        v = d->processes;
        break;
    case STAR_ROOTAVAIL:
        v = (double)d->rootavail;
        break;
    case STAR_REBOOTS:
        v = d->reboot_counter;
        break;
    case STAR_AVAIL: {
        uint32_t i = (uint32_t)get_apval(device, APR_INT_REG);
        uint32_t n = d->contacts_last_period;
        uint32_t a;
        if (i == 0) /* no regular contacts to count: a contact since the last run is enough */
            a = r == 0 ? 100 : 0;
        else if (i < (uint32_t)stat_interval)
            a = (n * 100) / ((uint32_t)stat_interval / i);
        else {
            /* Known from the last contact alone, so a device on schedule
             * whose interval spans the run is present in runs without a push. */
            a = cruncher_now() <= d->last_contact + (time_t)i ? 100 : 0;
            r = 0;
        }
        v = a > 100 ? 100 : a;
        d->contacts_last_period = 0;
        break;
    }
    case STAR_INBYTES:
        v = (double)d->in_since_lasttime;
        if (r == 0)
            d->in_since_lasttime = 0;
        break;
    case STAR_OUTBYTES:
        v = (double)d->out_since_lasttime;
        if (r == 0)
            d->out_since_lasttime = 0;
        break;
    case STAR_SIGSTR:
        v = stat_value_convert(STAR_SIGSTR, d->signal_strength, 0);
        break;
    default:
        quvlib_debug_area(device, QDA_STATIS, QDL_WARN, "%s: unhandled target type %d.",
                          "get_star_data", (int)target);
        return QRV_ENOTEXIST;
    }
    if (r == 0)
        *value = v;
    return r;
}

/* The next slot start of a statistic sampled at t: its slots stay on the
 * grid of its first sample, so that cycles that do not divide the period
 * still give one sample per slot. */
static time_t slot_after(time_t last, time_t t, long p) {
    if (last == 0 || t < last)
        return t;
    return last + (t - last) / p * p;
}

/* A word of a row: present values decoded without their offset, empty ones
 * NULL (NAN), which the registry load reads as absent. */
static double row_value(int w, T_stat_target target) {
    if (!((uint32_t)w & STAT_PRESENT))
        return NAN;
    return stat_value_convert(target, stat_decode(w), 1);
}

static void row_add(T_stat_rows* h, T_devid dev, const Tstat* st) {
    if (h->n == h->cap) {
        int cap = h->cap ? h->cap * 2 : HIST_START;
        h->rows = (T_stat_dbvector*)quvlib_realloc(h->rows, sizeof(T_stat_dbvector) * h->cap,
                                                   sizeof(T_stat_dbvector) * cap, nullptr, 0);
        h->cap = cap;
    }
    T_stat_dbvector* r = &h->rows[h->n++];
    r->history_type = stat_profile_map[st->target] + 1;
    r->id_device = dev;
    r->value_id = st->target;
    r->last_used = 0;
    const Tstat_generic* g = &st->data;
    int c = 0;
    for (int k = 0; k < g->levels && c < STAT_DBCOLS; k++) {
        for (int j = 0; j < g->depth_info[k].l_depth && c < STAT_DBCOLS; j++)
            r->data[c++] = row_value(g->hist_int[k][j], st->target);
        if (c < STAT_DBCOLS)
            r->data[c++] = row_value(g->ecra_int[k].val, st->target);
    }
    for (; c < STAT_DBCOLS; c++)
        r->data[c] = 0; /* past the statistic's own values */
}

/* Rows [first, first + n) of the buffer in one insert-or-update; 0 or the
 * executor's failure (logged). */
static long rows_write(void* stack_top, MYSQL* db, T_stat_rows* h, int first, int n) {
    T_stuff_db_columndata cols[HIST_META + STAT_DBCOLS] = {};
    for (int c = 0; c < HIST_META + STAT_DBCOLS; c++) {
        cols[c].valtype = c < HIST_META ? TVT_NUM : TVT_FLO;
        cols[c].array_start = &h->rows[first];
        cols[c].offset = c < HIST_META ? sizeof(int) * (size_t)c
                                       : offsetof(T_stat_dbvector, data) +
                                             sizeof(double) * (size_t)(c - HIST_META);
        cols[c].element_size = sizeof(T_stat_dbvector);
        cols[c].columnname = hist_columns[c];
        cols[c].key = KEY_NONE;
    }
    const int tableids[] = {DT_HISTORY_INT};
    long r = db_prepstuffer(stack_top, "stat_cruncher", "history", db, sql_prep_insert_ondupkey, 1,
                            tableids, const_cast<const char**>(G_dbtbl), HIST_META + STAT_DBCOLS,
                            cols, nullptr, (unsigned)n, nullptr, nullptr, 0, 1, 2, 0, nullptr);
    if (r < 0)
        quvlib_debug_area(0, QDA_STATIS | QDA_DBQ, QDL_ERR,
                          "Error synchronizing history stat values into DB.");
    return r;
}

/* Writes whole batches from the front of the buffer, or everything with
 * all; what is left moves to the front. */
static void rows_flush(void* stack_top, MYSQL* db, T_stat_rows* h, int all) {
    int batch = sqlbatch_stat > 0 ? sqlbatch_stat : 1;
    int at = 0;
    while (h->n - at >= batch || (all && at < h->n)) {
        int n = h->n - at < batch ? h->n - at : batch;
        /* A failed batch is lost: the next run's rows carry the whole history. */
        rows_write(stack_top, db, h, at, n);
        at += n;
    }
    memmove(h->rows, h->rows + at, sizeof(T_stat_dbvector) * (size_t)(h->n - at));
    h->n -= at;
}

/* Statistics of a device sampled for the first time. */
static void stats_create(T_devid dev) {
    quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Statistics prep, %d statistics.", 10);
    int fam = a_devices[dev].devtype;
    for (int t = STAR_VOLTAGE; t < STAR_MAX; t++)
        if (stat_devt_map[t] & fam)
            stat_find_or_create(dev, (T_stat_target)t, SREP_NONE_ANY, 0);
}

/* One statistic of a device at time t; 1 when it took a sample. */
static int sample_one(T_devid dev, T_device_stats* ds, int idx, time_t t, const char* ids) {
    Tstat* st = &ds->array[idx];
    long p = timeslot_to_seconds(st->data.depth_info[0].l_type, 0);
    quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Stat %d, timeslot is %d.", idx, (int)p);
    /* One sample per slot, whatever made this run come. */
    if (st->last_sampling_time != 0 && t < st->last_sampling_time + p)
        return 0;
    double sample = 0;
    int r = get_star_data(dev, st->target, (int)p, ds->last_update_time, &sample);
    quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Stat target is %d, result is %d, value is %s%f.",
                      (int)st->target, r, r ? "not_available" : "", sample);
    double* in;
    if (r == 0) {
        in = &sample;
    } else if (r == QRV_ENOTREADY) {
        /* No contact: the counted targets really were 0; the others have no
         * value, and an empty sample keeps the cadence. */
        int counted =
            st->target == STAR_AVAIL || st->target == STAR_INBYTES || st->target == STAR_OUTBYTES;
        sample = 0;
        in = counted ? &sample : nullptr;
    } else {
        quvlib_debug_area(dev, QDA_STATIS, QDL_WARN,
                          "Error getting statistic %d for device. [%d:%s]", (int)st->target,
                          (int)dev, ids);
        return 0;
    }
    int a = stat_struct_add_value(&st->data, in, st->target);
    if (a < 0) {
        quvlib_debug_area(dev, QDA_STATIS, QDL_NOTE,
                          "Unable to add value to statistic %d for device. [%d:%s]",
                          (int)st->target, (int)dev, ids);
        return 0;
    }
    long bit = 1L << (st->target - 1);
    if (a > 0 && !(ds->ovf_logged & bit)) {
        ds->ovf_logged |= bit;
        quvlib_debug_area(dev, QDA_STATIS, QDL_WARN,
                          "Statistic %d has a value beyond %.2f, kept at the limit. [%d:%s]",
                          (int)st->target, (double)STAT_VALMASK / 100.0, (int)dev, ids);
    }
    st->last_sampling_time = slot_after(st->last_sampling_time, t, p);
    if (checkdebug(QDA_STATIS, QDL_DEBUG, dev)) {
        char* text = strdump_stat_var(&st->data);
        quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Device stat %d update: %s%s [%d:%s]",
                          (int)st->target, text,
                          r == QRV_ENOTREADY ? " (no new data available)" : "", (int)dev, ids);
        quvlib_free(text, nullptr);
    }
    ds->dbupd_flags |= bit;
    quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Setting DB update flag for target %d.",
                      (int)st->target);
    return 1;
}

/* One device under its update lock: samples, then its rows. */
static void stat_device(T_devid dev, T_stat_rows* h, time_t t) {
    T_devid_str ids;
    didstr_fast(ids, dev);
    T_device_stats* ds = &s_devices[dev];
    if (ds->last_update_time == 0)
        stats_create(dev);
    int sampled = 0;
    for (int i = 0; i < ds->elems; i++)
        sampled += sample_one(dev, ds, i, t, ids);
    /* A run that sampled nothing leaves the contacts since the last one
     * counting toward the next. */
    if (sampled)
        ds->last_update_time = t;
    quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Processed stat updates for device. [%d:%s]",
                      (int)dev, ids);
    if (device_flags(dev).load() & STAT_UPDATES)
        deviceflag_sub(dev, STAT_UPDATES);
    for (int t2 = STAR_VOLTAGE; t2 < STAR_MAX; t2++) {
        if (!(ds->dbupd_flags & (1L << (t2 - 1))))
            continue;
        Tstat* st = stat_find_or_create(dev, (T_stat_target)t2, SREP_INT, 1);
        if (st == nullptr)
            quvlib_debug_area(dev, QDA_STATIS, QDL_ERR,
                              "Unable to dump stat value %d, stat does not exist. [%d:%s]", t2,
                              (int)dev, ids);
        else
            row_add(h, dev, st);
    }
    ds->dbupd_flags = 0;
}

int stat_run(void* stack_top, MYSQL* db, T_stat_rows* h, time_t t) {
    T_timevec tv;
    timevec_init(&tv, 3);
    timevec_stamp(&tv, "");
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Processing statistics...");
    int built = 0;
    for (int i = 1; i < DEVID_SLOTS; i++) {
        T_devid dev = (T_devid)i;
        uint16_t f = device_flags(dev).load(std::memory_order_relaxed);
        if ((f & (POS_USED | REG_IN_DB | DELETED)) != (POS_USED | REG_IN_DB))
            continue;
        T_devid_str ids;
        didstr_fast(ids, dev);
        quvlib_debug_area(dev, QDA_STATIS, QDL_DEBUG, "Processing device. [%d:%s]", i, ids);
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        f = device_flags(dev).load();
        int before = h->n;
        if ((f & (POS_USED | REG_IN_DB | DELETED)) == (POS_USED | REG_IN_DB))
            stat_device(dev, h, t);
        built += h->n - before;
        unlock_deviceupd(dev);
        if (h->n >= sqlbatch_stat)
            rows_flush(stack_top, db, h, 0);
    }
    timevec_stamp(&tv, "prep");
    rows_flush(stack_top, db, h, 1);
    timevec_stamp(&tv, "exe");
    char vec[TIMEVEC_TEXT_SIZE(3)];
    quvlib_debug_area(0, QDA_STATIS, QDL_INFO,
                      "(Partial) Svector: tot-size: %d batch-size: %d time/usec: %lld: %s", built,
                      sqlbatch_stat, timevec_total(&tv), timevec_render(&tv, vec, sizeof vec));
    return built;
}
