/* sanity.cpp -- the start-up's repair of the per-device tables. Devices are
 * counted, not rows: a table holding two rows for one device must not hide
 * a device it lacks. */
#include "sanity.h"

#include <bsd/inttypes.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "tavikw.h"

// Gives each known device a row in each of the four per-device tables. sanity_repair has
// sanity_mark load the device ids into a map with flag 0, then runs it once per table to set that
// table's bit on the devices it holds. The id pass must come first, since a table pass marks known
// ids and never adds new ones. Bits still clear at the end become lists of ids, which
// insert_missing writes in batches of sqlbatch_sanity. A failed query or insert, or a total that
// differs from the expected one, aborts the start-up.
int sqlbatch_sanity = 300;

/* Query and table of each sanity table, by T_sanity_flags. */
static const struct {
    // The row's position t is also its bit, 1 << t, in the map's masks, so the order here must
    // follow T_sanity_flags.
    T_sqltable table;
    const char* where; /* extra condition, or NULL */
} sanity_tables[SANI_MAX] = {
    {DT_DEVSTATS, nullptr},          /* SANI_STATS */
    {DT_MONGRPMAP, "mongrp_id = 1"}, /* SANI_MONGRP: the all-devices group */
    {DT_DEVNOTES, nullptr},          /* SANI_NOTES */
    {DT_CUSTOM_DATA, nullptr},       /* SANI_CUSTOM */
};

// Returns how many distinct devices the query yielded, or an error code. Flag 0 adds ids to the
// map; another value is a bit to set on ids already there. Unusable rows are logged and skipped,
// not counted.
int sanity_mark(T_map_intint* sanity_map, MYSQL* db_conn, const char* sanity_sql, int flag) {
    if (sanity_map == nullptr || db_conn == nullptr || sanity_sql == nullptr)
        return QRV_EINVAL;
    MYSQL_RES* res = nullptr;
    // Storing the whole result on the client means a null row in the loop below is the end of the
    // data, not a lost connection.
    if (mysql_query(db_conn, sanity_sql) != 0 || (res = mysql_store_result(db_conn)) == nullptr) {
        mysql_err(nullptr, db_conn, sanity_sql, nullptr);
        return QRV_EDBQ;
    }
    int count = 0;
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        if (mysql_num_fields(res) < 1 || row[0] == nullptr) {
            quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR,
                              "Empty row returned from sql query %s. Suspect data corruption.",
                              sanity_sql);
            continue;
        }
        int err = 0;
        // err is set for trailing characters as well as for range: "12x" is skipped, and so is
        // "70000", which would otherwise come back clamped to 65535.
        int id = (int)strtoi(row[0], nullptr, 0, 0, 65535, &err);
        if (err != 0) {
            char esc[64];
            quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR,
                              "Invalid value (\"%s\" -> %d [error:%d]) in DB when device ID is "
                              "expected during initialization, suspect data corruption.",
                              log_text(esc, sizeof esc, row[0]), id, err);
            continue;
        }
        if (flag == 0) {
            if (sanity_map->emplace(id, 0).second)
                count++;
            continue;
        }
        auto it = sanity_map->find(id);
        if (it == sanity_map->end()) {
            quvlib_debug_area(0, QDA_LOWLEV, QDL_ERR,
                              "Non-existent device (%d) found when executing sql: %s. Data "
                              "corruption / improper delete is suspected.",
                              id, sanity_sql);
            continue;
        }
        // Tested before the bit is set, so a device's second row adds nothing. With flag 2, mask 1
        // counts and becomes 3; the next row for that device finds the bit and does not count.
        if (!(it->second & flag))
            count++;
        it->second |= flag;
    }
    mysql_free_result(res);
    return count;
}

/* Inserts ids into table t in batches; the rows made. Aborts on failure. */
static int insert_missing(void* stack_top, MYSQL* db, int t, std::vector<int>& ids) {
    static int one = 1;
    T_stuff_db_columndata cols[2] = {
        {TVT_NUM, ids.data(), 0, sizeof(int), 0, "id_device", PSF_NONE, KEY_NONE},
        {TVT_NUM, &one, 0, 0, 0, "mongrp_id", PSF_NONE, KEY_NONE},
    };
    int table = (int)sanity_tables[t].table;
    int made = 0;
    // With 650 ids and a batch of 300 the inserts take 300, 300 and 50. The batch size must stay
    // above zero or the loop would not advance.
    for (size_t at = 0; at < ids.size(); at += (size_t)sqlbatch_sanity) {
        int batch = (int)std::min(ids.size() - at, (size_t)sqlbatch_sanity);
        cols[0].array_start = ids.data() + at;
        // Only SANI_MONGRP passes the second column; its mongrp_id of 1 satisfies that table's
        // where condition, so the next start finds the row.
        long rv = db_prepstuffer(stack_top, "quvex_init", "sanity", db, sql_prep_insert_simple, 1,
                                 &table, (const char**)G_dbtbl, t == SANI_MONGRP ? 2 : 1, cols, nullptr,
                                 (unsigned)batch, nullptr, nullptr, 0, 1, 1, 0, nullptr);
        if (rv < 0) {
            quvlib_debug_area(0, QDA_LOWLEV, QDL_CRIT,
                              "Error when performing sanity fix on table %d, batch was %d, error "
                              "code was %ld.",
                              t, batch, rv);
            quvlib_abort("Unable to perform sanity fix.", QRV_EINIT);
        }
        made += batch;
    }
    if (!ids.empty())
        quvlib_debug_area(0, QDA_LOWLEV, QDL_WARN, "Fixed %d entries in table %s.",
                          (int)ids.size(), G_dbtbl[table]);
    return made;
}

void sanity_repair(void* stack_top, MYSQL* db) {
    T_map_intint map;
    char sql[2048];
    snprintf(sql, sizeof sql, "SELECT %s FROM %s", "id_device", G_dbtbl[DT_DEVICES]);
    int devices = sanity_mark(&map, db, sql, 0);
    if (devices < 0)
        quvlib_abort("Unable to get list of devices from DB (SETUP).", QRV_EINIT);

    int expected = 0;
    for (int t = 0; t < SANI_MAX; t++) {
        if (sanity_tables[t].where)
            snprintf(sql, sizeof sql, "SELECT %s FROM %s WHERE %s", "id_device",
                     G_dbtbl[sanity_tables[t].table], sanity_tables[t].where);
        else
            snprintf(sql, sizeof sql, "SELECT %s FROM %s", "id_device",
                     G_dbtbl[sanity_tables[t].table]);
        // Unknown ids are not counted, so held cannot exceed devices. With 10 devices and 9 rows,
        // two of them for one device, held is 8 and expected grows by 2.
        int held = sanity_mark(&map, db, sql, 1 << t);
        if (held < 0)
            quvlib_abort("Unable to perform sanity checks (SETUP).", QRV_EINIT);
        if (held < devices) {
            quvlib_debug_area(0, QDA_LOWLEV, QDL_WARN, "Found %d devices table %d missing during SETUP.",
                              devices - held, t);
            expected += devices - held;
        }
    }
    if (expected == 0)
        return;

    std::vector<int> missing[SANI_MAX];
    // A device with mask 5 has bits 0 and 2, so its id goes to missing[1] and missing[3].
    for (const auto& [id, mask] : map)
        for (int t = 0; t < SANI_MAX; t++)
            if (!(mask & (1 << t)))
                missing[t].push_back(id);
    int made = 0;
    for (int t = 0; t < SANI_MAX; t++)
        made += insert_missing(stack_top, db, t, missing[t]);
    if (made != expected) {
        quvlib_debug_area(0, QDA_LOWLEV, QDL_CRIT,
                          "Sanity fixed unexpected number of issues. Expected: %d. Fixed: %d.",
                          expected, made);
        quvlib_abort("Problem when running sanity fix.", QRV_EINIT);
    }
    save_event_data(db, EVENT_NOTICE, expected, made, "Sanity fixes applied.");
}
