/* csmapping.cpp -- the assignment of custom scripts to agent profiles and to
 * device families, rebuilt from the user interface's mapping tables when
 * they changed. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aprof.h"
#include "custscripts.h"
#include "dberr.h"
#include "devices.h"
#include "simpletables.h"
#include "tabletime.h"

enum { MAP_FAMILIES = 0, MAP_PROFILES = 1 };

/* What the applied reads of one mapping saw; guarded by map_custscripts_lock.
 * Two threads may read one mapping at once: tickets keep an older result
 * from replacing a newer one. */
struct T_mapping_read {
    time_t last_read; /* one second before the last applied read */
    long rows;        /* rows it got: a deletion changes the count, not the time */
    unsigned started; /* ticket of the newest read begun */
    unsigned applied; /* ticket of the newest read applied */
};
static T_mapping_read mapping_reads[2];

/* Built at the first call and kept. */
struct T_mapping_queries {
    char sql[2][128];
};
static const T_mapping_queries& mapping_queries() {
    static const T_mapping_queries q = [] {
        T_mapping_queries m;
        snprintf(m.sql[MAP_PROFILES], sizeof m.sql[0], "SELECT %s, %s FROM %s ORDER BY %s",
                 "agent_profile", "script", G_dbtbl[DT_CS_APROF_MAP], "agent_profile");
        snprintf(m.sql[MAP_FAMILIES], sizeof m.sql[0], "SELECT %s, %s FROM %s ORDER BY %s",
                 "dev_type", "script", G_dbtbl[DT_CS_DEVT_MAP], "script");
        return m;
    }();
    return q;
}

/* Rows (profile id, script id), ordered by profile. Script ids are database
 * ids of any size: a profile takes up to APROF_CUSTSCRIPTS known scripts. */
static void apply_profiles(MYSQL_RES* res) {
    int last = aprof_word(agent_profiles_maxindex).load();
    for (int slot = 0; slot <= last && slot < AGENT_PROFILE_SLOTS; slot++) {
        T_agent_profile* p = &agent_profiles[slot];
        if (aprof_word(p->flags).load() & 1) {
            memset(p->custom_scripts, 0, sizeof p->custom_scripts);
            p->custom_scripts_assigned = 0;
        }
    }
    int profile_id = 0, slot = -1;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (!row[0] || !row[1])
            continue;
        int profile = (int)strtol(row[0], nullptr, 10);
        int script = (int)strtol(row[1], nullptr, 10);
        if (profile < 1 || script < 1)
            continue;
        if (profile != profile_id) {
            slot = aprof_get(profile);
            profile_id = profile;
        }
        if (slot < 0 || map_custscripts.find(script) == map_custscripts.end())
            continue;
        T_agent_profile* p = &agent_profiles[slot];
        if (p->custom_scripts_assigned >= APROF_CUSTSCRIPTS) {
            quvlib_debug_area(0, QDA_USERACT, QDL_ERR,
                              "Profile %d has too many custom scripts assigned, skipping script.",
                              profile);
            continue;
        }
        p->custom_scripts[p->custom_scripts_assigned++] = script;
    }
}

/* Rows (family index, script id). */
static void apply_families(MYSQL_RES* res) {
    for (auto& [id, record] : map_custscripts)
        record.devt_supported = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (!row[0] || !row[1])
            continue;
        int family = (int)strtol(row[0], nullptr, 10);
        int script = (int)strtol(row[1], nullptr, 10);
        if (script < 1 || family < 1 || family > 6)
            continue;
        auto found = map_custscripts.find(script);
        if (found != map_custscripts.end() && valid_devtype(G_devt_in[family]))
            found->second.devt_supported |= (uint16_t)G_devt_in[family];
    }
}

int reread_custscript_mapping(MYSQL* db, int16_t read_agent_profiles, int force,
                              int16_t locked_already) {
    if (!db)
        return QRV_EINVAL;
    int which = read_agent_profiles ? MAP_PROFILES : MAP_FAMILIES;
    const char* sql = mapping_queries().sql[which];
    T_mapping_read* mr = &mapping_reads[which];

    long rows;
    time_t changed =
        get_table_update_mark(db, read_agent_profiles ? DT_CS_APROF_MAP : DT_CS_DEVT_MAP, &rows);
    pthread_mutex_lock(&map_custscripts_lock);
    int go = force || changed == 0 || mr->last_read < changed || rows != mr->rows;
    unsigned ticket = go ? ++mr->started : 0;
    pthread_mutex_unlock(&map_custscripts_lock);
    if (!go)
        return 0;

    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql, strlen(sql)) != 0 || (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to get custom script X agent profile mapping. MySQL error "
                          "follows.");
        mysql_err(nullptr, db, sql, nullptr);
        return 0;
    }
    time_t read_at = time(nullptr) - 1;

    if (read_agent_profiles && !locked_already)
        simpletable_lock(DT_APROF);
    pthread_mutex_lock(&map_custscripts_lock);
    if ((int)(ticket - mr->applied) > 0) {
        if (read_agent_profiles)
            apply_profiles(res);
        else
            apply_families(res);
        mr->applied = ticket;
        mr->last_read = read_at;
        mr->rows = (long)mysql_num_rows(res);
    }
    if (read_agent_profiles && !locked_already)
        simpletable_unlock(DT_APROF);
    pthread_mutex_unlock(&map_custscripts_lock);
    mysql_free_result(res);
    return 0;
}
