/* profvals_write.cpp -- profile values to the database. Each profile's rows
 * are replaced in one transaction (deletes, then multi-row inserts), so a
 * failed or interrupted write keeps the old rows. Everything is checked
 * before the first statement.
 *
 * While the stored rows are known (written or read back since the last
 * failure), only the rows of the keys changed since are replaced: a fleet's
 * archives change a few values of thousands of profiles at once, and the
 * server cannot rewrite all their rows within a cycle. Otherwise the
 * profile's rows are replaced whole.
 *
 * The connection reconnects by itself, and a statement re-run on a new
 * session would commit on its own. Reconnection is therefore off for the
 * transaction, and the session's thread id is compared with the one at the
 * start after every statement and before the commit. */
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "profvals.h"

int sqlbatch_profupd = 300;
void (*conf_values_write_probe)(MYSQL* db, T_cpv_step step) = nullptr;

namespace {

/* One profile of a write call. */
struct T_cpv_job {
    T_profile* profile;
    int* result;
    int whole;                                     /* 1: all rows go, else those of keys */
    std::vector<int> keys;                         /* database ids of the changed keys */
    std::vector<std::pair<int, std::string>> rows; /* key database id, value */
};

/* One row of config_values as the executor reads it. */
struct T_cpv_row {
    int profile_id;
    int key_name;
    const char* key_value;
};

} // namespace

/* The rows of the changed keys, under both locks; 0 or QRV_ENOTREADY. A
 * key gone from the values only loses its rows. */
static int collect_changed(T_cpv_job* job, int keys) {
    T_profile* p = job->profile;
    for (int k : *p->changed_keys) {
        auto it = p->values->find(k);
        if (k < 0 || k >= keys || !conf_keys[k].stored) {
            if (it == p->values->end())
                continue; /* never stored: no row to remove */
            return QRV_ENOTREADY;
        }
        job->keys.push_back(conf_keys[k].dbidx);
        if (it != p->values->end())
            job->rows.emplace_back(conf_keys[k].dbidx, it->second);
    }
    return 0;
}

/* All the profile's rows, under both locks; 0 or QRV_ENOTREADY. */
static int collect_whole(T_cpv_job* job, int keys) {
    T_profile* p = job->profile;
    job->rows.reserve(p->values->size());
    for (const auto& [k, v] : *p->values) {
        /* Each key's own mark: ids may have gaps. */
        if (k < 0 || k >= keys || !conf_keys[k].stored)
            return QRV_ENOTREADY;
        job->rows.emplace_back(conf_keys[k].dbidx, v);
    }
    return 0;
}

/* The profile's rows, copied under the DT_CONF_KEYS row lock and its own
 * lock; 1 to be written, else *job->result is final. A refused profile keeps
 * its marks. */
static int collect(T_cpv_job* job) {
    T_profile* p = job->profile;
    if (!p) {
        *job->result = QRV_EINVAL;
        return 0;
    }
    if (p->db_id == 0) {
        *job->result = QRV_EINIT;
        return 0;
    }
    int rv = 1;
    simpletable_lock(DT_CONF_KEYS);
    pthread_mutex_lock(&p->lock);
    int keys = simpletable_elems(DT_CONF_KEYS);
    if (!p->values) {
        rv = QRV_EEMPTY;
    } else if (p->synced_to_db != CPS_UNSYNCED) {
        rv = 0;
    } else {
        /* Unsynced without a changed key: someone changed the values
         * without naming the keys, so they all go. */
        job->whole = p->rows_state != CPR_KNOWN || !p->changed_keys || p->changed_keys->empty();
        int r = job->whole ? collect_whole(job, keys) : collect_changed(job, keys);
        if (r != 0) {
            rv = r;
            job->keys.clear();
            job->rows.clear();
        } else {
            delete p->changed_keys;
            p->changed_keys = nullptr;
            p->rows_state = job->whole ? CPR_REPLACING : CPR_UPDATING;
            p->synced_to_db = CPS_WRITING;
        }
    }
    pthread_mutex_unlock(&p->lock);
    simpletable_unlock(DT_CONF_KEYS);
    *job->result = rv == 1 ? 0 : rv;
    return rv == 1;
}

/* Settles the marks of a collected profile: a change made during the write
 * has set CPS_UNSYNCED already and stays, its key remembered. After a
 * failure the rows are unknown (the commit may have run), so the next write
 * replaces them whole; a read during the write has made them unknown too. */
static void settle(T_profile* p, int written) {
    pthread_mutex_lock(&p->lock);
    if (p->synced_to_db == CPS_WRITING)
        p->synced_to_db = written ? CPS_SYNCED : CPS_UNSYNCED;
    if (!written) {
        p->rows_state = CPR_UNKNOWN;
        delete p->changed_keys;
        p->changed_keys = nullptr;
    } else if (p->rows_state != CPR_UNKNOWN) {
        p->rows_state = CPR_KNOWN;
    }
    pthread_mutex_unlock(&p->lock);
}

static void probe(MYSQL* db, T_cpv_step step) {
    if (conf_values_write_probe)
        conf_values_write_probe(db, step);
}

static int run_sql(MYSQL* db, const std::string& sql) {
    if (mysql_real_query(db, sql.data(), sql.size()) == 0)
        return 0;
    mysql_err(nullptr, db, sql.c_str(), nullptr);
    return QRV_EDBQ;
}

static int same_session(MYSQL* db, unsigned long tid) {
    if (mysql_thread_id(db) == tid)
        return 1;
    quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                      "DB session changed while writing configuration profile values (%lu -> "
                      "%lu), the write is discarded.",
                      tid, mysql_thread_id(db));
    return 0;
}

/* The deletes of one transaction: the whole profiles by id, the changed
 * keys by (profile, key), at most CPV_DELETE_KEYS key terms to a statement
 * so that the server keeps to a range scan of the index. One whole profile
 * alone is the plain "DELETE FROM %s WHERE %s=%d;". */
static std::vector<std::string> delete_statements(const T_cpv_job* jobs, int n) {
    const std::string head = "DELETE FROM " + std::string(G_dbtbl[DT_CONF_VALUES]) + " WHERE ";
    std::vector<std::string> out;
    if (n == 1 && jobs[0].whole) {
        out.push_back(head + "profile_id=" + std::to_string(jobs[0].profile->db_id) + ";");
        return out;
    }
    std::string ids;
    for (int i = 0; i < n; i++)
        if (jobs[i].whole)
            ids += (ids.empty() ? "" : ",") + std::to_string(jobs[i].profile->db_id);
    std::string sql = ids.empty() ? std::string() : head + "profile_id IN (" + ids + ")";
    int terms = 0;
    for (int i = 0; i < n; i++) {
        const std::vector<int>& keys = jobs[i].keys;
        for (size_t first = 0; first < keys.size();) {
            if (terms == CPV_DELETE_KEYS) {
                out.push_back(sql + ";");
                sql.clear();
                terms = 0;
            }
            size_t count = std::min(keys.size() - first, (size_t)(CPV_DELETE_KEYS - terms));
            sql += (sql.empty() ? head : std::string(" OR ")) +
                   "profile_id=" + std::to_string(jobs[i].profile->db_id) + " AND key_name IN (";
            for (size_t k = first; k < first + count; k++)
                sql += (k > first ? "," : "") + std::to_string(keys[k]);
            sql += ")";
            terms += (int)count;
            first += count;
        }
    }
    if (!sql.empty())
        out.push_back(sql + ";");
    return out;
}

/* The statements of one transaction; 0 or the failure. */
static int replace_rows(void* stk, MYSQL* db, T_cpv_job* jobs, int n, unsigned long tid) {
    for (const std::string& del : delete_statements(jobs, n)) {
        if (run_sql(db, del) != 0)
            return QRV_EDBQ;
        if (!same_session(db, tid))
            return QRV_EDBQ;
    }
    probe(db, CPV_DELETED);
    if (!same_session(db, tid))
        return QRV_EDBQ;

    std::vector<T_cpv_row> rows;
    for (int i = 0; i < n; i++)
        for (const auto& [id, v] : jobs[i].rows)
            rows.push_back({jobs[i].profile->db_id, id, v.c_str()});
    static const int tableids[] = {DT_CONF_VALUES};
    /* Names by table number. */
    const char** tablenames = const_cast<const char**>(G_dbtbl);
    for (size_t first = 0; first < rows.size(); first += (size_t)sqlbatch_profupd) {
        size_t count = std::min(rows.size() - first, (size_t)sqlbatch_profupd);
        T_stuff_db_columndata cols[3] = {};
        const struct {
            T_valtype type;
            size_t offset;
            const char* name;
        } desc[3] = {{TVT_NUM, offsetof(T_cpv_row, profile_id), "profile_id"},
                     {TVT_NUM, offsetof(T_cpv_row, key_name), "key_name"},
                     {TVT_STR, offsetof(T_cpv_row, key_value), "key_value"}};
        for (int c = 0; c < 3; c++) {
            cols[c].valtype = desc[c].type;
            cols[c].array_start = &rows[first];
            cols[c].offset = desc[c].offset;
            cols[c].element_size = sizeof(T_cpv_row);
            cols[c].indicator = desc[c].type == TVT_STR ? (char)STMT_INDICATOR_NTS : 0;
            cols[c].columnname = desc[c].name;
            cols[c].key = KEY_NONE;
        }
        int ok = 0;
        long r = db_prepstuffer(stk, "conf_profile_values_sync", "insert", db,
                                sql_prep_insert_simple, 1, tableids, tablenames, 3, cols, nullptr,
                                (unsigned)count, &ok, nullptr, 0, 0, 5, 0, nullptr);
        if (r < 0) {
            quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Error pushing configuration profile into the DB. db_prepstuffer "
                              "error code was %d ]%s]",
                              (int)r, quvlib_retval_string((int)r));
            return (int)r;
        }
        probe(db, CPV_BATCH);
        if (!same_session(db, tid))
            return QRV_EDBQ;
    }
    return 0;
}

/* One transaction over n collected profiles; 0 or the failure. */
static int replace_chunk(void* stk, MYSQL* db, T_cpv_job* jobs, int n) {
    my_bool reconnect = 1, off = 0;
    mysql_get_optionv(db, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(db, MYSQL_OPT_RECONNECT, &off);
    unsigned long tid = mysql_thread_id(db);
    int rv = run_sql(db, "START TRANSACTION");
    if (rv == 0)
        rv = replace_rows(stk, db, jobs, n, tid);
    if (rv == 0)
        probe(db, CPV_COMMIT);
    if (rv == 0 && !same_session(db, tid))
        rv = QRV_EDBQ;
    if (rv == 0)
        rv = run_sql(db, "COMMIT");
    else
        mysql_query(db, "ROLLBACK"); /* a lost session has rolled back already */
    mysql_optionsv(db, MYSQL_OPT_RECONNECT, &reconnect);
    /* A session lost inside a transaction is re-established only by the
     * second command after it; leave the connection usable for the caller. */
    if (rv != 0 && mysql_ping(db) != 0)
        mysql_ping(db);
    return rv;
}

int conf_profile_values_write(void* memin_stack_top, MYSQL* db_conn, T_profile* const* profiles,
                              int count, int* results) {
    if (!db_conn || !profiles || !results || count < 0)
        return QRV_EINVAL;
    std::vector<T_cpv_job> jobs;
    for (int i = 0; i < count; i++) {
        T_cpv_job job{profiles[i], &results[i], 0, {}, {}};
        if (collect(&job))
            jobs.push_back(std::move(job));
    }
    int written = 0;
    for (size_t first = 0; first < jobs.size(); first += CPV_PROFILES_PER_COMMIT) {
        int n = (int)std::min(jobs.size() - first, (size_t)CPV_PROFILES_PER_COMMIT);
        int rv = replace_chunk(memin_stack_top, db_conn, &jobs[first], n);
        for (int i = 0; i < n; i++) {
            settle(jobs[first + i].profile, rv == 0);
            *jobs[first + i].result = rv;
        }
        if (rv == 0)
            written += n;
    }
    return written;
}
