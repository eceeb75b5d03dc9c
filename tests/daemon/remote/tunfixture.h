/* tunfixture.h -- a private tunnel installation per test: BINDIR with the
 * shipped templates, Apache site directories, a home with .ssh, settings
 * read from legacy variables, and the slot table cleared before and after. */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../../lib/logfile.h"
#include "tunnels.h"

/* A stand-in that appends its arguments as one "a|b|c|" line to <path>.args
 * and exits with the number in <path>.rc (0 without it). */
inline void stand_in(const std::string& path) {
    write_file(path,
               "#!/bin/sh\n{ for a in \"$@\"; do printf '%s|' \"$a\"; done; echo; } >>\"$0.args\"\n"
               "exit $(cat \"$0.rc\" 2>/dev/null || echo 0)\n");
    chmod(path.c_str(), 0755);
}

inline void clear_slots() {
    for (int s = 0; s < TUNNEL_SLOTS_USED; s++) {
        tunnels[s].status = TUN_WAITSTOP;
        tunn_cleanup(s, 1);
    }
}

class TunnelTest : public LogFileTest {
  protected:
    TempDir inst;
    std::string bin = inst.path + "/bin", avail = inst.path + "/avail",
                enabled = inst.path + "/enabled", home = inst.path + "/home";

    static void set(const std::string& line) {
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, line.c_str()), 0) << line;
    }
    /* Settings read again; the Apache directories pointed at the test's. */
    void reload() {
        tunconf.loaded.store(0);
        tunnel_conf();
        strcpy(tunconf.sites_available, avail.c_str());
        strcpy(tunconf.sites_enabled, enabled.c_str());
    }
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_TUNN] = QDL_DEBUG;
        g_config_legacy_read = 1;
        namespace fs = std::filesystem;
        for (const std::string& d : {bin, bin + "/tunnkeys", avail, enabled, home + "/.ssh"})
            fs::create_directories(d);
        chmod(home.c_str(), 0755);
        chmod((home + "/.ssh").c_str(), 0700);
        for (const auto& e : fs::directory_iterator(std::string(TAVIK_SOURCE_DIR) + "/install/bin"))
            fs::copy_file(e.path(), bin + "/" + e.path().filename().string());
        set("TUN_WEB_SLOTS=3");
        set("TUN_SSH_SLOTS=2");
        set("DOMAIN=tun.example");
        set("TAVIKW_DBN=tavikw");
        set("BINDIR=" + bin);
        set("TAVIKW_HOME=" + home);
        set("USE_SSL=0");
        set("WEBSSH_PORT=42200");
        set("PORT_OFFSET=20000");
        set("SYSCTLPATH=" + inst.path + "/sysctl");
        reload();
        clear_slots();
    }
    void TearDown() override {
        clear_slots();
        tunconf.loaded.store(0);
        LogFileTest::TearDown();
    }
    /* Slot s serving device dev, as the manager fills it. */
    static void fill(int s, T_tunnel_type type, T_devid dev, const char* otp = "k3x9a1b2c3d4e5f6") {
        T_tunnelinfo* t = &tunnels[s];
        tunnel_type(s).store(type);
        tunnel_device(s).store(dev);
        t->status = TUN_PREP;
        t->device_port = get_freeport(s);
        t->otp = quvlib_strdup(otp, nullptr);
        t->otp_ag = quvlib_strdup("agentotp00000000", nullptr);
        t->otp_pwd = quvlib_strdup("gwpass000000", nullptr);
    }
};
