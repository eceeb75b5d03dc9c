/* roundtrip_test.cpp -- a registry of new devices touching every key the
 * load reads back, the statistics values, every interface field and user
 * modules, across batch boundaries, written by the real write-back cycle and
 * loaded by the real load into a fresh process: every value equal, absent
 * values absent, and the next cycle there writes nothing (counted by
 * triggers on every table the cycle writes). And what a restart must not
 * undo of a new device: profiles assigned before or while its row was
 * inserted, custom values, an interface first reported inactive. */
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../store/dbfixture.h"
#include "devcustom.h"
#include "helperrun.h"
#include "roundtrip.h"
#include "simpletable_sync.h"
#include "testdb.h"
#include "todb_syncer.h"
#include "ws_profiles.h"

namespace {

int stack_marker;
#define BIT(k) (1u << ((k) - 1))

const char* const written_tables[] = {"devices",          "device_stats",
                                      "device_netdevs",   "netdevs_daily_traffic",
                                      "device_user_modules", "device_custom_fields",
                                      "log_events",       "monitoring_group_device_map"};

class RoundTrip : public DbLogFileTest {
  protected:
    void clean() override {
        for (const char* t : written_tables) {
            for (const char* e : {"INSERT", "UPDATE", "DELETE"})
                testdb_exec(db, std::string("DROP TRIGGER IF EXISTS rt_") + t + "_" + e);
            testdb_exec(db, std::string("DELETE FROM ") + t);
        }
        testdb_exec(db, "DROP TABLE IF EXISTS rt_writes");
        testdb_exec(db, "DELETE FROM config_profiles WHERE id = 931");
        /* The statistics histories a run's later devices got load with the
         * devices of the next run. */
        testdb_exec(db, "DELETE FROM device_history");
    }
    /* Every row written from now on leaves its table's name in rt_writes. */
    void count_writes() {
        testdb_exec(db, "CREATE TABLE rt_writes (t VARCHAR(64))");
        for (const char* t : written_tables)
            for (const char* e : {"INSERT", "UPDATE", "DELETE"})
                testdb_exec(db, std::string("CREATE TRIGGER rt_") + t + "_" + e + " BEFORE " + e +
                                    " ON " + t + " FOR EACH ROW INSERT INTO rt_writes VALUES ('" +
                                    t + "')");
    }
};

/* Device i's values; about every third value of a kind is absent. Desired
 * values and liveness classes are left out: the user interface and the
 * statistics thread write those, not the write-back. */
void fill(T_devid i, T_ost_entry* osv) {
    T_device_data* d = &d_devices[i];
    auto str = [](const std::string& s) { return quvlib_strdup(s.c_str(), nullptr); };
    std::string n = std::to_string(i);
    uint32_t bits = 0;
    if (i % 7) {
        d->hostname = str("host-'" + n);
        bits |= BIT(KEY_HOSTNAME);
    }
    if (i % 11 == 0) {
        d->snmpname = str("snmp-" + n);
        bits |= BIT(KEY_SNMPNAME);
    }
    d->serno = str("SN" + n);
    d->active_sim = str(i % 2 ? "1" : "2");
    bits |= BIT(KEY_SERNO) | BIT(KEY_ASIM);
    if (a_devices[i].devtype == DEVT_CONEL) {
        d->fw_version = osv;
        bits |= BIT(KEY_FWVER);
    }
    d->voltage = 11.5 + (i % 10) * 0.25;
    d->temperature = 274 + 20 + (int)(i % 30);
    d->timeskew = (int)(i % 9) - 4;
    bits |= BIT(KEY_VOLTAGE) | BIT(KEY_TEMPER) | BIT(KEY_TIME);
    if (i % 3) {
        d->signal_strength = 300 - 60 - (int)(i % 40);
        d->signal_quality = 10 + (int)(i % 20);
        d->signal_csq = 5 + (int)(i % 25);
        d->signal_rssi = -(70 + (int)(i % 30));
        bits |= BIT(KEY_SIGS) | BIT(KEY_SIGQ) | BIT(KEY_SIGCSQ) | BIT(KEY_SIGRSSI);
    }
    if (i % 6) {
        d->simip = str("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        bits |= BIT(KEY_SIMIP);
    }
    if (i % 2) {
        d->simip6 = str("fd00::" + n);
        bits |= BIT(KEY_SIMIP6);
    }
    a_upflags[i].ff_device |= bits;
    /* Statistics values. */
    d->last_uptime = 1000 + i;
    d->mem_total = 262144;
    d->mem_avail = 1000 + i;
    d->processes = (uint16_t)(40 + i % 50);
    d->load[0] = 0.25 * (i % 8);
    d->load[1] = 0.5;
    d->load[2] = 1.75;
    d->reboot_counter = (uint16_t)(i % 13);
    d->last_reboot = i % 4 ? 1690000000 + i : 0;
    d->rootavail = 5000000000ull + i;
    d->varistat_ver = 1;
    /* Interfaces: none on every third device, else three. */
    if (i % 3) {
        d->netdevs = (T_netdev*)quvlib_alloc(3 * sizeof(T_netdev), nullptr);
        d->netdev_count = 3;
        for (int x = 0; x < 3; x++) {
            T_netdev* nd = &d->netdevs[x];
            nd->label = str("eth" + std::to_string(x));
            nd->mac = x == 2 ? nullptr : str("00:11:22:33:" + std::to_string(10 + x) + ":" +
                                            std::to_string(10 + i % 90));
            nd->active = 1;
            if (x != 1) {
                nd->ipv4 = str("192.168." + std::to_string(x) + "." + std::to_string(i % 250));
                nd->mask = 24;
            }
            if (x == 0) {
                nd->ipv6 = str("fd01::" + n);
                nd->pref = 64;
            }
            nd->dataver = 1;
            for (int k = 0; k < NDS_MAX; k++)
                nd->ndstat[k] = (uint64_t)i * 1000003ull * (k + 1) + x;
        }
        d->netdev_dataver = d->netdev_dataver_updates = 1;
    }
    /* User modules on even devices. */
    if (i % 2 == 0) {
        d->user_modules = (T_umod_memory*)quvlib_alloc(2 * sizeof(T_umod_memory), nullptr);
        d->user_modules[0] = {1, UMOD_ADD, UMOD_NOOP};
        d->user_modules[1] = {2, UMOD_ADD, UMOD_NOOP};
        d->user_modules_elems = 2;
        d->user_modules_last_update = 1700000000 + i;
    }
    device_flags(i).fetch_or(MEM_DIRTY);
}

TEST_F(RoundTrip, WrittenBackAndLoadedIntoAFreshProcess) {
    init_device_locks();
    todb_prepare();
    rt_registries();
    T_ost_entry* osv = find_osver(get_ostype(DEVT_CONEL), "7.2.1", nullptr, nullptr);
    ASSERT_NE(osv, nullptr);
    pthread_mutex_lock(&newdevice_lock);
    for (T_devid i = 1; i <= RT_DEVICES; i++)
        ASSERT_EQ(mark_newdevice(i, i % 2 ? DEVT_CONEL : DEVT_LINUX, US_DEVICE, 1700000000 + i,
                                 ("rt-mid-" + std::to_string(i)).c_str()),
                  0);
    pthread_mutex_unlock(&newdevice_lock);
    for (T_devid i = 1; i <= RT_DEVICES; i++) {
        lock_deviceupd(i, LCK_NOLOCKER, 0);
        fill(i, osv);
        unlock_deviceupd(i);
    }
    /* Registration, then the values; a third cycle finds nothing left. */
    for (int c = 0; c < 3; c++)
        todb_cycle(&stack_marker, db);
    int left = 0;
    for (T_devid i = 1; i <= RT_DEVICES; i++)
        left += a_upflags[i].ff_device != 0 || !(device_flags(i).load() & REG_IN_DB);
    ASSERT_EQ(left, 0);

    std::vector<std::string> want;
    for (T_devid i = 1; i <= RT_DEVICES; i++)
        want.push_back(rt_dump(i));
    count_writes();
    int status = 0;
    std::istringstream out(
        run_helper(ROUNDTRIP_LOAD, {dir.path + "/helper.log"}, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "load 0");
    int differ = 0;
    for (T_devid i = 1; i <= RT_DEVICES; i++) {
        if (!std::getline(out, line)) {
            ADD_FAILURE() << "helper output ends before device " << i;
            break;
        }
        if (line + "\n" != want[i - 1] && differ++ < 5)
            ADD_FAILURE() << "written:\n" << want[i - 1] << "loaded:\n" << line;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(testdb_value(db, "SELECT IFNULL(GROUP_CONCAT(DISTINCT t), 'nothing') FROM rt_writes"),
              "nothing");
}

} // namespace

namespace {

/* Set as the agent-profile webservice sets it: its update of the row found
 * none, or found it before the insert committed. */
void assign_agent_profile(T_devid dev, int slot) {
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    std::atomic_ref<int32_t>(d_devices[dev].aprof_idx).store(slot);
    unlock_deviceupd(dev);
}

T_devid probe_dev;
void assign_after_insert(MYSQL*, const char* where) {
    if (probe_dev && strcmp(where, "devices") == 0) {
        assign_agent_profile(probe_dev, 1);
        probe_dev = 0;
    }
}

void set_custom_values(T_devid dev) {
    T_cust_vector* c = (T_cust_vector*)quvlib_alloc(sizeof(T_cust_vector), nullptr);
    c->nums[0] = -5;
    c->mask_used_num = 1u << 0;
    c->txts[2] = quvlib_strdup("ok", nullptr);
    c->flos[8] = 2.5;
    c->mask_used_flo = 1u << 8;
    c->mask_upd[CS_TYPE_NUM] = 1u << 0;
    c->mask_upd[CS_TYPE_TXT] = 1u << 2;
    c->mask_upd[CS_TYPE_FLO] = 1u << 8;
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    d_devices[dev].custom_data = c;
    a_upflags[dev].ff_device |= BIT(KEY_CUSTOM);
    device_flags(dev).fetch_or(MEM_DIRTY);
    unlock_deviceupd(dev);
}

void add_interfaces(T_devid dev) {
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    T_device_data* d = &d_devices[dev];
    d->netdevs = (T_netdev*)quvlib_alloc(2 * sizeof(T_netdev), nullptr);
    d->netdev_count = 2;
    const char* labels[] = {"eth0", "wwan0"};
    for (int x = 0; x < 2; x++) {
        d->netdevs[x].label = quvlib_strdup(labels[x], nullptr);
        d->netdevs[x].active = x == 0;
        d->netdevs[x].dataver = 1;
    }
    d->netdev_dataver = d->netdev_dataver_updates = 1;
    device_flags(dev).fetch_or(MEM_DIRTY);
    unlock_deviceupd(dev);
}

/* One new device per case, changed before its registration cycle; written
 * back, then loaded by a fresh process: its line as memory held it. */
TEST_F(RoundTrip, WhatARestartMustNotUndo) {
    init_device_locks();
    todb_prepare();
    rt_registries();
    /* set_cfg_profile opens a connection of its own. */
    g_config_legacy_read = 1;
    ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
    ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
    testdb_exec(db, "INSERT INTO config_profiles (id, directive) VALUES (931, 1)");
    ASSERT_EQ(simpletable_sync(nullptr, "test", "read", db, DT_CONF_PROFILES,
                               DBSF_FROM | DBSF_SPECIFIC, 931, nullptr),
              0);
    const struct {
        const char* name;
        const char* shows; /* in the device's line once written */
        void (*setup)(T_devid dev);
    } cases[] = {
        {"agent profile assigned before the row was inserted", " aprof 1 ",
         [](T_devid dev) { assign_agent_profile(dev, 1); }},
        {"configuration profile set before the row was inserted", " cfg 931",
         [](T_devid dev) {
             /* Without configuration keys there is no verdict to count:
              * the assignment is what the row must carry. */
             pthread_mutex_lock(&fromdb_sync_lock);
             set_cfg_profile(nullptr, 931, &dev, 1);
             pthread_mutex_unlock(&fromdb_sync_lock);
         }},
        {"agent profile assigned while the row was inserted", " aprof 1 ",
         [](T_devid dev) { probe_dev = dev; }},
        {"custom values", " | cust n1=-5 t3='ok' f9=2.500", set_custom_values},
        {"new interface reported inactive", "'wwan0' 0", add_interfaces},
    };
    /* After the devices of the test above, which may still be in memory. */
    const int n = (int)(sizeof cases / sizeof cases[0]), first = RT_DEVICES + 1;
    pthread_mutex_lock(&newdevice_lock);
    for (T_devid i = first; i < first + n; i++)
        ASSERT_EQ(mark_newdevice(i, DEVT_LINUX, US_DEVICE, 1700000000 + i,
                                 ("rs-mid-" + std::to_string(i)).c_str()),
                  0);
    pthread_mutex_unlock(&newdevice_lock);
    for (int k = 0; k < n; k++)
        cases[k].setup((T_devid)(first + k));
    todb_cycle_probe = assign_after_insert;
    for (int c = 0; c < 3; c++)
        todb_cycle(&stack_marker, db);
    todb_cycle_probe = nullptr;

    int status = 0;
    std::istringstream out(run_helper(ROUNDTRIP_LOAD,
                                      {dir.path + "/helper.log", std::to_string(first),
                                       std::to_string(first + n - 1)},
                                      &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "load 0");
    for (int k = 0; k < n; k++) {
        SCOPED_TRACE(cases[k].name);
        const T_devid i = (T_devid)(first + k);
        std::string want = rt_dump(i);
        EXPECT_NE(want.find(cases[k].shows), std::string::npos) << want;
        EXPECT_TRUE(device_flags(i).load() & REG_IN_DB);
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(line + "\n", want);
    }
}

} // namespace
