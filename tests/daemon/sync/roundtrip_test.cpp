/* roundtrip_test.cpp -- a registry of new devices touching every key the
 * load reads back, the statistics values, every interface field and user
 * modules, across batch boundaries, written by the real write-back cycle and
 * loaded by the real load into a fresh process: every value equal, absent
 * values absent, and the next cycle there writes nothing (counted by
 * triggers on every table the cycle writes). */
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
#include "testdb.h"
#include "todb_syncer.h"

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
