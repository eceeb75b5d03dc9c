/* fromdb_stats.cpp -- device_stats rows of the full load: last values,
 * liveness and contact times. */
#include <algorithm>
#include <cstdlib>

#include "aprof.h"
#include "fromdb.h"
#include "valstore.h"

/* Leading columns of a device_stats row. */
enum {
    // The fourteen names cover the columns before the keyed items, so their number must equal
    // FDB_STATS_VEC.
    SC_ID, SC_SYNC, SC_LIVETIME, SC_LIVEMISS, SC_UPTIME, SC_MEMTOTAL, SC_MEMAVAIL, SC_PROCS,
    SC_LOAD1, SC_LOAD5, SC_LOAD15, SC_REBOOTS, SC_LASTREBOOT, SC_ROOTAVAIL
};

/* Age of the last contact by liveness class (class - 1): seconds, and
 * multiples of the regular contact interval. */
static const long liveness_time_restore[5] = {0, 300, 900, 3600, 86357};
static const long liveness_count_restore[5] = {0, 1, 2, 6, 20};

// The argument must not be null; callers test the column first.
static long num(char* c) {
    return strtol(c, nullptr, 10);
}

void fromdb_stats_row(T_fromdb_pass* p, T_devid dev, char** row, T_linked_data* v) {
    T_devid_str ids;
    didstr_fast(ids, dev);
    T_device_data* d = &d_devices[dev];
    if (row[SC_SYNC] != nullptr) {
        T_sync_status s = (T_sync_status)num(row[SC_SYNC]);
        d->sync_status_indb = s;
        // SS_SYNC becomes SD_SYNC, SS_REG becomes SD_UNKW, and every other stored status counts as
        // not synchronized.
        sync_status_process(dev, SA_DBREAD, s == SS_SYNC ? SD_SYNC : s == SS_REG ? SD_UNKW : SD_NOSYNC,
                            "read from DB", ET_DATA);
    } else {
        quvlib_debug_area(dev, QDA_DBQ | QDA_DEVSYNC, QDL_ERR,
                          "Invalid sync status read from DB: %d. [%d:%s]", 0, (int)dev, ids);
    }
    if (row[SC_LIVETIME])
        d->liveclass_time = (uint8_t)num(row[SC_LIVETIME]);
    if (row[SC_LIVEMISS])
        d->liveclass_miss = (uint8_t)num(row[SC_LIVEMISS]);
    if (row[SC_UPTIME])
        d->last_uptime = (uint32_t)strtoll(row[SC_UPTIME], nullptr, 10);
    if (row[SC_MEMTOTAL])
        d->mem_total = (uint32_t)strtoll(row[SC_MEMTOTAL], nullptr, 10);
    if (row[SC_MEMAVAIL])
        d->mem_avail = (uint32_t)strtoll(row[SC_MEMAVAIL], nullptr, 10);
    if (row[SC_PROCS])
        d->processes = (uint16_t)num(row[SC_PROCS]);
    if (row[SC_REBOOTS])
        d->reboot_counter = (uint16_t)num(row[SC_REBOOTS]);
    if (row[SC_ROOTAVAIL])
        d->rootavail = strtoull(row[SC_ROOTAVAIL], nullptr, 10);
    // The three loads are taken together or not at all, so that old and new averages never mix.
    if (row[SC_LOAD1] && row[SC_LOAD5] && row[SC_LOAD15]) {
        d->load[0] = strtod(row[SC_LOAD1], nullptr);
        d->load[1] = strtod(row[SC_LOAD5], nullptr);
        d->load[2] = strtod(row[SC_LOAD15], nullptr);
    }
    d->last_reboot = row[SC_LASTREBOOT] ? (time_t)strtoll(row[SC_LASTREBOOT], nullptr, 10) : 0;

    // The exact contact time is rebuilt from the two classes, and the larger age wins. With time
    // class 3, miss class 4 and an interval of 60 seconds, the ages are 900 and 6 * 60 = 360, so
    // the contact is put 900 seconds back. A class outside 1 to 5 adds no age.
    int t = d->liveclass_time, m = d->liveclass_miss;
    long tage = t >= 1 && t <= 5 ? liveness_time_restore[t - 1] : 0;
    // Needs aprof_idx, which the devices row set earlier in the load.
    long interval = aprof_word(agent_profiles[d->aprof_idx].numeric_elems[APR_INT_REG]).load();
    long cage = m >= 1 && m <= 5 ? liveness_count_restore[m - 1] * interval : 0;
    d->next_contact = p->now - std::max(tage, cage);
    set_last_contact(d, d->next_contact);

    // Stores the nine keyed columns, 14 to 22. A failure is only logged and the pass goes on,
    // whereas in a devices row it ends the pass.
    int rv = internal_store(dev, v, FDB_STATS_COLS - FDB_STATS_VEC, US_USER, nullptr, 1);
    if (rv >= 0)
        quvlib_debug_area(dev, QDA_DBQ, QDL_INFO, "Updated %d keyed items from DB. [%d:%s]", rv,
                          (int)dev, ids);
    else
        quvlib_debug_area(dev, QDA_DBQ, QDL_ERR, "Failed to update some device data from DB. [%d:%s]",
                          (int)dev, ids);
}
