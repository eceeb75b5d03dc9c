/* stat_db_test.cpp -- the status handlers where they reach the private
 * server: firmware lines adding OS versions (and their rows), the SIM card
 * registry written and read back across a restart, and a whole ZT-Veka
 * report run through the conversion table into the device record. */
#include "../../lib/logfile.h"
#include "../store/osver_util.h"
#include "simpletable_sync.h"
#include "stattest.h"
#include "testdb.h"

enum { ROW_SYS = 3, ROW_MODULE = 5 };

class StatDb : public StatDev {
  protected:
    MYSQL* peer = nullptr;
    int stack_marker = 0;
    void SetUp() override {
        StatDev::SetUp();
        g_config_legacy_read = 1;
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
        peer = testdb_connect();
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE device_os_versions"));
        ASSERT_TRUE(testdb_exec(peer, "DELETE FROM sim_cards"));
        osver_reset();
    }
    void TearDown() override {
        osver_reset();
        if (peer)
            mysql_close(peer);
        StatDev::TearDown();
    }
    std::string q(const std::string& sql) {
        return testdb_value(peer, sql);
    }
    int sims(int flags) {
        return simpletable_sync(&stack_marker, "stat_db_test", "t", peer, DT_SIM_CARDS, flags, -1,
                                nullptr);
    }
};

TEST_F(StatDb, FirmwareLines) {
    const uint32_t fwbit = 1u << (KEY_FWVER - 1);
    d_devices[dev].des_fw_version = 999; /* another version is wanted */
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Firmware Version: 6.3.10 (2023-01-01)"), 0);
    ASSERT_EQ(elems, 1);
    ASSERT_NE(d_devices[dev].fw_version, nullptr);
    EXPECT_STREQ(d_devices[dev].fw_version->string, "6.3.10");
    EXPECT_EQ(last(), "KEY_FWVER=" + std::to_string(d_devices[dev].fw_version->db_value));
    EXPECT_EQ(q("SELECT CONCAT(os_type, ',', description) FROM device_os_versions"), "3,6.3.10");
    EXPECT_TRUE(a_upflags[dev].ff_exporter & fwbit);
    drop();
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Firmware Version: 6.3.10 (2023-01-01)"),
              QRV_ENOTUNIQUE);
    EXPECT_EQ(elems, 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_os_versions"), "1");

    /* RutOS: the version read backwards, and the file name before it. */
    device_clear(dev);
    family(DEVT_TELTO);
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Firmware: RUT9_R_00.07.06.1"), 0);
    ASSERT_EQ(elems, 2);
    EXPECT_EQ(data[0].key, KEY_FWVER);
    EXPECT_STREQ(d_devices[dev].fw_version->string, "00.07.06.1");
    ASSERT_EQ(data[1].key, KEY_FWFNAME);
    EXPECT_STREQ(fwfnames[data[1].value.num - 1].string, "RUT9_R");
    drop();
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Firmware: RUT9_R_00.07.06.1"), QRV_ENOTUNIQUE);
    EXPECT_EQ(elems, 0);

    /* SNMP: read only once the device is known to run ICR OS, from its
     * record or from this very push. */
    device_clear(dev);
    family(DEVT_SNMP);
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Firmware Version: 6.4.0"), QRV_ENOTIMPLEMENTED);
    EXPECT_FALSE(logged("Error -5 parsing line"));
    T_linked_data* hint = stat_append(&data, &elems, KEY_SNMPSUBTYPE);
    hint->value.type = TVT_NUM;
    hint->value.num = DEVT_CONEL;
    EXPECT_EQ(call(phel_stat_sys, ROW_SYS, "Firmware Version: 6.4.0"), 0);
    EXPECT_EQ(d_devices[dev].fw_version->ostype, OST_CONELOS);
}

/* Reports and the database both know a card by its digits: after a restart
 * the card with its trailing F is the same record and the same row. */
TEST_F(StatDb, SimCardsAcrossRestart) {
    device_flags(dev).store(POS_USED | REG_IN_DB);
    const std::string line = "ICCID: 89420000000000000001F";
    EXPECT_EQ(call(phel_stat_module, ROW_MODULE, line), 0);
    EXPECT_EQ(sims(DBSF_TO), 0);
    EXPECT_EQ(q("SELECT GROUP_CONCAT(iccid, ':', device_last_seen, ':', "
                "UNIX_TIMESTAMP(last_seen_date)) FROM sim_cards"),
              "89420000000000000001:11:1700000000");
    EXPECT_EQ(simpletable_elems_dbsynced(DT_SIM_CARDS), 1);

    simcards_reset();
    EXPECT_EQ(sims(DBSF_FROM), 0);
    ASSERT_EQ(simpletable_elems(DT_SIM_CARDS), 1);
    simpletable_elems_dbsynced(DT_SIM_CARDS, 1, 0);
    ingest_fixed_now = 1700000500;
    EXPECT_EQ(call(phel_stat_module, ROW_MODULE, line), 0);
    EXPECT_EQ(simpletable_elems(DT_SIM_CARDS), 1);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_SIM_CARDS), 0) << "the stamp waits for its row";
    EXPECT_EQ(sims(DBSF_TO), 0);
    EXPECT_EQ(q("SELECT GROUP_CONCAT(iccid, ':', UNIX_TIMESTAMP(last_seen_date)) FROM sim_cards"),
              "89420000000000000001:1700000500");
    EXPECT_EQ(simpletable_elems_dbsynced(DT_SIM_CARDS), 1);
}

/* A ZT-Veka report as its agent sends it, through the table into the record. */
TEST_F(StatDb, WholeReport) {
    family(DEVT_ZTVEKA);
    T_device_data* d = &d_devices[dev];
    d->last_contact = 1699999900;
    const std::string file = "<<< STAT|20 >>>\n"
                             "<<- SYS|6 ->>\n"
                             "Product name: ZT-Veka 500\n"
                             "Firmware Version: 2.1.7\n"
                             "Firmware Version: 2.1.8\n"
                             "Firmware Version: 9.9.9\n"
                             "Serial Number: ZV0001\n"
                             "Temperature: 41\n"
                             "<<- MWAN|2 ->>\n"
                             "SIM: 1\n"
                             "IP Address: 10.64.0.7\n"
                             "<<- MOBILE|2 ->>\n"
                             "Signal Strength: -67\n"
                             "CSQ: 21\n"
                             "<<- NET|2 ->>\n"
                             "wwan0/statistics/rx_bytes: 4096\n"
                             "wwan0/IPv4: 10.64.0.7/30\n"
                             "<<- VARIOUS|3 ->>\n"
                             "uptime=\"3600\"\n"
                             "memavail=12345\n"
                             "sysclock=1699999975\n"
                             "<<< LONGSTAT|2 >>>\n"
                             "<<- MODULE|1 ->>\n"
                             "ICCID: 8942000000000000077\n";
    Parsed p(file);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(lock_deviceupd(dev, LCK_NOLOCKER, 0), 0);
    EXPECT_EQ(match_device_data((const char**)p.lines, p.store, p.stored, dev, DEVT_ZTVEKA, -1), 0);
    unlock_deviceupd(dev);
    EXPECT_STREQ(d->serno, "ZV0001");
    EXPECT_STREQ(d->active_sim, "1");
    EXPECT_STREQ(d->simip, "10.64.0.7");
    EXPECT_EQ(d->temperature, 41);
    EXPECT_EQ(d->signal_strength, -67);
    EXPECT_EQ(d->signal_csq, 21);
    EXPECT_EQ(d->timeskew, 25);
    EXPECT_STREQ(d->fw_version->string, "2.1.7");
    EXPECT_STREQ(modelnames[d->modelname - 1].string, "ZT-Veka 500");
    EXPECT_EQ(d->mem_avail, 12345u);
    EXPECT_EQ(d->last_uptime, 3600u);
    ASSERT_EQ(d->netdev_count, 1);
    EXPECT_EQ(d->netdevs[0].cellular, 1);
    EXPECT_EQ(d->in_since_lasttime, 4096u);
    EXPECT_EQ(simpletable_elems(DT_SIM_CARDS), 1);
    EXPECT_TRUE(logged("Updated 9 items from device."));
    EXPECT_FALSE(logged("from helper"));
    /* One firmware per push: the later lines neither change it nor add versions. */
    EXPECT_EQ(q("SELECT GROUP_CONCAT(description) FROM device_os_versions"), "2.1.7");
    EXPECT_TRUE(logged("More than one firmware line in one push, only the first is taken."));

    /* The next push reads its own first line. */
    Parsed next("<<< STAT|3 >>>\n<<- SYS|2 ->>\nFirmware Version: 2.1.8\nFirmware Version: 2.1.9\n");
    ASSERT_EQ(next.rc, 0);
    ASSERT_EQ(lock_deviceupd(dev, LCK_NOLOCKER, 0), 0);
    EXPECT_EQ(match_device_data((const char**)next.lines, next.store, next.stored, dev, DEVT_ZTVEKA,
                                -1),
              0);
    unlock_deviceupd(dev);
    EXPECT_STREQ(d->fw_version->string, "2.1.8");
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_os_versions"), "2");
}
