/* sanity.h -- the start-up's repair of the tables that must hold one row for
 * every device: a device missing from one gets its row. */
#pragma once

#include <mysql.h>

#include <map>

typedef std::map<int, int> T_map_intint;

/* Tables that hold one row per device; also the bits of a device's mask. */
enum T_sanity_flags : int {
    SANI_STATS = 0,  /* device_stats */
    SANI_MONGRP = 1, /* monitoring_group_device_map, group 1 */
    SANI_NOTES = 2,  /* device_notes */
    SANI_CUSTOM = 3, /* device_custom_fields */
    SANI_MAX = 4,
};

/* Rows per insert of the repair. */
extern int sqlbatch_sanity;

/* flag 0: puts every device id the query returns into the map (mask 0);
 * else ORs flag into the mask of each mapped id it returns. The number of
 * distinct devices counted (a device returned twice counts once); QRV_EINVAL
 * for a null argument; QRV_EDBQ when the query fails. */
int sanity_mark(T_map_intint* sanity_map, MYSQL* db_conn, const char* sanity_sql, int flag);
/* Inserts the missing rows and writes the EVENT_NOTICE; aborts on any
 * failure, as the daemon must not run on tables it cannot trust. */
void sanity_repair(void* stack_top, MYSQL* db);
