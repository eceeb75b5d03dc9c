/* todb_steps_test.cpp -- the key, custom, statistics, interface and
 * user-module write-back of the memory-to-database cycle against the private
 * server: the key columns as set up, values read back across batch
 * boundaries, held-back and dropped bits, non-finite doubles, and for every
 * step a batch refused by a trigger or a killed connection, after which the
 * next cycle writes exactly what is missing, once. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "../../lib/logfile.h"
#include "devcustom.h"
#include "netdev.h"
#include "tavikw.h"
#include "testdb.h"
#include "todb_keys.h"
#include "todb_lists.h"
#include "todb_steps.h"
#include "todb_syncer.h"

namespace {

// Drives todb_cycle over devices built directly in the global arrays, then reads the tables back
// through a second connection. A test fills device fields, marks them with dirty(), calls cycle()
// and compares both the rows and the marks left in memory. The cycle reports its progress through
// todb_cycle_probe, which forwards to this function object, so a test can count statements or kill
// the connection at a named point. The devices outlive a test, so reset_devices() has to release
// what the helpers allocated before the slots are filled again.
std::function<void(MYSQL*, const char*)> probe_fn;
// todb_cycle_probe is assigned this plain function, while the tests want lambdas that capture
// locals. It therefore forwards to probe_fn and does nothing while that is empty, which lets a
// test run some cycles unobserved.
void probe_trampoline(MYSQL* db, const char* where) {
    if (probe_fn)
        probe_fn(db, where);
}
int stack_marker;
// Keys count from 1, so key 1 is bit 0 and key 32 would be bit 31. Key 0 has no bit, since the
// shift count would be -1.
#define BIT(k) (1u << ((k) - 1))

class TodbSteps : public LogFileTest {
  public:
    MYSQL* db = nullptr;
    MYSQL* admin = nullptr;
    int used = 0; /* devices 1..used were touched */
    int devdata_level = 0;

    void SetUp() override {
        LogFileTest::SetUp();
        // The comma expression in a static initializer runs the two set-up calls once per process,
        // however many tests use the fixture. Both must precede the first cycle.
        static bool once = (init_device_locks(), todb_prepare(), true);
        (void)once;
        db = testdb_connect();
        admin = testdb_connect();
        ASSERT_TRUE(db && admin);
        my_bool on = 1;
        // Set on the live handle so that the client library reconnects by itself after a KILL. The
        // killed-connection rounds use the same handle for the following cycle and depend on this.
        mysql_optionsv(db, MYSQL_OPT_RECONNECT, &on);
        clear_tables();
        todb_cycle_probe = probe_trampoline;
        probe_fn = nullptr;
        // The debug levels are global, so the old value is kept here and put back by TearDown.
        // Otherwise the level would carry over into later tests.
        devdata_level = debuglevels[QDAL_DEVDATA];
        debuglevels[QDAL_DEVDATA] = QDL_INFO;
    }
    void TearDown() override {
        // The probe is detached first, so that nothing run during the clean-up can reach a lambda
        // whose captured locals are already gone.
        todb_cycle_probe = nullptr;
        probe_fn = nullptr;
        debuglevels[QDAL_DEVDATA] = devdata_level;
        drop_trigger();
        reset_devices();
        close_db("todb_steps_test", "", &db);
        mysql_close(admin);
        LogFileTest::TearDown();
    }
    void clear_tables() {
        for (const char* t : {"devices", "device_stats", "device_custom_fields", "device_netdevs",
                              "netdevs_daily_traffic", "device_user_modules"})
            testdb_exec(admin, std::string("DELETE FROM ") + t);
    }
    // IF EXISTS lets TearDown and the test loop call this whether or not a trigger was created.
    void drop_trigger() {
        testdb_exec(admin, "DROP TRIGGER IF EXISTS step_refuse");
    }
    // Makes the server reject a statement for the given table: the SIGNAL in a BEFORE trigger
    // aborts it at its first row. The trigger has one fixed name, so drop_trigger() must run
    // before the next refuse(). The message text is what the test later looks for in the log.
    void refuse(const std::string& table, const char* event) {
        testdb_exec(admin, "CREATE TRIGGER step_refuse BEFORE " + std::string(event) + " ON " +
                               table +
                               " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    }
    // Returns slots 1..used to the empty state. Owned strings are freed before the arrays or
    // structs that hold them, and each pointer is cleared because the helpers and the next cycle
    // look at it again. Version and sync counters go back to 0 together, so a fresh device does
    // not look already written.
    void reset_devices() {
        for (int i = 1; i <= used; i++) {
            T_device_data* d = &d_devices[i];
            for (char** t : {&d->hostname, &d->serno, &d->active_sim}) {
                quvlib_free(*t, nullptr);
                *t = nullptr;
            }
            d->signal_strength = 0;
            for (int x = 0; x < d->netdev_count; x++)
                quvlib_free(d->netdevs[x].label, nullptr);
            quvlib_free(d->netdevs, nullptr);
            d->netdevs = nullptr;
            d->netdev_count = 0;
            d->netdev_dataver = d->netdev_dataver_updates = d->netdev_dataver_db = 0;
            if (d->custom_data)
                for (char* t : d->custom_data->txts)
                    quvlib_free(t, nullptr);
            quvlib_free(d->custom_data, nullptr);
            d->custom_data = nullptr;
            quvlib_free(d->user_modules, nullptr);
            d->user_modules = nullptr;
            d->user_modules_elems = 0;
            d->user_modules_last_update = d->user_modules_last_sync = 0;
            d->varistat_ver = d->varistat_ver_db = 0;
            // Only the pointer is dropped: the entry belongs to the test that set it, which may
            // have kept it on its stack.
            d->fw_version = nullptr;
            d->fwfname = d->modelname = 0;
            a_upflags[i].ff_device = 0;
            device_flags((T_devid)i).store(0);
        }
        used = 0;
    }
    /* Devices 1..n registered; with bits, marked dirty. */
    void devices(int n) {
        // Keeps the largest count so far, so a later call with a smaller n does not hide slots
        // from reset_devices().
        used = std::max(used, n);
        for (int i = 1; i <= n; i++)
            device_flags((T_devid)i).store(POS_USED | REG_IN_DB);
    }
    // Sets the key bits first and the dirty flag second, so a flagged device already shows what
    // changed. With bits = 0 only the flag is set. That is enough for the steps that compare
    // version counters or pending operations instead of key bits, such as statistics, interfaces
    // and modules.
    void dirty(int i, uint32_t bits = 0) {
        a_upflags[i].ff_device |= bits;
        device_flags((T_devid)i).fetch_or(MEM_DIRTY);
    }
    void cycle() {
        todb_cycle(&stack_marker, db);
    }
    // Reads through the second connection, so a result shows what the server really holds and
    // stays available when the cycle's connection has been killed.
    std::string q(const std::string& sql) {
        return testdb_value(admin, sql);
    }
    void set_host(int i, const std::string& h) {
        set_text(i, &d_devices[i].hostname, KEY_HOSTNAME, h);
    }
    /* A changed text key; without a key, memory changes unmarked. */
    void set_text(int i, char** field, int key, const std::string& v) {
        // The old string is released before the copy replaces it, so the field owns exactly one
        // string and reset_devices() can free it.
        quvlib_free(*field, nullptr);
        *field = quvlib_strdup(v.c_str(), nullptr);
        if (key)
            dirty(i, BIT(key));
    }
    // Allocates the vector on first use and returns the same one afterwards, so several slots of
    // one device can be set through repeated calls. Callers OR into the masks straight away, which
    // relies on the allocation being zeroed.
    T_cust_vector* cust(int i) {
        if (!d_devices[i].custom_data)
            d_devices[i].custom_data = (T_cust_vector*)quvlib_alloc(sizeof(T_cust_vector), nullptr);
        return d_devices[i].custom_data;
    }
    /* count interfaces, data version v. */
    void ifaces(int i, int count, int v) {
        T_device_data* d = &d_devices[i];
        d->netdevs = (T_netdev*)quvlib_alloc((size_t)count * sizeof(T_netdev), nullptr);
        d->netdev_count = (uint8_t)count;
        for (int x = 0; x < count; x++) {
            d->netdevs[x].label = quvlib_strdup(("if" + std::to_string(x)).c_str(), nullptr);
            d->netdevs[x].active = 1;
            d->netdevs[x].dataver = v;
            d->netdevs[x].ndstat[NDS_TX_BYTES] = 1000u * i + x;
            d->netdevs[x].ndstat[NDS_RX_BYTES] = 2000u * i + x;
        }
        d->netdev_dataver = d->netdev_dataver_updates = v;
        dirty(i);
    }
    /* A module of the registry with a database row id. */
    int module(const std::string& name, uint16_t dbidx) {
        // An empty registry first gets an entry with an empty name, so that a named module does
        // not take index 0.
        if (simpletable_elems(DT_UMS) == 0)
            umod_getcreate("", nullptr, 0, 0, 0, 0, 1, 0, 0);
        int idx = umod_getcreate(name.c_str(), nullptr, 0, 0, 0, 0, 1, 0, dbidx);
        // Declares the whole registry as stored. The cycle then has no module names to write, and
        // the test sees only the rows that link devices to modules.
        simpletable_elems_dbsynced(DT_UMS, simpletable_elems(DT_UMS), 0);
        return idx;
    }
    // Gives a device its module list, each entry with one pending operation. Like ifaces(), it
    // replaces the pointer and so expects a device without a list. The update time differs from
    // the last sync time, which is 0 after a reset, and this marks the list as unwritten.
    void modules(int i, std::initializer_list<std::pair<int, T_umod_oper>> ms) {
        T_device_data* d = &d_devices[i];
        d->user_modules = (T_umod_memory*)quvlib_alloc(ms.size() * sizeof(T_umod_memory), nullptr);
        int y = 0;
        for (auto [idx, op] : ms)
            d->user_modules[y++] = {(uint16_t)idx, op, UMOD_NOOP};
        d->user_modules_elems = (uint8_t)ms.size();
        d->user_modules_last_update = 1700000000 + i;
        dirty(i);
    }
};

// Compares the column table built by todb_keycols_setup() with an independent list in both
// directions: listed keys must be enabled with the right name and table, and the others must be
// disabled. A key added to the set-up must be added here too, or the second loop fails.
TEST_F(TodbSteps, EveryKeyColumnOfTheTableIsEnabled) {
    todb_keycols_setup();
    const struct {
        int key;
        const char* column;
        T_sqltable table;
    } enabled[] = {
        {KEY_HOSTNAME, "hostname", DT_DEVICES},      {KEY_FWVER, "os_ver", DT_DEVICES},
        {KEY_TIME, "timeskew", DT_DEVSTATS},         {KEY_SERNO, "serno", DT_DEVICES},
        {KEY_VOLTAGE, "voltage", DT_DEVSTATS},       {KEY_TEMPER, "temperature", DT_DEVSTATS},
        {KEY_FWFNAME, "fwfname", DT_DEVICES},        {KEY_SYNCSTAT, "sync", DT_DEVSTATS},
        {KEY_AGVER, "agent_version", DT_DEVICES},    {KEY_ASIM, "active_sim", DT_DEVICES},
        {KEY_SIGS, "signal_strength", DT_DEVSTATS},  {KEY_SIGQ, "signal_quality", DT_DEVSTATS},
        {KEY_MACHID, "machine_id", DT_DEVICES},      {KEY_SNMPNAME, "snmpname", DT_DEVICES},
        {KEY_MODELNAME, "model", DT_DEVICES},        {KEY_SIMIP, "sim_ipaddr", DT_DEVSTATS},
        {KEY_SIMIP6, "sim_ip6addr", DT_DEVSTATS},    {KEY_SNMPSUBTYPE, "snmp_subdevtype", DT_DEVICES},
        {KEY_SIGCSQ, "signal_csq", DT_DEVSTATS},     {KEY_SIGRSSI, "signal_rssi", DT_DEVSTATS},
    };
    uint32_t seen = 0;
    for (const auto& e : enabled) {
        SCOPED_TRACE(e.column);
        const T_rich_column_data& c = oc_data[e.key];
        EXPECT_EQ(c.enabled, 1);
        EXPECT_STREQ(c.coldata[1].columnname, e.column);
        EXPECT_EQ(c.table, e.table);
        // The source offset must stay within the limit set for key fields.
        EXPECT_LE(c.src_offset, (unsigned long)TDB_KEYOFFSET_MAX);
        seen |= BIT(e.key);
    }
    // k is tested before BIT(k) because key 0 has no bit. Slot 0 thus counts as unlisted and has
    // to be disabled as well.
    for (int k = 0; k < TDB_KEYCOLS; k++) {
        if (!(k && (seen & BIT(k)))) {
            EXPECT_EQ(oc_data[k].enabled, 0) << k;
        }
    }
    EXPECT_EQ(oc_data[KEY_SNMPSUBTYPE].coldata[1].flags & PSF_DATACONVERT, PSF_DATACONVERT);
    // For these keys a stored 0 means that no value is known, so the column must become NULL.
    // HeldBackAndDroppedBitsAndNullForms checks the effect for three of them.
    for (int k : {KEY_FWVER, KEY_FWFNAME, KEY_MODELNAME, KEY_SNMPSUBTYPE})
        EXPECT_TRUE(oc_data[k].coldata[1].flags & PSF_ZERO_IS_NULL) << k;
    // Slots count from 0 and column names from 1: text slot 2 is txt3 and float slot 8 is flo9.
    EXPECT_STREQ(cs_data[CS_TYPE_TXT][2].coldata[1].columnname, "txt3");
    EXPECT_STREQ(cs_data[CS_TYPE_FLO][8].coldata[1].columnname, "flo9");
}

TEST_F(TodbSteps, ValuesReadBackAcrossBatchBoundaries) {
    devices(2500);
    // The apostrophe in each name would end an SQL string early if the text were not escaped, so
    // reading back h'1 to h'2500 also checks the quoting.
    for (int i = 1; i <= 2500; i++)
        set_host(i, "h'" + std::to_string(i));
    for (int i = 1; i <= 1500; i++) {
        T_cust_vector* cv = cust(i);
        cv->txts[2] = quvlib_strdup(("t" + std::to_string(i)).c_str(), nullptr);
        // Two marks are needed for a custom slot: the mask bit says which slot changed, and
        // KEY_CUSTOM in the device's bits says that there are custom changes at all.
        cv->mask_upd[CS_TYPE_TXT] |= 1u << 2;
        dirty(i, BIT(KEY_CUSTOM));
    }
    // Both values lie outside 32 bits: 5000000000 is above 4294967295 and -3000000001 is below
    // -2147483648. A conversion through a narrower type would change them. KEY_CUSTOM is already
    // set for devices 7 and 8 by the loop above, so only the mask bit is added.
    cust(7)->nums[0] = 5000000000LL;
    cust(8)->nums[0] = -3000000001LL;
    cust(7)->mask_upd[CS_TYPE_NUM] |= 1;
    cust(8)->mask_upd[CS_TYPE_NUM] |= 1;
    int statements = 0;
    // Counts the key statements only. Custom slots report under another label, dat:cust, and do
    // not disturb the count.
    probe_fn = [&](MYSQL*, const char* w) { statements += strcmp(w, "dat:key") == 0; };
    cycle();
    EXPECT_EQ(statements, 3) << "1000, 1000 and 500 host names";
    int wrong = 0;
    for (int i = 1; i <= 2500; i++)
        wrong += q("SELECT hostname FROM devices WHERE id_device = " + std::to_string(i)) !=
                 "h'" + std::to_string(i);
    for (int i = 1; i <= 1500; i++)
        wrong += q("SELECT txt3 FROM device_custom_fields WHERE id_device = " +
                   std::to_string(i)) != "t" + std::to_string(i);
    EXPECT_EQ(wrong, 0);
    // Devices 1000 and 1001 sit on either side of the first batch boundary. They are checked by
    // name so that a slip of one row there is easy to recognise in the output.
    EXPECT_EQ(q("SELECT txt3 FROM device_custom_fields WHERE id_device = 1000"), "t1000");
    EXPECT_EQ(q("SELECT txt3 FROM device_custom_fields WHERE id_device = 1001"), "t1001");
    EXPECT_EQ(q("SELECT GROUP_CONCAT(num1 ORDER BY id_device) FROM device_custom_fields WHERE "
                "id_device IN (7, 8)"),
              "5000000000,-3000000001");
    // The counts follow from the set-up: 2500 devices with one host name each make 2500 items
    // done, and the 1500 devices with custom bits appear under i.nrf.
    EXPECT_EQ(with("Data update d.done: 2500 d.ign: 0, i.done: 2500 i.nrf: 1500 i.kept: 0.").size(),
              1u);
    for (int i = 1; i <= 2500; i++)
        ASSERT_EQ(a_upflags[i].ff_device, 0u) << i;
}

TEST_F(TodbSteps, EachDeviceWritesOnlyTheColumnsItChanged) {
    devices(300);
    // seq_1_to_300 is a virtual table of MariaDB's sequence engine, which yields the numbers 1 to
    // 300 without a loop of inserts.
    testdb_exec(admin, "INSERT INTO devices (id_device, hostname, serno, active_sim) SELECT seq, "
                       "'old', 'old', 'old' FROM seq_1_to_300");
    testdb_exec(admin, "INSERT INTO device_stats (id_device, signal_strength) SELECT seq, 5 FROM "
                       "seq_1_to_300");
    /* Memory differs from the database everywhere; only marked keys may go. */
    for (int i = 1; i <= 300; i++) {
        T_device_data* d = &d_devices[i];
        for (char** t : {&d->hostname, &d->serno, &d->active_sim})
            set_text(i, t, 0, "mem");
        d->signal_strength = -70;
    }
    // Different key sets within one cycle must not leak into each other's rows. Two sets are large
    // and two small, because the cycle groups them into statements differently. The last one has
    // no key bit, yet its devices are flagged dirty and must keep their old values.
    const struct {
        int first, last;
        uint32_t keys;
        const char* expect; /* hostname, serno, active_sim, signal_strength */
    } sets[] = {
        {1, 100, BIT(KEY_HOSTNAME) | BIT(KEY_SERNO), "mem,mem,old,5"},
        {101, 200, BIT(KEY_HOSTNAME), "mem,old,old,5"},
        {201, 210, BIT(KEY_SERNO) | BIT(KEY_ASIM), "old,mem,mem,5"},
        {211, 215, BIT(KEY_HOSTNAME) | BIT(KEY_ASIM) | BIT(KEY_SIGS), "mem,old,mem,-70"},
        {216, 300, 0, "old,old,old,5"},
    };
    for (const auto& st : sets)
        for (int i = st.first; i <= st.last; i++)
            dirty(i, st.keys);
    std::vector<std::string> statements;
    probe_fn = [&](MYSQL*, const char* w) {
        if (strcmp(w, "dat:key") == 0)
            statements.push_back(w);
    };
    cycle();
    /* The two large sets on their own; the small ones column by column
     * (hostname, serno, active_sim); signal_strength alone on its table. */
    EXPECT_EQ(statements.size(), 6u);
    // Counting the rows of a range that match the expected text covers each device in it: for 201
    // to 210 the count must be 10. CONCAT_WS skips NULL, so a column wrongly set to NULL shortens
    // the text and the row no longer matches.
    for (const auto& st : sets) {
        SCOPED_TRACE(st.first);
        EXPECT_EQ(q("SELECT COUNT(*) FROM devices d JOIN device_stats s USING (id_device) WHERE "
                    "id_device BETWEEN " +
                    std::to_string(st.first) + " AND " + std::to_string(st.last) +
                    " AND CONCAT_WS(',', hostname, serno, active_sim, signal_strength) = '" +
                    st.expect + "'"),
                  std::to_string(st.last - st.first + 1));
    }
    // Items are single keys: 100 * 2 + 100 * 1 + 10 * 2 + 5 * 3 = 335. The 85 devices without key
    // bits are left out of the 215 devices done.
    EXPECT_EQ(with("Data update d.done: 215 d.ign: 0, i.done: 335 i.nrf: 0 i.kept: 0.").size(), 1u);
}

TEST_F(TodbSteps, InterfacesModulesAndActiveFlagsAcrossBatches) {
    devices(900);
    /* 700 new interfaces on an empty table: ids 1.. in list order. */
    for (int i = 1; i <= 350; i++)
        ifaces(i, 2, 1);
    int m = module("modA", 41);
    for (int i = 1; i <= 900; i++)
        modules(i, {{m, UMOD_ADD}});
    cycle();
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_netdevs"), "700");
    // The id formula checks the order: device 3, if1 must have id (3 - 1) * 2 + 1 + 1 = 6.
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_netdevs WHERE id = (id_device - 1) * 2 + "
                "CAST(SUBSTRING(label, 3) AS INT) + 1"),
              "700");
    // The join goes through the interface id, so a daily row attached to the wrong interface shows
    // a byte total that does not fit its device and label.
    EXPECT_EQ(q("SELECT COUNT(*) FROM netdevs_daily_traffic t JOIN device_netdevs n ON n.id = "
                "t.netdev WHERE t.tx_bytes_totals = 1000 * n.id_device + "
                "CAST(SUBSTRING(n.label, 3) AS INT)"),
              "700");
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_user_modules WHERE module = 41"), "900");

    /* 350 active flags in 300 and 50; 900 removals in 600 and 300. */
    for (int i = 1; i <= 350; i++) {
        // Only the flag changes and the data version stays, so this has to go through the step for
        // active flags and not through the full interface update.
        d_devices[i].netdevs[1].active = 0;
        dirty(i);
    }
    for (int i = 1; i <= 900; i++) {
        d_devices[i].user_modules[0].db_operation_todo = UMOD_REMOVE;
        // The update time must move past the last sync time. After the first cycle the two are
        // equal, and the removal would otherwise not be noticed.
        d_devices[i].user_modules_last_update++;
        dirty(i);
    }
    int anet = 0, del = 0;
    probe_fn = [&](MYSQL*, const char* w) {
        anet += strcmp(w, "anet:rows") == 0;
        del += strcmp(w, "umod:del") == 0;
    };
    cycle();
    EXPECT_EQ(anet, 2);
    EXPECT_EQ(del, 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_netdevs WHERE active = 0 AND label = 'if1'"), "350");
    // Together with the line above this shows that no if0 row was switched off: both counts are
    // 350.
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_netdevs WHERE active = 0"), "350");
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_user_modules"), "0");
    // A removed module keeps its place in the device's list and is only marked dead, so readers of
    // the list must expect such entries.
    EXPECT_EQ(d_devices[900].user_modules[0].db_operation_todo, UMOD_SKIPDEAD);
    EXPECT_EQ(d_devices[900].user_modules_last_sync, d_devices[900].user_modules_last_update);
    EXPECT_EQ(d_devices[350].netdevs[1].dbactive, 0);

    /* Further ids follow the table's largest. */
    testdb_exec(admin, "INSERT INTO device_netdevs (id, id_device) VALUES (5000, 999)");
    ifaces(351, 1, 1);
    used = 900;
    cycle();
    // The row with id 5000 belongs to a device that is not in memory, so 5001 can only result from
    // looking at the table.
    EXPECT_EQ(d_devices[351].netdevs[0].db_id, 5001);
}

TEST_F(TodbSteps, HeldBackAndDroppedBitsAndNullForms) {
    devices(3);
    T_ost_entry ver;
    // A version with db_value 0 has no row id yet, so there is nothing to write into os_ver.
    ver.db_value = 0;
    d_devices[1].fw_version = &ver;
    dirty(1, BIT(KEY_FWVER));
    /* Device 2: no version, no file name, no model; keys without a column. */
    d_devices[2].voltage = NAN;
    // The four keys with a column are written as NULL. The others have no column here, or, as with
    // KEY_CUSTOM, no data behind them. Their bits must be cleared all the same, or the device
    // would stay dirty for good.
    dirty(2, BIT(KEY_FWVER) | BIT(KEY_FWFNAME) | BIT(KEY_MODELNAME) | BIT(KEY_VOLTAGE) |
                 BIT(KEY_DEVTYPE) | BIT(KEY_CFGUPD) | BIT(KEY_REGTIME) | BIT(KEY_REBOOT) |
                 BIT(KEY_APROF) | BIT(KEY_TUNNEL) | BIT(KEY_CUSTOM));
    /* Device 3: statistics with a non-finite load. */
    d_devices[3].load[0] = INFINITY;
    d_devices[3].load[1] = 1.5;
    // Differs from varistat_ver_db, which is 0, and so makes the statistics due without a key bit.
    d_devices[3].varistat_ver = 1;
    dirty(3);
    cycle();
    EXPECT_EQ(a_upflags[1].ff_device, BIT(KEY_FWVER)) << "kept until the version has an id";
    EXPECT_TRUE(device_flags(1).load() & MEM_DIRTY);
    EXPECT_EQ(a_upflags[2].ff_device, 0u);
    // Four items are done, namely version, file name, model and voltage of device 2. The one kept
    // is the version of device 1.
    EXPECT_EQ(with("Data update d.done: 2 d.ign: 0, i.done: 4 i.nrf: 2 i.kept: 1.").size(), 1u);
    EXPECT_EQ(q("SELECT CONCAT_WS(',', IFNULL(os_ver, 'N'), IFNULL(fwfname, 'N'), IFNULL(model, "
                "'N')) FROM devices WHERE id_device = 2"),
              "N,N,N");
    EXPECT_EQ(q("SELECT IFNULL(voltage, 'N') FROM device_stats WHERE id_device = 2"), "N");
    EXPECT_EQ(q("SELECT CONCAT(IFNULL(loadavg1, 'N'), ',', loadavg5) FROM device_stats WHERE "
                "id_device = 3"),
              "N,1.5");
    // A device whose only key is held back gets no row at all, not even one with an empty version.
    EXPECT_EQ(q("SELECT COUNT(*) FROM devices WHERE id_device = 1"), "0");

    // Nothing is marked again here. The kept bit and dirty flag must be enough for this cycle to
    // pick the device up once the id exists.
    ver.db_value = 77;
    cycle();
    EXPECT_EQ(q("SELECT os_ver FROM devices WHERE id_device = 1"), "77");
    EXPECT_EQ(a_upflags[1].ff_device, 0u);
}

/* One step's work, its refusal and what the database must hold after. */
struct StepCase {
    const char* what;
    const char* table; /* refused by a trigger on it */
    const char* event;
    const char* kill_at; /* probe label after which the connection is killed */
    std::function<void(TodbSteps*)> before; /* state before the failing cycle (may cycle) */
    std::function<void(TodbSteps*)> change; /* the change the failing cycle meets */
    std::function<void(TodbSteps*)> check;
};

TEST_F(TodbSteps, FailedBatchOrKilledConnectionIsWrittenByTheNextCycleOnce) {
    // A compile-time constant, which is why the lambdas below can use it without capturing it.
    // Batches of 1000 split it into 1000 and 200, and the interface and module steps have smaller
    // batches.
    const int N = 1200; /* two batches of every kind but interface updates */
    auto none = [](TodbSteps*) {};
    StepCase cases[] = {
        {"key columns", "devices", "INSERT", "dat:key", none,
         [](TodbSteps* t) {
             for (int i = 1; i <= N; i++) {
                 t->set_host(i, "n" + std::to_string(i));
                 t->set_text(i, &d_devices[i].serno, KEY_SERNO, "s" + std::to_string(i));
             }
         },
         [](TodbSteps* t) {
             // Both columns are compared in the same row, so a batch that brought one key but lost
             // the other for some device is not counted.
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM devices WHERE hostname = CONCAT('n', "
                            "id_device) AND serno = CONCAT('s', id_device)"),
                       std::to_string(N));
         }},
        {"custom slots", "device_custom_fields", "INSERT", "dat:cust", none,
         [](TodbSteps* t) {
             for (int i = 1; i <= N; i++) {
                 // Values ending in .5 are exact in binary, so the query can compare them with =
                 // and needs no tolerance. The two slots are of different types, and both must
                 // survive the failure.
                 t->cust(i)->flos[4] = i + 0.5;
                 t->cust(i)->mask_upd[CS_TYPE_FLO] |= 1u << 4;
                 t->cust(i)->nums[0] = -i;
                 t->cust(i)->mask_upd[CS_TYPE_NUM] |= 1u;
                 t->dirty(i, BIT(KEY_CUSTOM));
             }
         },
         [](TodbSteps* t) {
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_custom_fields WHERE flo5 = id_device + "
                            "0.5 AND num1 = -id_device"),
                       std::to_string(N));
         }},
        {"statistics", "device_stats", "INSERT", "stat:rows", none,
         [](TodbSteps* t) {
             for (int i = 1; i <= N; i++) {
                 // 4000000000 fits an unsigned 32-bit number but not a signed one, so signed
                 // formatting would show up as a negative value.
                 d_devices[i].mem_total = 4000000000u;
                 d_devices[i].last_uptime = (uint32_t)i;
                 d_devices[i].varistat_ver++;
                 t->dirty(i);
             }
         },
         [](TodbSteps* t) {
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_stats WHERE mem_total = 4000000000 AND "
                            "uptime = id_device"),
                       std::to_string(N));
             // The database version may catch up only once the row is stored. If the failed cycle
             // had advanced it, the second one would have skipped the device and the count above
             // would be short.
             for (int i = 1; i <= N; i++)
                 ASSERT_EQ(d_devices[i].varistat_ver_db, d_devices[i].varistat_ver);
         }},
        {"new interfaces", "device_netdevs", "INSERT", "nnet:rows", none,
         [](TodbSteps* t) {
             for (int i = 1; i <= N / 2; i++)
                 t->ifaces(i, 1, 1);
         },
         [](TodbSteps* t) {
             // The distinct count finds missing devices and the plain count finds duplicates. Only
             // both at 600 mean that each interface was written once.
             EXPECT_EQ(t->q("SELECT COUNT(DISTINCT id_device) FROM device_netdevs"),
                       std::to_string(N / 2));
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_netdevs"), std::to_string(N / 2));
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM netdevs_daily_traffic t JOIN device_netdevs n "
                            "ON n.id = t.netdev AND t.rx_bytes_totals = 2000 * n.id_device"),
                       std::to_string(N / 2));
             // A zero id would make the next cycle treat the interface as new and insert it again.
             for (int i = 1; i <= N / 2; i++)
                 ASSERT_NE(d_devices[i].netdevs[0].db_id, 0) << i;
         }},
        {"daily traffic of new interfaces", "netdevs_daily_traffic", "INSERT", "nnet:traffic", none,
         [](TodbSteps* t) {
             for (int i = 1; i <= N / 2; i++)
                 t->ifaces(i, 1, 1);
         },
         [](TodbSteps* t) {
             // Here the interface rows may already be stored when the daily rows fail. The retry
             // must fill in the daily rows without inserting the interfaces a second time.
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_netdevs"), std::to_string(N / 2));
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM netdevs_daily_traffic t JOIN device_netdevs n "
                            "ON n.id = t.netdev"),
                       std::to_string(N / 2));
         }},
        {"active flags", "device_netdevs", "INSERT", "anet:rows",
         [](TodbSteps* t) {
             for (int i = 1; i <= N / 2; i++)
                 t->ifaces(i, 1, 1);
             // This cycle stores the interfaces, so that the failing one has existing rows to
             // change. It runs before the trigger or probe is armed.
             t->cycle();
         },
         [](TodbSteps* t) {
             for (int i = 1; i <= N / 2; i++) {
                 d_devices[i].netdevs[0].active = 0;
                 t->dirty(i);
             }
         },
         [](TodbSteps* t) {
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_netdevs WHERE active = 0"),
                       std::to_string(N / 2));
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_netdevs"), std::to_string(N / 2));
         }},
        {"interface updates", "device_netdevs", "INSERT", "unet:rows",
         [](TodbSteps* t) {
             for (int i = 1; i <= N; i++)
                 t->ifaces(i, 1, 1);
             t->cycle();
         },
         [](TodbSteps* t) {
             for (int i = 1; i <= N; i++) {
                 T_device_data* d = &d_devices[i];
                 // All the versions move from 1 to 2, those of the device and that of its
                 // interface, while netdev_dataver_db still holds 1 from the preparing cycle.
                 d->netdev_dataver = d->netdev_dataver_updates = 2;
                 d->netdevs[0].dataver = 2;
                 d->netdevs[0].ndstat[NDS_RX] = 7u * i;
                 t->dirty(i);
             }
         },
         [](TodbSteps* t) {
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_netdevs WHERE rx_packets = 7 * "
                            "id_device"),
                       std::to_string(N));
             // An update that missed its key would add rows, and the table would then hold more
             // than N.
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_netdevs"), std::to_string(N));
             for (int i = 1; i <= N; i++)
                 ASSERT_EQ(d_devices[i].netdev_dataver_db, 2) << i;
         }},
        {"module additions", "device_user_modules", "INSERT", "umod:add", none,
         [](TodbSteps* t) {
             // Called once per round with the same name, and in the second round the registry
             // already knows it.
             int m = t->module("modB", 51);
             for (int i = 1; i <= N; i++)
                 t->modules(i, {{m, UMOD_ADD}});
         },
         [](TodbSteps* t) {
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_user_modules WHERE module = 51"),
                       std::to_string(N));
             // The pending operation may be cleared only after the row is stored, since it is the
             // sole record that the addition is still to be done.
             for (int i = 1; i <= N; i++)
                 ASSERT_EQ(d_devices[i].user_modules[0].db_operation_todo, UMOD_NOOP) << i;
         }},
        {"module removals", "device_user_modules", "DELETE", "umod:del",
         [](TodbSteps* t) {
             int m = t->module("modC", 61);
             for (int i = 1; i <= N; i++)
                 t->modules(i, {{m, UMOD_ADD}});
             t->cycle();
         },
         [](TodbSteps* t) {
             for (int i = 1; i <= N; i++) {
                 d_devices[i].user_modules[0].db_operation_todo = UMOD_REMOVE;
                 d_devices[i].user_modules_last_update++;
                 t->dirty(i);
             }
         },
         [](TodbSteps* t) {
             EXPECT_EQ(t->q("SELECT COUNT(*) FROM device_user_modules"), "0");
             for (int i = 1; i <= N; i++)
                 ASSERT_EQ(d_devices[i].user_modules[0].db_operation_todo, UMOD_SKIPDEAD) << i;
         }},
    };
    for (const StepCase& c : cases)
        for (int kill = 0; kill < 2; kill++) {
            SCOPED_TRACE(std::string(c.what) + (kill ? ": killed" : ": refused"));
            // The checks count whole tables, so rows of the previous round have to go first.
            clear_tables();
            devices(N);
            // The order matters: before and change run while nothing is armed. With the trigger or
            // probe already active, a preparing cycle would fail instead of the one under test.
            c.before(this);
            c.change(this);
            bool done = false;
            if (kill) {
                probe_fn = [&](MYSQL*, const char* w) {
                    // The label comes up once per batch, and done limits the kill to the first.
                    // The thread id is read at this moment because a reconnect gives the handle a
                    // new one.
                    if (!done && strcmp(w, c.kill_at) == 0) {
                        done = true;
                        testdb_exec(admin, "KILL " + std::to_string(mysql_thread_id(db)));
                    }
                };
            } else {
                refuse(c.table, c.event);
            }
            cycle();
            if (!kill) {
                EXPECT_FALSE(with("refused").empty()) << "the batch was refused";
            }
            // The lambda refers to done, which ends with this round, so it is removed before the
            // next cycle. The trigger goes as well, to let that cycle succeed.
            probe_fn = nullptr;
            drop_trigger();
            // With no new marks, this cycle can write only what the failed one left marked, which
            // is exactly the promise being tested.
            cycle(); /* no further change */
            c.check(this);
            // The next round allocates afresh through helpers that expect empty slots, and
            // devices() must start from used = 0.
            reset_devices();
        }
}

} // namespace
