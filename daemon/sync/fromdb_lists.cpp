/* fromdb_lists.cpp -- device_netdevs and device_user_modules rows of the
 * full load, each growing the device's array by one entry, and the
 * device_custom_fields row that gives a device its custom values. */
#include <cstdlib>

#include "devcustom.h"
#include "fromdb.h"
#include "netdev.h"
#include "usermods.h"

/* Columns of a device_netdevs row. */
enum {
    // The order is that of the statement's columns, and the sixteen names match FDB_NETDEV_COLS; a
    // change to one needs the other.
    NC_DEV, NC_ID, NC_LABEL, NC_ACTIVE, NC_MAC, NC_IPADDR, NC_IPMASK, NC_IP6ADDR, NC_IP6PREF,
    NC_COLS, NC_RXP, NC_RXB, NC_RXE, NC_TXP, NC_TXB, NC_TXE
};

// One entry more would wrap an 8-bit count from 255 to 0, and the list would appear empty.
#define DEVICE_LIST_MAX 255 /* 8-bit counts */

// The row's memory belongs to the client library and lasts only until the next fetch, so the
// device needs its own copy. NULL stays a null pointer, distinct from an empty string.
static char* copy(const char* c) {
    return c ? quvlib_strdup(c, nullptr) : nullptr;
}

// Parsed as unsigned 64-bit, since packet and byte counters can outgrow 32 bits; NULL counts as 0.
static uint64_t u64(const char* c) {
    return c ? strtoull(c, nullptr, 10) : 0;
}

void fromdb_netdev_row(T_fromdb_pass* p, T_devid dev, char** row, unsigned ncols) {
    (void)p;
    if (row[NC_ID] == nullptr)
        return;
    if (ncols != FDB_NETDEV_COLS) {
        quvlib_debug_area(dev, QDA_DBQ, QDL_ERR,
                          "Unexpected number of columns received for netdev iface table (%d), DB "
                          "or coding error, please report.",
                          (int)ncols);
        return;
    }
    int id = atoi(row[NC_ID]);
    // Text that is not a number comes out of atoi() as 0 and is refused here too.
    if (id < 1) {
        quvlib_debug_area(dev, QDA_DBQ, QDL_ERR, "Invalid DB indef for netdev iface entry: %d", id);
        return;
    }
    T_device_data* d = &d_devices[dev];
    // Interfaces beyond the limit are dropped without a message, before the array is touched.
    if (d->netdev_count >= DEVICE_LIST_MAX)
        return;
    d->netdevs = (T_netdev*)quvlib_realloc(d->netdevs, sizeof(T_netdev) * d->netdev_count,
                                           sizeof(T_netdev) * (d->netdev_count + 1), nullptr, 0);
    // The count is raised only after the array has grown, so it never covers an entry without
    // memory.
    T_netdev* n = &d->netdevs[d->netdev_count++];
    n->db_id = id;
    // Both flags start equal, as the value in memory has just come from the database.
    n->active = n->dbactive = row[NC_ACTIVE] ? atoi(row[NC_ACTIVE]) : 0;
    n->label = copy(row[NC_LABEL]);
    n->mac = copy(row[NC_MAC]);
    n->ipv4 = copy(row[NC_IPADDR]);
    if (row[NC_IPMASK])
        n->mask = atoi(row[NC_IPMASK]);
    n->ipv6 = copy(row[NC_IP6ADDR]);
    if (row[NC_IP6PREF])
        n->pref = atoi(row[NC_IP6PREF]);
    n->ndstat[NDS_COLS] = u64(row[NC_COLS]);
    n->ndstat[NDS_RX] = u64(row[NC_RXP]);
    n->ndstat[NDS_RX_BYTES] = u64(row[NC_RXB]);
    n->ndstat[NDS_RX_ERRS] = u64(row[NC_RXE]);
    n->ndstat[NDS_TX] = u64(row[NC_TXP]);
    n->ndstat[NDS_TX_BYTES] = u64(row[NC_TXB]);
    n->ndstat[NDS_TX_ERRS] = u64(row[NC_TXE]);
}

// Appends one installed module to the device's list. The stored id serves directly as the index
// into the DT_UMS table, so that table has to be loaded before these rows are handled.
void fromdb_umod_row(T_fromdb_pass* p, T_devid dev, char** row) {
    (void)p;
    T_devid_str ids;
    didstr_fast(ids, dev);
    if (row[1] == nullptr) {
        quvlib_debug_area(dev, QDA_DBQ, QDL_ERR, "NULL UM ID when reading installed UM list.");
        return;
    }
    int module = atoi(row[1]);
    // The devices statement runs first in a full load, so a slot still unused here got no device
    // from it.
    if (!(device_flags(dev).load(std::memory_order_relaxed) & POS_USED)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Device position not used but DB reports installed UM. [%d:%s]", (int)dev,
                          ids);
        return;
    }
    // Valid indexes run from 0 to the element count less one: with 4 modules in memory, 3 is
    // accepted and 4 refused.
    if (module < 0 || module >= simpletable_elems(DT_UMS)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "DB reports device has UM %d installed but no such UM in memory. [%d:%s]",
                          module, (int)dev, ids);
        return;
    }
    T_device_data* d = &d_devices[dev];
    if (d->user_modules_elems >= DEVICE_LIST_MAX)
        return;
    d->user_modules = (T_umod_memory*)quvlib_realloc(
        d->user_modules, sizeof(T_umod_memory) * d->user_modules_elems,
        sizeof(T_umod_memory) * (d->user_modules_elems + 1), nullptr, 0);
    T_umod_memory* u = &d->user_modules[d->user_modules_elems++];
    u->index = (uint16_t)module;
    // The entry was just read from the database, so there is no operation to carry out there.
    u->db_operation_todo = UMOD_NOOP;
    u->matching = UMOD_NOOP;
}

/* NULL columns are values the device never reported: none is kept, and a
 * device without any gets no custom record. */
void fromdb_custom_row(T_fromdb_pass* p, T_devid dev, char** row, unsigned ncols) {
    (void)p;
    if (ncols != FDB_CUSTOM_COLS) {
        quvlib_debug_area(dev, QDA_DBQ, QDL_ERR,
                          "Unexpected number of columns received for custom values table (%d), DB "
                          "or coding error, please report.",
                          (int)ncols);
        return;
    }
    if (!(device_flags(dev).load(std::memory_order_relaxed) & POS_USED))
        return;
    // After the device id come three runs of nine columns: numbers in 1 to 9, texts in 10 to 18,
    // floats in 19 to 27. Index i picks the same value number in each run.
    char** num = row + 1;
    char** txt = num + CUST_VALUES;
    char** flo = txt + CUST_VALUES;
    T_device_data* d = &d_devices[dev];
    for (int i = 0; i < CUST_VALUES; i++) {
        if (!num[i] && !txt[i] && !flo[i])
            continue;
        // Allocated at the first value found. The code below ORs bits into the masks and frees the
        // previous text, so it depends on a fresh record starting out zeroed.
        if (!d->custom_data)
            d->custom_data = (T_cust_vector*)quvlib_alloc(sizeof(T_cust_vector), nullptr);
        T_cust_vector* c = d->custom_data;
        if (num[i]) {
            c->nums[i] = strtoll(num[i], nullptr, 10);
            // The mask tells a reported 0 from a value never reported; num3 has i = 2 and sets bit
            // value 4.
            c->mask_used_num |= 1u << i;
        }
        if (txt[i]) {
            // Releases the text of an earlier row for the same device, which would otherwise leak.
            quvlib_free(c->txts[i], nullptr);
            c->txts[i] = quvlib_strdup(txt[i], nullptr);
        }
        if (flo[i]) {
            c->flos[i] = strtod(flo[i], nullptr);
            c->mask_used_flo |= 1u << i;
        }
    }
}
