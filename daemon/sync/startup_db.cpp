/* startup_db.cpp -- the start-up's work on the database: the clean-up of
 * rows the user interface marked deleted, the listening port, the
 * monitoring-group list, the simple tables and the profile recompute. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lifecycle.h"
#include "mongrps.h"
#include "request.h"
#include "simpletable_sync.h"

// Prepares the database for a start and loads it into memory. The clean-up and the port update
// only log a failure and let the start go on, as do the SIM card read and the profile recompute.
// The monitoring groups and the main tables are required, so their readers return a code that ends
// the start. Order matters: deleted rows go before anything is read, and profiles are read before
// they are recomputed. The helper here logs a failed statement and returns QRV_EDBQ, which lets
// the clean-up count its failures.
static int run_logged(MYSQL* db, const char* sql, const char* failure) {
    if (mysql_query(db, sql) == 0)
        return 0;
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE, "%s", failure);
    mysql_err(nullptr, db, sql, nullptr);
    return QRV_EDBQ;
}

/* Rows kept per device: a device number is given again once its row is
 * gone, and the next device must not inherit them. Daily traffic hangs on
 * the interfaces, so it goes first. */
static const char* const per_device_deletes[] = {
    "DELETE FROM netdevs_daily_traffic WHERE netdev IN (SELECT id FROM device_netdevs WHERE "
    "id_device IN (SELECT id_device FROM devices WHERE deleted = TRUE))",
    "DELETE FROM device_netdevs WHERE id_device IN (SELECT id_device FROM devices WHERE deleted = TRUE)",
    "DELETE FROM device_stats WHERE id_device IN (SELECT id_device FROM devices WHERE deleted = TRUE)",
    "DELETE FROM device_notes WHERE id_device IN (SELECT id_device FROM devices WHERE deleted = TRUE)",
    "DELETE FROM device_custom_fields WHERE id_device IN (SELECT id_device FROM devices WHERE "
    "deleted = TRUE)",
    "DELETE FROM monitoring_group_device_map WHERE id_device IN (SELECT id_device FROM devices "
    "WHERE deleted = TRUE)",
    "DELETE FROM device_history WHERE id_device IN (SELECT id_device FROM devices WHERE deleted = TRUE)",
    "DELETE FROM device_user_modules WHERE id_device IN (SELECT id_device FROM devices WHERE "
    "deleted = TRUE)",
    "DELETE FROM system_labels_map WHERE id_device IN (SELECT id_device FROM devices WHERE "
    "deleted = TRUE)",
};

// Runs three independent parts: alerts, devices with their dependants, and unused OS versions.
// Nothing is returned, and a failure in one part does not keep the next from being tried.
void startup_cleanup(MYSQL* db) {
    char sql[1024];
    snprintf(sql, sizeof sql, "DELETE from %s WHERE %s = TRUE", "alerts", "deleted");
    run_logged(db, sql, "Unable to remove user-deleted alerts from DB.");
    /* The devices rows go only once their dependants are gone; a failure
     * leaves them for the next start to try again. */
    int failed = 0;
    // Every statement runs even after one has failed. Each finds its devices through the deleted
    // mark in devices, so those rows must outlast the whole list. If only the device_notes delete
    // fails, the other eight still take effect, failed is 1 and the devices rows stay.
    for (const char* del : per_device_deletes)
        failed += run_logged(db, del, "Unable to remove rows of user-deleted devices from DB.") != 0;
    if (failed == 0) {
        snprintf(sql, sizeof sql, "DELETE from %s WHERE %s = TRUE", "devices", "deleted");
        run_logged(db, sql, "Unable to remove user-deleted devices from DB.");
    }
    // A version qualifies when it is neither available nor marked keep and no profile or device
    // refers to it: of ids 3 and 7, both unavailable and not kept, a device on 7 leaves only 3.
    // The IS NOT NULL filters are essential, since NOT IN over a list holding a NULL is never
    // true, and one device without os_ver would then keep every version.
    snprintf(sql, sizeof sql,
             "DELETE FROM %s WHERE %s IN (SELECT %s FROM %s WHERE %s = 0 AND %s = 0 AND %s NOT IN "
             "(SELECT DISTINCT(%s) FROM %s WHERE %s IS NOT NULL UNION SELECT DISTINCT(%s) FROM %s "
             "WHERE %s IS NOT NULL))",
             "device_os_versions", "id", "id", "device_os_versions", "available", "keep", "id",
             "os_version", "config_profiles", "os_version", "os_ver", "devices", "os_ver");
    if (mysql_query(db, sql) != 0) {
        // Larger than sql, so that a statement of up to 1023 characters fits together with the
        // text around it.
        char msg[1200];
        snprintf(msg, sizeof msg, "Unable to delete unavailable OS versions (sql: %s).", sql);
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE, "%s", msg);
        mysql_err(nullptr, db, sql, nullptr);
    }
}

// listen_port must be set already. An UPDATE that matches no row still succeeds, so a missing
// LocalPort row goes unreported.
void startup_store_port(MYSQL* db) {
    char sql[256];
    snprintf(sql, sizeof sql, "UPDATE %s SET %s=%d WHERE name='%s'", "product_conf", "intval",
             listen_port, "LocalPort");
    if (mysql_query(db, sql) != 0)
        mysql_err(nullptr, db, sql, nullptr);
}

// Appends the valid group ids in ascending order, as the query sorts them. Returns 0 once the list
// holds a group, else QRV_EFAIL, which ends the start.
int startup_read_mongrps(MYSQL* db) {
    static const char sql[] = "SELECT id FROM monitoring_groups ORDER BY id";
    MYSQL_RES* res = nullptr;
    if (mysql_query(db, sql) != 0 || (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_GROUP | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to get monitoring groups list. MySQL error follows.");
        mysql_err(nullptr, db, sql, nullptr);
        return QRV_EFAIL;
    }
    // The count is valid before the first fetch because mysql_store_result has already brought
    // over the whole result.
    if (mysql_num_rows(res) == 0) {
        mysql_free_result(res);
        quvlib_debug_area(0, QDA_GROUP, QDL_ERR | QDL_NOTHROTTLE,
                          "Empty set of monitoring groups from DB.");
        return QRV_EFAIL;
    }
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        long id = row[0] ? strtol(row[0], nullptr, 10) : 0;
        // A NULL or non-numeric id has become 0 and is dropped here. The upper bound protects the
        // cast below: 65537 cut to 16 bits would pass for group 1.
        if (id <= 0 || id > 65535) {
            quvlib_debug_area(0, QDA_GROUP | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Invalid monitoring group id from db: %ld.", id);
            continue;
        }
        mongrp_append((uint16_t)id);
    }
    mysql_free_result(res);
    /* Only invalid rows: as good as none. */
    if (mongrp_first() == nullptr) {
        quvlib_debug_area(0, QDA_GROUP, QDL_ERR | QDL_NOTHROTTLE,
                          "Empty set of monitoring groups from DB.");
        return QRV_EFAIL;
    }
    return 0;
}

/* Reads tables, logging each failure; the number that failed. */
struct T_startup_table {
    T_sqltable table;
    // Used directly as the format of the log call, so it must hold exactly one %s, for the text of
    // the error code.
    const char* msg;
    int areas;
};

// n is given by hand, 7, 2 and 1 for the arrays below: an entry added to one of them is not read
// until its number is raised too.
static int read_tables(void* stack_top, MYSQL* db, const T_startup_table* t, int n) {
    int failed = 0;
    for (int i = 0; i < n; i++) {
        int rv = simpletable_sync(stack_top, "quvex_init", "startup", db, t[i].table, DBSF_FROM, -1,
                                  nullptr);
        if (rv != 0) {
            quvlib_debug_area(0, t[i].areas, QDL_ERR | QDL_NOTHROTTLE, t[i].msg,
                              quvlib_retval_string(rv));
            // Goes on to the next table, so that one start logs every table of the batch that
            // fails.
            failed++;
        }
    }
    return failed;
}

// Returns 0 or QRV_EDBQ. One failed table is enough to fail its batch, and the registries are not
// tried when the first batch has failed.
int startup_read_tables(void* stack_top, MYSQL* db) {
    static const T_startup_table first[] = {
        {DT_FWFNAMES, "Failed to read FWFNAMES from DB, error %s.", QDA_DBQ},
        {DT_MODELS, "Failed to read MODELNAMES from DB, error %s.", QDA_DBQ},
        {DT_CONF_GROUPS, "Failed to read config groups from DB, error %s.", QDA_GROUP | QDA_DBQ},
        {DT_CONF_KEYS, "Failed to read config keys from DB, error %s.", QDA_PROF | QDA_DBQ},
        {DT_CONF_PROFILES, "Failed to read config profiles from DB, error %s.", QDA_PROF | QDA_DBQ},
        {DT_CUSTOM_SCRIPTS, "Failed to read custom scripts from DB, error %s.", QDA_DBQ},
        {DT_APROF, "Failed to read agent profiles from DB, error %s.", QDA_PROF | QDA_DBQ},
    };
    static const T_startup_table registries[] = {
        {DT_AGENT_VERSIONS, "Failed to read device agent versions from DB, error %s.",
         QDA_DEVDATA | QDA_DBQ},
        {DT_UMS, "Failed to read UM table from DB, error %s.", QDA_DEVDATA | QDA_DBQ},
    };
    if (read_tables(stack_top, db, first, 7) != 0)
        return QRV_EDBQ;
    /* Index 0 of both registries is the placeholder "none". */
    agent_version_getcreate(DEVT_NONE, 0, 0, 0, 0, US_AUTO, 0);
    umod_getcreate("", nullptr, 1, 0, 0, 1, 1, 0, 0);
    // Read after the placeholders are made: a row loaded earlier could take index 0.
    if (read_tables(stack_top, db, registries, 2) != 0)
        return QRV_EDBQ;
    return 0;
}

// The count of failures is dropped on purpose of the signature: a failed read is logged and the
// start continues without these rows.
void startup_read_simcards(void* stack_top, MYSQL* db) {
    static const T_startup_table sims[] = {
        {DT_SIM_CARDS, "Failed to read SIM cards from DB, error %s.", QDA_DEVDATA | QDA_DBQ},
    };
    read_tables(stack_top, db, sims, 1);
}

// Holds the array lock for the whole walk, so that the count taken at its start stays true of the
// array. An empty slot is skipped, and a profile that cannot be computed is logged by its index
// while the others still get their values.
void startup_recompute_profiles() {
    pthread_mutex_lock(&conf_profile_array_lock);
    int n = simpletable_elems(DT_CONF_PROFILES);
    for (int i = 0; i < n; i++) {
        T_profile* p = get_cp_ptr(i, 1);
        if (p != nullptr && conf_profile_values_recompute(p, 1, 0) != 0)
            quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                              "Unable to compute values for profile %d.", i);
    }
    pthread_mutex_unlock(&conf_profile_array_lock);
}
