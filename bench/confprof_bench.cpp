/* confprof_bench.cpp -- configuration profiles at fleet scale: 65534
 * automatic profiles of about 50 keys, a default profile per firmware
 * version, one directive profile governing every device. Prints the time per
 * profile of rebuilding all of them and the time per device of checking all
 * consumers, at 1000 and at 65534 devices; then one full consumer check
 * against a default profile of 1000 values; then 4500 profiles of 200 values
 * written in one call to the server of MYSQL_UNIX_PORT (password from
 * TAVIK_BENCH_DBPASS, default: the test server's): with five changed values
 * each, and replaced whole; beside each the time the server alone takes for
 * the same rows. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "profvals.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int KEYS = 1200;
constexpr int VERSIONS = 20;
char versions[VERSIONS + 1];
T_ost_entry* ver(int i) {
    return reinterpret_cast<T_ost_entry*>(&versions[i]);
}

T_profile* profile(int db_id, T_devid dev, T_ost_entry* v) {
    int created = 0;
    T_profile* p = conf_profile_getcreate(&created, db_id, dev, v, 0, 0, db_id != 0, 0);
    if (db_id)
        conf_profile_map_add(db_id, p->index);
    return p;
}

/* n values from key first on, every 7th one with the text of variant. */
void fill(T_profile* p, int first, int n, const char* variant) {
    for (int i = 0; i < n; i++)
        conf_profile_values_update(US_USER, p, (first + i) % KEYS,
                                   i % 7 ? "value-" + std::to_string(i) : variant);
}

/* Devices from..to-1 with their automatic profiles, governed by g. */
void add_devices(int from, int to, int g_dbid) {
    for (int dev = from; dev < to; dev++) {
        device_flags((T_devid)dev).fetch_or(POS_USED);
        d_devices[dev].fw_version = ver(dev % VERSIONS);
        d_devices[dev].profile_dbid = g_dbid;
        d_devices[dev].sync_status = SS_SYNC;
        fill(profile(0, (T_devid)dev, nullptr), dev % 40, 50, dev % 100 ? "same" : "own");
        conf_profile_add_consumer(g_dbid, (T_devid)dev);
    }
}

/* Seconds per profile of rebuilding every profile. */
double recompute_all() {
    T_profile** all = nullptr;
    int n = copy_cp_table(&all);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        conf_profile_values_recompute(all[i], 1, 0);
    double s = seconds_since(t0);
    quvlib_free(all, nullptr);
    return s / n;
}

double check_all(T_profile* g, int devices, int* fed) {
    auto t0 = std::chrono::steady_clock::now();
    *fed = conf_profile_check_consumers(g, LCK_NOLOCKER, 0, 0);
    return seconds_since(t0) / devices;
}

/* Seconds of the statements, run one after the other; -1 when one fails. */
double timed_sql(MYSQL* db, std::initializer_list<const char*> sqls) {
    auto t0 = std::chrono::steady_clock::now();
    for (const char* sql : sqls)
        if (mysql_query(db, sql) != 0) {
            fprintf(stderr, "bench: %s: %s\n", sql, mysql_error(db));
            return -1;
        }
    return seconds_since(t0);
}

std::string count_rows(MYSQL* db, const char* table, const char* where) {
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + where;
    std::string n = "?";
    if (mysql_query(db, sql.c_str()) == 0)
        if (MYSQL_RES* res = mysql_store_result(db)) {
            if (MYSQL_ROW row = mysql_fetch_row(res))
                n = row[0];
            mysql_free_result(res);
        }
    return n;
}

int write_bench() {
    const char* pass = getenv("TAVIK_BENCH_DBPASS");
    std::string dbp = std::string("DBPASS=") + (pass ? pass : "tavikw-test");
    g_config_legacy_read = 1;
    process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=tavikw");
    process_cfg_keyval_string(QOF_LVL_DEFS, dbp.c_str());
    MYSQL* db = open_db("confprof_bench", nullptr, QDL_ERR, 0);
    if (!db) {
        fprintf(stderr, "bench: no server at MYSQL_UNIX_PORT\n");
        return 1;
    }
    const int n = 4500, changed = 5;
    std::vector<T_profile*> ps(n);
    std::vector<int> results(n);
    for (int i = 0; i < n; i++) {
        ps[i] = profile(900000 + i, 0, nullptr);
        fill(ps[i], i % 500, 200, "w");
    }
    mysql_query(db, "DELETE FROM config_values WHERE profile_id >= 900000");
    int first = conf_profile_values_write(nullptr, db, ps.data(), n, results.data());

    /* The server alone on as many rows that no write touched since (rows of
     * five other keys of each profile, rewritten as they are). */
    timed_sql(db, {"CREATE TEMPORARY TABLE cv_floor_changed AS SELECT * FROM config_values WHERE "
                   "profile_id >= 900000 AND ((key_name - 1) - (profile_id - 900000) % 500 + "
                   "1200) % 1200 IN (20, 60, 100, 140, 180)"});
    double floor_changed =
        timed_sql(db, {"START TRANSACTION",
                       "DELETE c FROM config_values c JOIN cv_floor_changed USING (profile_id, "
                       "key_name)",
                       "INSERT INTO config_values SELECT * FROM cv_floor_changed", "COMMIT"});
    std::string n_floor = count_rows(db, "cv_floor_changed", "1");
    /* A few values of every profile change, as a fleet's archives do. */
    for (int i = 0; i < n; i++)
        for (int j = 0; j < changed; j++)
            conf_profile_values_update(US_DEVICE, ps[i], (i % 500 + 40 * j) % KEYS, "changed");
    auto t0 = std::chrono::steady_clock::now();
    int written_changed = conf_profile_values_write(nullptr, db, ps.data(), n, results.data());
    double s_changed = seconds_since(t0);
    std::string n_changed =
        count_rows(db, "config_values", "profile_id >= 900000 AND key_value = 'changed'");

    /* Rows of unknown state (after a failed write) are replaced whole. */
    for (int i = 0; i < n; i++) {
        pthread_mutex_lock(&ps[i]->lock);
        ps[i]->rows_state = CPR_UNKNOWN;
        pthread_mutex_unlock(&ps[i]->lock);
        conf_profile_values_update(US_DEVICE, ps[i], i % 500, "replaced");
    }
    t0 = std::chrono::steady_clock::now();
    int written_whole = conf_profile_values_write(nullptr, db, ps.data(), n, results.data());
    double s_whole = seconds_since(t0);
    std::string n_whole = count_rows(db, "config_values", "profile_id >= 900000");
    timed_sql(db, {"CREATE TEMPORARY TABLE cv_floor_whole AS SELECT * FROM config_values WHERE "
                   "profile_id >= 900000"});
    double floor_whole =
        timed_sql(db, {"START TRANSACTION", "DELETE FROM config_values WHERE profile_id >= 900000",
                       "INSERT INTO config_values SELECT * FROM cv_floor_whole", "COMMIT"});

    printf("write %d profiles of 200 values, %d changed values each, in one call: %.3f s "
           "(%s rows changed; the server alone: %.3f s for a delete and an INSERT ... SELECT of "
           "%s other rows) (target: within 1.0 s with the device steps)\n",
           n, changed, s_changed, n_changed.c_str(), floor_changed, n_floor.c_str());
    printf("write %d profiles of 200 values replaced whole in one call: %.3f s (%s rows; the "
           "server alone: %.3f s for a delete and an INSERT ... SELECT of the same rows)\n",
           n, s_whole, n_whole.c_str(), floor_whole);
    printf("profiles written: %d first, %d changed values, %d whole\n", first, written_changed,
           written_whole);
    mysql_query(db, "DELETE FROM config_values WHERE profile_id >= 900000");
    close_db("confprof_bench", nullptr, &db);
    return first == n && written_changed == n && written_whole == n ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < QDAL_MAX; i++)
        debuglevels[i] = QDL_ERR;
    init_device_locks();
    int grp = confgroup_getcreate("bench", 0, nullptr, 0, 1);
    for (int k = 0; k < KEYS; k++) {
        int id = k + 1;
        confkey_getcreate(("key" + std::to_string(k)).c_str(), grp, 0, &id, 0, 1);
    }
    for (int v = 0; v < VERSIONS; v++)
        fill(profile(0, 0, ver(v)), v, 100, "default");
    T_profile* g = profile(1, 0, nullptr);
    fill(g, 0, 50, "same");

    int fed = 0;
    add_devices(1, 1001, 1);
    double rp1 = recompute_all();
    double cd1 = check_all(g, 1000, &fed);
    printf("1000 devices: rebuild %.2f us per profile; consumer check %.2f us per device (%d "
           "fed)\n",
           rp1 * 1e6, cd1 * 1e6, fed);
    add_devices(1001, DEVID_MAX + 1, 1);
    double rp2 = recompute_all();
    double cd2 = check_all(g, DEVID_MAX, &fed);
    printf("65534 devices: rebuild %.2f us per profile; consumer check %.2f us per device (%d "
           "fed)\n",
           rp2 * 1e6, cd2 * 1e6, fed);
    printf("per-device check at 65534 / at 1000: %.2f (target: at most 2)\n", cd2 / cd1);

    /* Every device on one firmware whose default profile holds 1000 values. */
    T_profile* big = profile(0, 0, ver(VERSIONS));
    fill(big, 0, 1000, "default");
    T_profile* g2 = profile(2, 0, nullptr);
    fill(g2, 0, 1000, "same");
    conf_profile_values_recompute(g2, 1, 0);
    for (int dev = 1; dev <= DEVID_MAX; dev++) {
        d_devices[dev].fw_version = ver(VERSIONS);
        d_devices[dev].profile_dbid = 2;
        conf_profile_add_consumer(2, (T_devid)dev);
    }
    auto t0 = std::chrono::steady_clock::now();
    fed = conf_profile_check_consumers(g2, LCK_NOLOCKER, 0, 0);
    printf("one full consumer check, default profile of 1000 values, %d consumers: %.3f s "
           "(target: about 0.5 s)\n",
           fed, seconds_since(t0));

    if (argc > 1 && std::string(argv[1]) == "--no-db")
        return 0;
    return write_bench();
}
