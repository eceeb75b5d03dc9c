/* todb_varistat.cpp -- the statistics step of the memory-to-database cycle:
 * the ten various statistics of each device of vari_list, copied under its
 * update lock, written all ten in one statement for up to sqlbatch_vstat
 * devices (one statement per column would update every row ten times). A
 * device's written version moves only when its batch was written; otherwise
 * it is marked for the next cycle. */
#include <cstddef>
#include <cstring>

#include "tavikw.h"
#include "todb_cols.h"
#include "todb_lists.h"
#include "todb_steps.h"

int sqlbatch_vstat = 1000;

/* One device's statistics as copied. */
struct T_vstat_row {
    int id;
    int failed;
    uint32_t ver; /* varistat_ver when copied */
    T_colval v[VSTAT_COLS];
};

/* The columns in the order they are written; the 32-bit counters are
 * unsigned in memory and BIGINT in the table, so they go as 64-bit. */
const T_statcol vstat_cols[VSTAT_COLS] = {
    {"mem_total", TVT_LONG, 0},          {"mem_avail", TVT_LONG, 0},
    {"processes", TVT_NUM, 0},           {"root_avail", TVT_ULONG, 0},
    {"loadavg1", TVT_FLO, 0},            {"loadavg5", TVT_FLO, 0},
    {"loadavg15", TVT_FLO, 0},           {"reboot_counter", TVT_NUM, 0},
    {"uptime", TVT_LONG, 0},             {"last_reboot", TVT_LONG, PSF_UNIXTIME},
};

void vstat_values(const T_device_data* d, T_colval v[VSTAT_COLS]) {
    memset(v, 0, VSTAT_COLS * sizeof *v);
    v[0].lnum = d->mem_total;
    v[1].lnum = d->mem_avail;
    v[2].num = d->processes;
    v[3].bnum = d->rootavail;
    v[4].real = d->load[0];
    v[5].real = d->load[1];
    v[6].real = d->load[2];
    v[7].num = d->reboot_counter;
    v[8].lnum = d->last_uptime;
    v[9].lnum = (int64_t)d->last_reboot;
}

static void copy_vstat(T_devid dev, T_vstat_row* r) {
    todb_lock(dev);
    const T_device_data* d = &d_devices[dev];
    r->id = dev;
    r->failed = 0;
    r->ver = d->varistat_ver;
    vstat_values(d, r->v);
    todb_unlock(dev);
}

int todb_write_varistat(void* stack_top, MYSQL* db_conn) {
    T_vstat_row* rows = (T_vstat_row*)quvlib_alloc((size_t)vlc * sizeof(T_vstat_row), nullptr);
    for (int i = 0; i < vlc; i++)
        copy_vstat(vari_list[i], &rows[i]);

    int rv = 0;
    int batch = sqlbatch_vstat > 0 ? sqlbatch_vstat : 1;
    for (int first = 0; first < vlc; first += batch) {
        int n = vlc - first < batch ? vlc - first : batch;
        T_stuff_db_columndata cols[1 + VSTAT_COLS];
        cols[0] = todb_col("id_device", TVT_NUM, &rows[first], offsetof(T_vstat_row, id),
                           sizeof(T_vstat_row), 0);
        for (int c = 0; c < VSTAT_COLS; c++)
            cols[1 + c] = todb_col(vstat_cols[c].column, vstat_cols[c].type, &rows[first],
                                   offsetof(T_vstat_row, v) + (size_t)c * sizeof(T_colval),
                                   sizeof(T_vstat_row), vstat_cols[c].flags);
        long r = todb_bulk(stack_top, db_conn, "stat:rows", sql_prep_insert_ondupkey, DT_DEVSTATS,
                           1 + VSTAT_COLS, cols, nullptr, (unsigned)n, nullptr, 1, 2, nullptr);
        if (r >= 0)
            continue;
        rv = (int)r;
        quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR,
                          "Error when synchronizing varistat(%d-%d) data into the DB. These "
                          "varistats were not updated in DB.",
                          1, VSTAT_COLS);
        for (int i = first; i < first + n; i++)
            rows[i].failed = 1;
    }

    /* The version copied, not the current one: statistics that came in
     * meanwhile are newer than what was written. */
    for (int i = 0; i < vlc; i++) {
        T_devid dev = (T_devid)rows[i].id;
        todb_lock(dev);
        T_device_data* d = &d_devices[dev];
        if (rows[i].failed)
            deviceflag_add(dev, MEM_DIRTY);
        else if (d->varistat_ver_db < rows[i].ver)
            d->varistat_ver_db = rows[i].ver;
        todb_unlock(dev);
    }
    quvlib_free(rows, nullptr);
    return rv;
}
