/* fromdb_bench.cpp -- the full registry load of 65534 devices, each with
 * its last values, three interfaces, a history row for each of the nine
 * statistic targets that keep one (every data column a distinct value, one in
 * four absent) and two user modules, from the private server
 * (MYSQL_UNIX_PORT, the rows written by SQL first). Prints the load's wall
 * and CPU time and the process's peak resident size, with the target: at
 * most 5 s wall time. The server's buffer pool and the machine's load
 * average are printed beside it: both move the figure. */
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aprof.h"
#include "fromdb.h"
#include "mongrps.h"
#include "usermods.h"

static void exec(MYSQL* db, const std::string& sql) {
    if (mysql_query(db, sql.c_str()) != 0) {
        fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), mysql_error(db));
        exit(1);
    }
}

int main() {
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, nullptr, "tavikw", "tavikw-test", "tavikw", 0,
                            getenv("MYSQL_UNIX_PORT"), 0)) {
        fprintf(stderr, "no database: %s\n", mysql_error(db));
        return 1;
    }
    for (const char* t : {"devices", "device_stats", "device_netdevs", "device_history",
                          "device_user_modules"})
        exec(db, std::string("DELETE FROM ") + t);
    exec(db, "INSERT INTO devices (id_device, devid, device_token, cert_token, machine_id, "
             "dev_type, agent_profile, hostname, serno, os_ver, fwfname, active_sim) SELECT seq, "
             "'x', MD5(seq), MD5(seq + 1), CONCAT('mach', seq), 1 + seq % 5, 1, CONCAT('host', "
             "seq), CONCAT('SN', seq), NULL, NULL, '1' FROM seq_1_to_65534");
    exec(db, "INSERT INTO device_stats SELECT seq, 3, 2, 1, seq % 30, 50, 12, 35, -70, 20, 15, "
             "'10.0.0.1', NULL, 86400, 1000000, 500000, 80, 5000000000, 0.5, 0.4, 0.3, 2, "
             "NOW() FROM seq_1_to_65534");
    exec(db, "INSERT INTO device_netdevs (id, id_device, label, mac, ipaddr, ipmask, rx_bytes, "
             "tx_bytes) SELECT seq, 1 + (seq - 1) DIV 3, CONCAT('eth', seq % 3), "
             "'00:11:22:33:44:55', '192.168.1.1', 24, seq * 1000, seq * 2000 FROM "
             "seq_1_to_196602");
    std::string h = "INSERT INTO device_history (id_device, value_id, history_type";
    std::string vals;
    for (int i = 1; i <= 33; i++) {
        h += ", data_" + std::to_string(i);
        vals += i % 4 ? ", seq * 13.37 + " + std::to_string(i) + " * 0.01" : ", NULL";
    }
    for (int target = 2; target <= 10; target++)
        exec(db, h + ") SELECT seq, " + std::to_string(target) + ", " +
                     std::to_string(target == 4 || target == 5 ? 2 : 1) + vals +
                     " FROM seq_1_to_65534");
    exec(db, "INSERT INTO device_user_modules SELECT seq, 1 FROM seq_1_to_65534");
    exec(db, "INSERT INTO device_user_modules SELECT seq, 2 FROM seq_1_to_65534");

    init_device_locks();
    mongrp_append(1);
    aprof_create(1, "Default", 10, 260, 10, 60, 30, 5, 5, 1, 0);
    umod_getcreate("", nullptr, 0, 0, 0, 0, 1, 0, 0);
    umod_getcreate("a", "1", 0, 0, 0, 0, 1, 0, 1);
    umod_getcreate("b", "1", 0, 0, 0, 0, 1, 0, 2);
    T_thread_info ti{};
    struct rusage ru0, ru;
    getrusage(RUSAGE_SELF, &ru0);
    auto t0 = std::chrono::steady_clock::now();
    pthread_mutex_lock(&newdevice_lock);
    int rv = fromdb_sync(nullptr, &ti, db, 1, 0, 0);
    pthread_mutex_unlock(&newdevice_lock);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& a, const timeval& b) {
        return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) / 1e6;
    };
    double cpu = secs(ru0.ru_utime, ru.ru_utime) + secs(ru0.ru_stime, ru.ru_stime);
    double la = 0;
    getloadavg(&la, 1);
    mysql_query(db, "SELECT @@innodb_buffer_pool_size DIV 1048576");
    MYSQL_RES* res = mysql_store_result(db);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    printf("full load of 65534 devices (3 interfaces, 9 history rows, 2 user modules each): "
           "result %d, %.2f s (target <= 5 s), %.2f s CPU, peak RSS %ld MiB (%ld MiB before "
           "the load); server buffer pool %s MiB, load average %.1f\n",
           rv, s, cpu, ru.ru_maxrss / 1024, ru0.ru_maxrss / 1024, row && row[0] ? row[0] : "?",
           la);
    if (res)
        mysql_free_result(res);
    if (!getenv("TAVIK_BENCH_KEEP"))
        for (const char* t : {"devices", "device_stats", "device_netdevs", "device_history",
                              "device_user_modules"})
            exec(db, std::string("DELETE FROM ") + t);
    mysql_close(db);
    return rv == 0 && s <= 5.0 ? 0 : 1;
}
