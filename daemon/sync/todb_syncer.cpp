/* todb_syncer.cpp -- the memory-to-database cycle: scan of the device slots
 * into work lists, the simple-table pushes, registration, the write-back
 * steps, the profile push and the alert write, with one timing line.
 *
 * No device stays locked across a statement: the scan holds a device only to
 * clear MEM_DIRTY and read what decides its lists (todb_lists.h). A cycle
 * whose pushes failed skips the steps and marks every scanned device dirty
 * again, so its changes are written by a later cycle. */
#include "todb_syncer.h"

#include <cstdio>
#include <cstring>

#include "alerts.h"
#include "netdev.h"
#include "simpletable_sync.h"
#include "tavikw.h"
#include "todb_lists.h"
#include "todb_steps.h"

// Runs as one thread that repeats a cycle until told to stop, turning per-device flags and version
// counters into work lists which the write steps then consume. The lists and their counts are
// globals shared with the step functions, so they are emptied, filled and used within one hold of
// todb_sync_lock. Most work is found by comparing a memory version with its stored counterpart, so
// a step that fails to raise the stored version leaves the difference for a later scan.
// todb_prepare must run before the first cycle, since the interface steps read the query it
// builds.
int sqlbatch_register = 1000;
int todb_scan_wait = 0;
void (*todb_cycle_probe)(MYSQL* db, const char* where) = nullptr;

// The device lists need no bounds check: a scan visits each slot from 1 up once and appends it at
// most once to a list.
int reg_list[DEVID_SLOTS];
int rlc;
T_devid data_list[DEVID_SLOTS];
int dlc;
T_devid vari_list[DEVID_SLOTS];
int vlc;
T_devid umod_list[DEVID_SLOTS];
int umlc;
// The interface lists hold one entry per interface, so they grow on demand. The scan adds a
// device's entries in one go, and the steps rely on that adjacency to take each device once.
T_netdev_link* netdev_newlist;
int nnlc, nnmax;
T_netdev_link* netdev_droplist;
int ndlc, ndmax;
T_netdev_link* netdev_updlist;
int nulc, numax;
// Nonzero for the devices whose MEM_DIRTY this cycle has cleared; remark_scanned uses it to
// restore exactly those marks.
uint16_t locked_map[DEVID_SLOTS];
int allids[DEVID_SLOTS];
char* maxid_sql;

// A cycle with every list filled and alerts to write takes 15 stamps, so a new step that adds one
// has to stay within this size.
#define TDB_STAMPS 21 /* stamps of one cycle's timing vector */

// Capacity goes 0, 1, 3, 7, 15: the added 1 lets a list start from nothing. The list may move when
// it grows, hence the pointer to the pointer.
void netdev_link_append(T_netdev_link** list, int* count, int* cap, T_devid dev, uint16_t iface) {
    if (*count == *cap) {
        int grown = *cap + *cap + 1;
        *list = (T_netdev_link*)quvlib_realloc(*list, (size_t)*cap * sizeof(T_netdev_link),
                                               (size_t)grown * sizeof(T_netdev_link), nullptr, 0);
        *cap = grown;
    }
    (*list)[*count].devid = dev;
    (*list)[*count].iface_order = iface;
    (*count)++;
}

void todb_prepare() {
    for (int i = 1; i < DEVID_SLOTS; i++)
        allids[i] = i;
    // The statement is built once and kept for the life of the process, so calling this again only
    // refills allids.
    if (maxid_sql != nullptr)
        return;
    const char* fmt = "SELECT coalesce(MAX(%s),0) from %s";
    // The first snprintf only measures; the + 1 makes room for the terminating zero.
    int len = snprintf(nullptr, 0, fmt, "id", G_dbtbl[DT_NETDEVS]) + 1;
    maxid_sql = quvlib_alloc((size_t)len, nullptr);
    snprintf(maxid_sql, (size_t)len, fmt, "id", G_dbtbl[DT_NETDEVS]);
}

static void stamp(T_timevec* tv, MYSQL* db, const char* label) {
    timevec_stamp(tv, label);
    if (todb_cycle_probe)
        todb_cycle_probe(db, label ? label : "");
}

/* Zeroes what the previous cycle used. */
static void empty_lists() {
    // Clearing goes by the previous cycle's counts, so it has to come before they are reset below.
    memset(reg_list, 0, (size_t)rlc * sizeof reg_list[0]);
    memset(data_list, 0, (size_t)dlc * sizeof data_list[0]);
    memset(vari_list, 0, (size_t)vlc * sizeof vari_list[0]);
    memset(umod_list, 0, (size_t)umlc * sizeof umod_list[0]);
    if (nnmax)
        memset(netdev_newlist, 0, (size_t)nnmax * sizeof(T_netdev_link));
    if (ndmax)
        memset(netdev_droplist, 0, (size_t)ndmax * sizeof(T_netdev_link));
    if (numax)
        memset(netdev_updlist, 0, (size_t)numax * sizeof(T_netdev_link));
    rlc = dlc = vlc = umlc = nnlc = ndlc = nulc = 0;
    memset(locked_map, 0, sizeof locked_map);
}

/* Takes one dirty device: clears MEM_DIRTY and decides its lists. The caller
 * holds its update lock. */
static void scan_device(T_devid i) {
    locked_map[i] = 1;
    // Cleared in the same lock hold that reads the versions below, so a mark set after the unlock
    // survives for the next cycle.
    deviceflag_sub(i, MEM_DIRTY);
    const T_device_data* d = &d_devices[i];
    if (a_upflags[i].ff_device != 0)
        data_list[dlc++] = i;
    if (d->varistat_ver_db < d->varistat_ver)
        vari_list[vlc++] = i;
    if (d->user_modules_last_update > d->user_modules_last_sync)
        umod_list[umlc++] = i;
    // Either a larger interface count or a newer data version opens the walk; an active flag that
    // differs is not noticed here unless one of these also holds.
    if (d->netdev_count_db < d->netdev_count || d->netdev_dataver_updates > d->netdev_dataver_db) {
        for (int x = 0; x < d->netdev_count; x++) {
            const T_netdev* nd = &d->netdevs[x];
            if (nd->db_id == 0)
                netdev_link_append(&netdev_newlist, &nnlc, &nnmax, i, (uint16_t)x);
            else if (nd->active != nd->dbactive)
                netdev_link_append(&netdev_droplist, &ndlc, &ndmax, i, (uint16_t)x);
            // Tested apart from the chain above, because one interface can need both writes. With
            // db_id 12, active 1, dbactive 0, dataver 8 and netdev_dataver_db 6 it lands on the
            // drop list and on the update list. A new interface is on neither, as its insert
            // carries the data too.
            if (nd->db_id != 0 && nd->dataver > d->netdev_dataver_db)
                netdev_link_append(&netdev_updlist, &nulc, &numax, i, (uint16_t)x);
        }
    }
}

static void scan() {
    for (int i = 1; i < DEVID_SLOTS; i++) {
        uint16_t flags = device_flags((T_devid)i).load(std::memory_order_relaxed);
        if (flags & DELETED)
            continue;
        // Read without the lock, since todb_register checks the flags again under it. The device's
        // other data waits: MEM_DIRTY stays set and is taken up once REG_IN_DB is there.
        if ((flags & POS_USED) && !(flags & REG_IN_DB)) {
            reg_list[rlc++] = i;
            continue;
        }
        if (!(flags & MEM_DIRTY) || !(flags & REG_IN_DB) || (flags & DB_DIRTY))
            continue;
        /* A busy device keeps MEM_DIRTY for a later cycle, except in the
         * shutdown's drain, which waits for it. */
        if (lock_deviceupd((T_devid)i, LCK_SYNCER_TODB, !todb_scan_wait) != 0)
            continue;
        // The flags may have changed while the lock was being obtained, so the decision is made on
        // a fresh read.
        flags = device_flags((T_devid)i).load(std::memory_order_relaxed);
        if ((flags & MEM_DIRTY) && !(flags & DB_DIRTY))
            scan_device((T_devid)i);
        unlock_deviceupd((T_devid)i);
    }
}

/* Steps skipped: every device taken in this cycle waits for the next. */
static void remark_scanned() {
    for (int i = 1; i < DEVID_SLOTS; i++) {
        if (!locked_map[i])
            continue;
        // This waits for a busy device instead of skipping it, because its mark is already cleared
        // and would otherwise be lost. Devices on reg_list need nothing here: without REG_IN_DB
        // the next scan finds them again.
        lock_deviceupd((T_devid)i, LCK_SYNCER_TODB, 0);
        deviceflag_add((T_devid)i, MEM_DIRTY);
        unlock_deviceupd((T_devid)i);
    }
}

/* The seven pushes, each attempted; the number that failed. */
static int push_tables(void* stack_top, MYSQL* db) {
    static const struct {
        T_sqltable table;
        const char* msg;
    } pushes[] = {
        {DT_FWFNAMES, "Failed to sync FWFNAMES to DB, error %s."},
        {DT_MODELS, "Failed to sync MODELNAMES to DB, error %s."},
        {DT_SIM_CARDS, "Failed to sync SIM cards to DB, error %s."},
        {DT_CONF_GROUPS, "Failed to sync Conf. groups to DB, error %s."},
        {DT_CONF_KEYS, "Failed to sync Conf. keys to DB, error %s."},
        {DT_AGENT_VERSIONS, "Failed to sync agent versions table to DB, error %s."},
        {DT_UMS, "Failed to sync user modules table to DB, error %s."},
    };
    int failed = 0;
    // A failure does not end the loop, so the remaining tables are still pushed, but a single one
    // is enough to make the cycle skip its steps.
    for (const auto& p : pushes) {
        int rv = simpletable_sync(stack_top, "todb_syncer", "push", db, p.table, DBSF_TO, -1,
                                  nullptr);
        if (rv != 0) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE, p.msg,
                              quvlib_retval_string(rv));
            failed++;
        }
    }
    return failed;
}

void todb_cycle(void* stack_top, MYSQL* db) {
    static int alert_list[ALERTS_MAX];
    T_timevec tv;
    pthread_mutex_lock(&todb_sync_lock);
    timevec_init(&tv, TDB_STAMPS);
    stamp(&tv, db, nullptr);
    quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "todb_syncer() thread active");
    empty_lists();
    stamp(&tv, db, nullptr);
    scan();
    stamp(&tv, db, "thru");
    int dbsyncerr = push_tables(stack_top, db);
    stamp(&tv, db, "ssyn");

    if (dbsyncerr == 0) {
        // Step results are not looked at here; each step logs its failures and keeps or restores
        // what marks the work as pending.
        if (rlc > 0) {
            todb_register(stack_top, db);
            stamp(&tv, db, "reg");
        }
        if (dlc > 0) {
            todb_write_keys(stack_top, db);
            stamp(&tv, db, "dat");
        }
        if (vlc > 0) {
            todb_write_varistat(stack_top, db);
            stamp(&tv, db, "stat");
        }
        if (nnlc > 0) {
            todb_write_netdev_new(stack_top, db);
            stamp(&tv, db, "nnet");
        }
        if (ndlc > 0) {
            todb_write_netdev_active(stack_top, db);
            stamp(&tv, db, "anet");
        }
        if (nulc > 0) {
            todb_write_netdev_upd(stack_top, db);
            stamp(&tv, db, "unet");
        }
        if (ndlc > 0) {
            // Comes after the data step so that versions can rise past what that step wrote. It
            // holds no written rows itself, so a changed interface still pending caps the rise:
            // with netdev_dataver 9, a stored version of 6 and an interface at 8, the stored
            // version becomes 7.
            todb_write_netdev_dataver(stack_top, db);
            stamp(&tv, db, "dnet");
        }
        if (umlc > 0) {
            todb_write_umods(stack_top, db);
            stamp(&tv, db, "umod");
        }
    } else {
        remark_scanned();
    }
    stamp(&tv, db, "flck");

    // Runs even when the pushes above failed and the steps were skipped.
    int rv = simpletable_sync(stack_top, "todb_syncer", "profiles", db, DT_CONF_PROFILES,
                              DBSF_TO | DBSF_UPDATE, -1, nullptr);
    if (rv != 0)
        quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR, "Failed to sync Conf. profiles/values to DB, error %s.",
                          quvlib_retval_string(rv));

    int nalerts = 0, elems = alert_elems.load(std::memory_order_acquire);
    for (int a = 0; a < elems; a++)
        if (std::atomic_ref<int>(alerts[a].dbupdate).load(std::memory_order_relaxed) &&
            !std::atomic_ref<int>(alerts[a].deleted).load(std::memory_order_relaxed))
            alert_list[nalerts++] = a;
    // Only the choice of alerts is made under the lock; their statements run after its release, so
    // they do not hold up others waiting for it.
    pthread_mutex_unlock(&todb_sync_lock);
    stamp(&tv, db, "psyn");
    if (nalerts > 0) {
        alert_sync(db, alert_list, nalerts);
        stamp(&tv, db, "asyn");
    }

    // The interface figures count interfaces, not devices, and a cycle that found no such work
    // leaves no timing line.
    if (rlc || dlc || nnlc || ndlc || nulc || vlc) {
        char text[TIMEVEC_TEXT_SIZE(TDB_STAMPS) + 40];
        timevec_render(&tv, text, (int)sizeof text);
        quvlib_debug_area(0, QDA_DBQ, QDL_INFO, "TDBvector: %d,%d,%d,%d,%d,%d %lld: %s", rlc, dlc,
                          nnlc, ndlc, nulc, vlc, timevec_total(&tv), text);
    }
}

void* todb_syncer(void* your_info) {
    int stack_top_marker = 0;
    void* stack_top = &stack_top_marker;
    T_thread_info* ti = (T_thread_info*)your_info;
    // Allocated on the heap because pthread_exit hands it to whoever joins the thread, after this
    // stack is gone.
    int* result = (int*)quvlib_alloc(sizeof(int), nullptr);
    todb_prepare();
    /* Told to stop before it had a connection: the drain writes what waits. */
    MYSQL* db = thread_open_db(ti, "todb_syncer", 0);
    if (db == nullptr)
        pthread_exit(result);
    // The stop request is checked only between cycles, so a cycle that has begun runs to its end
    // before the connection is closed.
    while (thread_stt(ti) != STT_TERMINATE) {
        todb_cycle(stack_top, db);
        taviklib_stackcheck(stack_top, stackcheck_actlevel, "todb_syncer", __LINE__, 1);
        thread_idlewait(ti, 0, 4096000);
    }
    close_db("todb_syncer", "", &db);
    pthread_exit(result);
}
