/* profvals_read.cpp -- profile values from the database, and the one entry
 * for both directions. */
#include <cstdlib>

#include "profvals.h"

/* The map now holds what config_values does, unless a write collected the
 * values before the read and commits them after it: then the rows are
 * unknown and the map is written whole again. Under the profile's lock. */
static void rows_read(T_profile* p) {
    if (p->rows_state == CPR_REPLACING || p->rows_state == CPR_UPDATING) {
        p->rows_state = CPR_UNKNOWN;
        p->synced_to_db = CPS_UNSYNCED;
    } else {
        p->rows_state = CPR_KNOWN;
    }
}

// Needs p->values to be set. The query and the parsing run without p->lock, which is taken only to
// clear or swap the map; the DT_CONF_KEYS lock is released before that, so the two are not nested
// here.
static int read_values(MYSQL* db, T_profile* p) {
    T_linked_data cols[2] = {};
    cols[0].key = cols[1].key = KEY_NONE;
    cols[0].altname = "key_name";
    cols[0].value.type = TVT_NUM;
    cols[1].altname = "key_value";
    cols[1].value.type = TVT_STR;
    T_linked_data where = {};
    where.key = KEY_NONE;
    where.altname = "profile_id";
    where.value.type = TVT_NUM;
    where.value.num = p->db_id;
    char* sql = buildsql(db, SC_SELECT, DT_CONF_VALUES, cols, 2, 0, 0, &where, 1, nullptr, 0,
                         nullptr, 0, 0, nullptr, 0);
    MYSQL_RES* res = nullptr;
    if (!sql || mysql_query(db, sql) != 0 || !(res = mysql_store_result(db))) {
        // Reached without a statement, after a failed query or without a result; sql is freed only
        // after it has been reported.
        mysql_err(nullptr, db, sql, nullptr);
        quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR,
                          "Unable to fetch profile values for db_id %d from DB.", p->db_id);
        quvlib_free(sql, nullptr);
        return QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);
    p->unsynced_counter = 0;

    // No rows empties the map but keeps it allocated, since conf_profile_values_update refuses a
    // profile without one.
    if (mysql_num_rows(res) == 0) {
        mysql_free_result(res);
        pthread_mutex_lock(&p->lock);
        p->values->clear();
        rows_read(p);
        pthread_mutex_unlock(&p->lock);
        quvlib_debug_area(0, QDA_PROF, QDL_INFO, "Deleted conf. values from profile %d.",
                          p->db_id);
        return 0;
    }
    T_map_intstr* fresh = new T_map_intstr;
    int rv = 0;
    simpletable_lock(DT_CONF_KEYS);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The length comes from the result, so a value containing NUL bytes is kept whole; an SQL
        // NULL becomes an empty string.
        unsigned long* len = mysql_fetch_lengths(res);
        // Rows carry the key's database id, while the map is keyed by its index in conf_keys.
        auto it = conf_key_dbiidx.find(row[0] ? atoi(row[0]) : 0);
        if (it == conf_key_dbiidx.end()) {
            // One unknown key drops the whole read: the profile's map and row state stay as they
            // were, rather than being replaced by a partial set.
            rv = QRV_EINVDATA;
            break;
        }
        /* A repeated key keeps its first value. */
        fresh->try_emplace(it->second, row[1] ? std::string(row[1], len[1]) : std::string());
    }
    simpletable_unlock(DT_CONF_KEYS);
    mysql_free_result(res);
    if (rv != 0) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR,
                          "Conf. profile key does not exists in memory, skipping profile read.");
        delete fresh;
        return rv;
    }
    pthread_mutex_lock(&p->lock);
    // Comes before the comparison because the row state must be settled even when the values turn
    // out equal.
    rows_read(p);
    if (*fresh == *p->values) {
        pthread_mutex_unlock(&p->lock);
        delete fresh;
        return 0;
    }
    T_map_intstr* old = p->values;
    p->values = fresh;
    // The size is taken under the lock, as another thread may edit the map once it is released.
    // The old map is out of reach after the swap and can be deleted outside the lock.
    rv = (int)fresh->size();
    pthread_mutex_unlock(&p->lock);
    delete old;
    return rv;
}

int conf_profile_values_sync(void* memin_stack_top, MYSQL* db_conn, T_profile* profile,
                             T_upd_source src) {
    if (!profile || !db_conn || (src != US_DEVICE && src != US_USER))
        return QRV_EINVAL;
    if (src == US_DEVICE) {
        int result = 0;
        // The single profile is passed as an array of one, and its outcome comes back through
        // result, not through the returned number of profiles written.
        conf_profile_values_write(memin_stack_top, db_conn, &profile, 1, &result);
        return result;
    }
    if (profile->db_id == 0)
        return QRV_EINIT;
    pthread_mutex_lock(&profile->lock);
    bool has_map = profile->values != nullptr;
    // Released before read_values, which takes the same lock itself.
    pthread_mutex_unlock(&profile->lock);
    return has_map ? read_values(db_conn, profile) : QRV_EEMPTY;
}
