/* simpletable_sync_dcl.cpp -- rows of data_change_log from the change log's
 * processed store. The exporter sets the table's element count and synced
 * count to the end and the start of its range; the caller holds
 * proc.items_lock and the DT_DCL row lock.
 *
 * A record of a device that is in use but not yet in the database waits, and
 * with it the synced count; records after it are still written (and marked),
 * so one device never holds back the others. Records of slots not in use
 * (free or deleted) are passed over. The final pass passes over the waiting
 * ones too, counted and logged. */
#include "devices.h"
#include "dcl.h"
#include "registry.h"
#include "simpletable_sync.h"

/* Columns in registry order. */
enum { C_SOURCE, C_ATOM, C_DEVICE, C_EXTRAID, C_EXTRATXT, C_VALUE, C_TIME };

enum T_dcl_wait : int {
    DW_WRITE = 0, /* becomes a row */
    DW_PASS = 1,  /* passed over */
    DW_WAIT = 2,  /* its device is not yet in the database */
};

static T_dcl_wait dcl_item_fate(const T_dcl_logitem_processed* item, time_t now) {
    const T_dcl_logitem* c = &item->content;
    if (item->exporter_flags & DCL_DB_EXPORT)
        return DW_PASS;
    T_devid dev = c->devid;
    if (dev != 0 && valid_devid(dev) && !c->changed &&
        now < d_devices[dev].last_dcl_forced_sync + dcl_unchanged_metric_grace)
        return DW_PASS;
    if (c->atom.id <= DCL_ATOM_NONE || c->atom.id >= DCL_ATOM_MAX ||
        !(dcl_id_logcfg[c->atom.id] & DCL_DB_EXPORT))
        return DW_PASS;
    if (dev == 0)
        return DW_WRITE;
    uint16_t flags = valid_devid(dev) ? device_flags(dev).load(std::memory_order_relaxed) : 0;
    if (!(flags & POS_USED) || (flags & DELETED))
        return DW_PASS;
    return (flags & REG_IN_DB) ? DW_WRITE : DW_WAIT;
}

int dcl_db_would_write(const T_dcl_logitem_processed* item, time_t now) {
    return dcl_item_fate(item, now) != DW_PASS;
}

int simpletable_fill_dcl(T_st_write* w) {
    int first_wait = -1, unregistered = 0;
    for (; w->holetbl_next < w->my_table_elems && w->x < w->vector_elems; w->holetbl_next++) {
        int i = w->holetbl_next;
        T_dcl_logitem_processed* item = &dcl.proc.items[i];
        T_dcl_wait fate = dcl_item_fate(item, w->now);
        if (fate == DW_WAIT && dcl_final_pass) {
            unregistered++;
            fate = DW_PASS;
        }
        if (fate == DW_PASS) {
            w->jump_counter++;
            continue;
        }
        if (fate == DW_WAIT) {
            if (first_wait < 0)
                first_wait = i;
            continue;
        }
        const T_dcl_logitem* c = &item->content;
        int x = w->x;
        *st_cell<int>(w, C_SOURCE, x) = c->source + 1;
        *st_cell<int>(w, C_ATOM, x) = c->atom.id;
        *st_cell<int>(w, C_DEVICE, x) = c->devid;
        *st_cell<int>(w, C_EXTRAID, x) = c->eid;
        *st_cell<char*>(w, C_EXTRATXT, x) = c->etxt;
        *st_cell<char*>(w, C_VALUE, x) = item->txtvalue;
        *st_cell<long>(w, C_TIME, x) = (long)c->occured;
        w->tbu[x] = i;
        w->x++;
    }
    /* The synced count stops at the first waiting record. */
    w->dealt = (first_wait >= 0 ? first_wait : w->holetbl_next) - w->vector_start_index;
    if (unregistered > 0) {
        dcl_stats.db_unregistered += (unsigned long)unregistered;
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN | QDL_NOTHROTTLE,
                          "DCL: %d records of devices never registered in the DB passed over.",
                          unregistered);
    }
    return 0;
}
