/* tundestroy_test.cpp -- a stopped tunnel whose device never confirms the
 * stop, against the real listeners driven by the agent simulator: after the
 * destroy pass on the manager's clock the device's next push finds no
 * tunnel export left, so its sync status stays good and nothing is logged
 * as an error. */
#include <gtest/gtest.h>

#include <filesystem>

#include "agentsim.h"
#include "agentsuite.h"
#include "datafile.h"
#include "testdb.h"
#include "testutil.h"
#include "tunmgr.h"
#include "tunnels.h"

/* Defined by the daemon's entry point. */
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

time_t T0;
time_t fixed_clock() {
    return T0;
}

TEST(TunnelDestroy, NoExportLeftForThePush) {
    agent_suite_up("tundestroy_test");
    datafile_names_init();
    /* The suite's log, at the test configuration's levels. */
    const std::string log = TAVIK_FIXTURE_STATE "/log/tavikw.log";
    /* Site links of this test's own. */
    TempDir tmp;
    tunnel_conf();
    for (const char* d : {"/avail", "/enabled"})
        std::filesystem::create_directories(tmp.path + d);
    strcpy(tunconf.sites_available, (tmp.path + "/avail").c_str());
    strcpy(tunconf.sites_enabled, (tmp.path + "/enabled").c_str());

    agentsim::Config cfg;
    cfg.port = listen_port;
    cfg.server_id = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SERVID);
    agentsim::Agent a(cfg, "ztveka", "tun-destroy");
    ASSERT_TRUE(a.register_device());
    int valid = 0;
    const T_devid d = (T_devid)didstr_tonum(a.devid.c_str(), &valid);
    ASSERT_TRUE(a.push().ok());

    /* The device's tunnel is up in slot 1. */
    lock_deviceupd(d, LCK_NOLOCKER, 0);
    pthread_mutex_lock(&tunnels_lock);
    tunnel_type(1).store(TUNNEL_WEB);
    tunnel_device(1).store(d);
    tunnel_status(1).store(TUN_READY);
    tunnel_port(1).store(get_freeport(1));
    tunnels[1].otp = quvlib_strdup("k3x9a1b2c3d4e5f6", nullptr);
    tunnels[1].otp_ag = quvlib_strdup("agentotp00000000", nullptr);
    pthread_mutex_unlock(&tunnels_lock);
    deviceflag_add(d, WEBTUNNEL);
    unlock_deviceupd(d);

    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    T0 = time(nullptr);
    time_t (*wall)() = tunnel_clock;
    tunnel_clock = fixed_clock;
    tunnel_command(db, 1 * 256 + TUNCMD_WEB_UREQ_SHUT, d);
    ASSERT_EQ(tunnel_status(1).load(), TUN_WAITSTOP);
    ASSERT_TRUE(a_upflags[d].ff_exporter & (1u << (KEY_TUNNEL - 1)));

    /* 601 s without a push. */
    tunnel_destroy_pass(db, T0 + 601);
    ASSERT_EQ(tunnel_status(1).load(), TUN_NOTUSED);
    quvlib_debug_flush();
    const size_t before = read_file(log).size();

    for (int push = 0; push < 3; push++) {
        agentsim::Answer r = a.push();
        ASSERT_TRUE(r.ok());
        for (const std::string& c : a.commands)
            EXPECT_EQ(c.find("TUNNEL"), std::string::npos) << c;
    }
    lock_deviceupd(d, LCK_NOLOCKER, 0);
    EXPECT_EQ(d_devices[d].sync_status, SS_SYNC);
    EXPECT_EQ(get_failcounter(KEY_TUNNEL, d), 0);
    unlock_deviceupd(d);
    quvlib_debug_flush();
    const std::string after = read_file(log).substr(before);
    EXPECT_EQ(after.find("ERR "), std::string::npos) << after;

    tunnel_clock = wall;
    mysql_close(db);
    agent_suite_down();
}

} // namespace
