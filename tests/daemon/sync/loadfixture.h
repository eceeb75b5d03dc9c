/* loadfixture.h -- the registry load's tests: a fresh log and connection,
 * the database legacy variables the deletion's own connection needs, two
 * monitoring groups, two agent profiles, the device tables cleaned, and the
 * full load and the commit reload called with the locks their caller holds. */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../store/dbfixture.h"
#include "confprof.h"
#include "fromdb.h"
#include "mongrps.h"

class Load : public DbLogFileTest {
  protected:
    T_thread_info ti{};
    void SetUp() override {
        DbLogFileTest::SetUp();
        debuglevels[QDAL_DBQ] = QDL_ERR;
        debuglevels[QDAL_USERACT] = QDL_WARN;
        /* The deletion opens a connection of its own. */
        g_config_legacy_read = 1;
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
        if (mongrps == nullptr) {
            mongrp_append(1);
            mongrp_append(2);
        }
        aprof_create(1, "Default", 10, 260, 10, 60, 30, 5, 5, 1, 0);
        aprof_create(5, "slow", 10, 600, 10, 60, 30, 5, 5, 0, 0);
    }
    void clean() override {
        for (const char* t : {"devices", "device_stats", "device_netdevs", "device_history",
                              "device_user_modules", "config_profiles", "config_values", "config_keys",
                              "config_key_groups", "monitoring_group_device_map", "log_events"})
            testdb_exec(db, std::string("DELETE FROM ") + t);
        testdb_exec(db, "DROP TRIGGER IF EXISTS fromdb_test_refuse");
    }
    int full() {
        pthread_mutex_lock(&newdevice_lock);
        int rv = fromdb_sync(nullptr, &ti, db, 1, 0, 0);
        pthread_mutex_unlock(&newdevice_lock);
        return rv;
    }
    int reload(int a, int b, MYSQL* conn = nullptr) {
        pthread_mutex_lock(&newdevice_lock);
        pthread_mutex_lock(&fromdb_sync_lock);
        int rv = fromdb_sync(nullptr, &ti, conn ? conn : db, 0, a, b);
        pthread_mutex_unlock(&fromdb_sync_lock);
        pthread_mutex_unlock(&newdevice_lock);
        return rv;
    }
    void device(int id, int devtype = 1, const char* extra = "") {
        testdb_exec(db, "INSERT INTO devices (id_device, devid, device_token, cert_token, "
                        "machine_id, dev_type, agent_profile, hostname, deleted) VALUES (" +
                            std::to_string(id) + ", 'x', REPEAT('a', 32), REPEAT('b', 32), 'm" +
                            std::to_string(id) + "', " + std::to_string(devtype) + ", 5, 'h" +
                            std::to_string(id) + "', 0)" + extra);
    }
};
