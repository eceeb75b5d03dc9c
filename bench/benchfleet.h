/* benchfleet.h -- what the benchmarks that drive the real listeners in their
 * own process share: timing helpers and the set-up on the test configuration
 * and the private MariaDB. */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "benchtime.h"
#include "daemon/server/listeners.h"
#include "datafile.h"
#include "mongrps.h"
#include "registry.h"

/* The library on the test configuration, the registry's locks and change
 * log, the device tables emptied, the all-devices group, and n listeners on
 * a free port, listening on return. The set-up connection, or NULL
 * (reported) without a database. */
inline MYSQL* bench_listeners_up(const char* name, int listeners) {
    setenv("TAVIKPATH", TAVIK_FIXTURE_CONF, 1);
    if (quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300) != 0)
        return nullptr;
    quvlib_debug_area_set_level(QDA_ALL, QDL_ERR);
    datafile_names_init();
    init_device_locks();
    for (int f = 0; f <= INIT_ALLGREEN; f++)
        initcounter_add(f);
    MYSQL* db = open_db(name, "setup", QDL_ERR, 0);
    if (!db || dcl_init(db) != 0) {
        fprintf(stderr, "%s: no database (is MYSQL_UNIX_PORT set?)\n", name);
        return nullptr;
    }
    for (const char* t : {"devices", "device_stats", "device_notes", "device_custom_fields",
                          "device_netdevs", "sim_cards", "monitoring_group_device_map"})
        mysql_query(db, (std::string("DELETE FROM ") + t).c_str());
    mongrp_append(1);
    stop.store(0);
    listen_port = free_port();
    listeners_start(listeners);
    for (int i = 0; i < listeners; i++)
        while (!std::atomic_ref<int>(listener_threads[i].active).load() && !stop.load())
            usleep(10000);
    return db;
}
