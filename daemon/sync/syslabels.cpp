/* syslabels.cpp -- system labels: the rows of system_labels_map mirrored
 * into each device's label mask. The table is read again only when the
 * server says it changed since the last read; a server that does not know
 * (update_time NULL, as InnoDB reports after a restart) gets a read every
 * time, so labels never go stale. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "intake.h"

#define SYSLABEL_MAX 4

static const char sq_labels_changed[] =
    "SELECT UNIX_TIMESTAMP(update_time) FROM information_schema.tables WHERE table_schema = "
    "DATABASE() AND table_name = 'system_labels_map'";

/* Renders the low 16 bits of mask in binary, leading zeros dropped. */
static const char* binary16(char* buf, unsigned mask) {
    int n = 0;
    for (int b = 15; b >= 0; b--)
        if (n > 0 || (mask >> b) & 1 || b == 0)
            buf[n++] = (char)('0' + ((mask >> b) & 1));
    buf[n] = '\0';
    return buf;
}

int syslabels_update(T_devid devid, unsigned short mask, int report) {
    if (!(device_flags(devid).load() & POS_USED) || d_devices[devid].system_labels == mask)
        return 0;
    if (report) {
        char from[17], to[17];
        T_devid_str ids;
        didstr_fast(ids, devid);
        quvlib_debug_area(devid, QDA_USERACT, QDL_INFO, "Syslabels change from %s to %s. [%d:%s]",
                          binary16(from, d_devices[devid].system_labels), binary16(to, mask),
                          (int)devid, ids);
    }
    d_devices[devid].system_labels = mask;
    device_ignores_groups(devid).store((mask >> (SYSLABEL_NONGENALERTS - 1)) & 1,
                                       std::memory_order_relaxed);
    return 1;
}

static int query_failed(MYSQL* db, const char* sql) {
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE, "Unable to read system labels from DB.");
    mysql_err(nullptr, db, sql, nullptr);
    return QRV_EDBQ;
}

int read_syslabels(T_devid devid, MYSQL* db_conn, int report) {
    static time_t last_read = 0;
    time_t now = time(nullptr);
    if (db_conn == nullptr)
        return QRV_EINVAL;
    MYSQL_RES* res = nullptr;
    MYSQL_ROW row;
    if (mysql_real_query(db_conn, sq_labels_changed, strlen(sq_labels_changed)) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr)
        return query_failed(db_conn, sq_labels_changed);
    row = mysql_fetch_row(res);
    if (row == nullptr) {
        mysql_free_result(res);
        return query_failed(db_conn, sq_labels_changed);
    }
    /* NULL: the server cannot tell; read. */
    bool unchanged = last_read != 0 && row[0] != nullptr && atoll(row[0]) < (long long)last_read;
    mysql_free_result(res);
    if (unchanged) {
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG,
                          "Skipping system_labels re-read as the table is unchanged (or invalid "
                          "data).");
        return 0;
    }

    char sql[256];
    if (devid != 0)
        snprintf(sql, sizeof sql, "SELECT id_device,id_system_label FROM system_labels_map WHERE "
                                  "id_device = %d", (int)devid);
    else
        snprintf(sql, sizeof sql, "SELECT id_device,id_system_label FROM system_labels_map ORDER "
                                  "BY id_device");
    if (mysql_real_query(db_conn, sql, strlen(sql)) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr)
        return query_failed(db_conn, sql);

    /* New masks of the devices read; a device without rows has none. */
    std::vector<uint16_t> masks(DEVID_SLOTS, 0);
    while ((row = mysql_fetch_row(res)) != nullptr) {
        if (row[0] == nullptr || row[1] == nullptr)
            continue;
        int dev = atoi(row[0]), label = atoi(row[1]);
        if (!valid_devid(dev))
            continue;
        if (label < 1 || label > SYSLABEL_MAX) {
            T_devid_str ids;
            didstr_fast(ids, dev);
            quvlib_debug_area((T_devid)dev, QDA_USERACT, QDL_ERR, "Invalid system label (%d). [%d:%s]",
                              label, dev, ids);
            continue;
        }
        masks[dev] |= (uint16_t)(1u << (label - 1));
    }
    mysql_free_result(res);

    int changed = 0;
    if (devid != 0)
        changed = syslabels_update(devid, masks[devid], report);
    else
        for (int d = 1; d < DEVID_SLOTS; d++)
            changed += syslabels_update((T_devid)d, masks[d], report);
    last_read = now;
    return changed;
}
