/* tunnel_e2e_test.cpp -- the real tavikwd with the private database, a
 * private Apache (own ServerRoot, User nobody, a free loopback port, the
 * daemon's site links) reloaded by a stand-in of the service manager, and
 * Debian's sshd on loopback reading the daemon's authorized_keys, driven by
 * the agent simulator: a web tunnel asked for as the user interface asks,
 * set up, used and shut down; an old agent upgraded; a profile value the
 * agent runs with corrected. */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentsim.h"
#include "ids.h"
#include "loopback.h"
#include "loopback_server.h"
#include "rundaemon.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using agentsim::Agent;
using agentsim::Answer;

pid_t spawn(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> av;
        for (const std::string& a : args)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

/* A loopback port below the ephemeral range, free now: the device port is
 * only bound once the tunnel runs, and no other test's free_port() can
 * hand it out meanwhile. */
int quiet_port() {
    for (;;) {
        static bool seeded = (srandom((unsigned)getpid()), true);
        (void)seeded;
        int port = 10000 + (int)(random() % 18000);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
        close(fd);
        if (ok)
            return port;
    }
}

bool wait_until(const std::function<bool()>& ok, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ok()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

class TunnelEnd : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    TempDir inst;
    std::string bin = inst.path + "/bin", home = inst.path + "/home",
                apconf = inst.path + "/apache2.conf", sysctl = inst.path + "/sysctl";
    /* The web server's site directories of this run alone: two runs on one
     * machine must not remove each other's sites. */
    std::string available = inst.path + "/sites-available", enabled = inst.path + "/sites-enabled";
    std::string SITE = available + "/tavikw_webgw1.conf", LINK = enabled + "/tavikw_webgw1.conf";
    int apache_port = free_port(), ssh_port = free_port(), dev_port = quiet_port();
    pid_t sshd = -1;
    bool apache = false;

    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
        testdb_exec(db, "DELETE FROM log_events");
        fs::create_directories(available);
        fs::create_directories(enabled);
        /* The installation's files; the web template on the private port. */
        fs::create_directories(bin + "/tunnkeys");
        fs::create_directories(home + "/.ssh");
        chmod(home.c_str(), 0755);
        chmod((home + "/.ssh").c_str(), 0700);
        for (const auto& e : fs::directory_iterator(TAVIK_SOURCE_DIR "/install/bin"))
            fs::copy_file(e.path(), bin + "/" + e.path().filename().string());
        std::string web = read_file(bin + "/tunnel_web_template_nossl.conf");
        size_t at = web.find("*:80>");
        ASSERT_NE(at, std::string::npos);
        web.replace(at, 5, "*:" + std::to_string(apache_port) + ">");
        write_file(bin + "/tunnel_web_template_nossl.conf", web);

        const std::string ap = inst.path + "/apache";
        fs::create_directories(ap);
        const std::string mods = "/usr/lib/apache2/modules/";
        write_file(apconf, "ServerRoot " + ap + "\nDefaultRuntimeDir " + ap + "\nPidFile " + ap +
                               "/apache2.pid\nMutex file:" + ap +
                               " default\nListen 127.0.0.1:" + std::to_string(apache_port) +
                               "\nUser nobody\nGroup nogroup\nServerName localhost\nErrorLog " +
                               ap + "/error.log\nLoadModule mpm_event_module " + mods +
                               "mod_mpm_event.so\nLoadModule authz_core_module " + mods +
                               "mod_authz_core.so\nLoadModule proxy_module " + mods +
                               "mod_proxy.so\nLoadModule proxy_http_module " + mods +
                               "mod_proxy_http.so\nIncludeOptional " + enabled +
                               "/tavikw_webgw*.conf\n");
        ASSERT_EQ(run_program({"/usr/sbin/apache2", "-f", apconf, "-t"}).status, 0);
        RunResult a = run_program({"/usr/sbin/apache2", "-f", apconf, "-k", "start"});
        ASSERT_EQ(a.status, 0) << a.err;
        apache = true;
        ASSERT_TRUE(wait_until([&] { return port_accepts(apache_port); }, 10));
        /* The service manager: "reload apache2.service" is a graceful restart. */
        write_file(sysctl, "#!/bin/sh\n[ \"$1\" = reload ] || exit 2\nexec /usr/sbin/apache2 -f " +
                               apconf + " -k graceful\n");
        chmod(sysctl.c_str(), 0755);

        const std::string hostkey = inst.path + "/hostkey", sconf = inst.path + "/sshd_config";
        ASSERT_EQ(
            run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey})
                .status,
            0);
        mkdir("/run/sshd", 0755);
        write_file(sconf, "Port " + std::to_string(ssh_port) +
                              "\nListenAddress 127.0.0.1\nHostKey " + hostkey + "\nPidFile " +
                              inst.path + "/sshd.pid\nAuthorizedKeysFile " + home +
                              "/.ssh/authorized_keys\nStrictModes no\nPubkeyAuthentication yes\n"
                              "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                              "PermitRootLogin prohibit-password\nUsePAM no\n"
                              "AllowTcpForwarding yes\nGatewayPorts no\n");
        sshd = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", sconf});
        ASSERT_TRUE(wait_until([&] { return port_accepts(ssh_port); }, 10));
    }
    void TearDown() override {
        if (sshd > 0) {
            kill(sshd, SIGTERM);
            waitpid(sshd, nullptr, 0);
        }
        if (apache)
            run_program({"/usr/sbin/apache2", "-f", apconf, "-k", "stop"});
        if (db)
            mysql_close(db);
    }
    std::string q(const std::string& sql) {
        return testdb_value(db, sql);
    }
    std::string wait_for(const std::string& sql, const std::string& want, int seconds = 20) {
        std::string v;
        wait_until([&] { return (v = q(sql)) == want; }, seconds);
        return v;
    }
    /* A request as the user interface makes it: the slot's row, then the event. */
    void ui_request(int op, int dev) {
        testdb_exec(db, "UPDATE tunnels SET id_device = " + std::to_string(dev) +
                            ", requested_op = " + std::to_string(op) + " WHERE id = 1");
        testdb_exec(db, "INSERT INTO log_events (source, evtype, value) VALUES (2, 112, 1)");
    }
    /* Pushes once a second until an answer holds text; that answer. */
    static Answer push_until(Agent& a, const std::string& text, int seconds = 60) {
        Answer r;
        wait_until(
            [&] {
                r = a.push();
                return r.ok() && r.content.find(text) != std::string::npos;
            },
            seconds);
        return r;
    }
};

TEST_F(TunnelEnd, WebTunnelUpgradeAndProfile) {
    /* The package the upgrade fetches. */
    fs::create_directories(bin + "/agents/agent_advantech");
    write_file(bin + "/agents/agent_advantech/atavikw_upgrade.tgz", "agent package");
    RunDaemon d({{"BINDIR", bin},
                 {"APACHE_SITES_AVAILABLE", available},
                 {"APACHE_SITES_ENABLED", enabled},
                 {"TAVIKW_HOME", home},
                 {"SYSCTLPATH", sysctl},
                 {"SERV_TUNSSH_PORT", std::to_string(ssh_port)},
                 {"PORT_OFFSET", std::to_string(dev_port - 8321)}});
    write_file(
        d.conf.path + "/tavikw_debug.cfg",
        read_file(d.conf.path + "/tavikw_debug.cfg") +
            "DBG_AREA_TUNN=QDL_DEBUG\nDBG_AREA_DEVDATA=QDL_DEBUG\nDBG_AREA_USERACT=QDL_DEBUG\n");
    d.start();
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    /* The device's web interface. */
    LoopbackServer web("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                       "device web\n",
                       true);
    agentsim::Config cfg;
    cfg.port = d.port;
    cfg.server_id = "tavikw-local-0001";
    cfg.key_dir = bin + "/tunnkeys";
    cfg.web_port = web.port;
    Agent a(cfg, "ztveka", "tunnel-dev");
    ASSERT_TRUE(a.register_device());
    int valid = 0;
    const int dev = didstr_tonum(a.devid.c_str(), &valid);
    ASSERT_TRUE(a.push().ok());
    ASSERT_EQ(q("SELECT COUNT(*) FROM tunnels"), "20");

    /* Set up: the answer carries the tunnel, the agent forwards and reports
     * it started, the slot is ready. */
    ui_request(1, dev);
    Answer r = push_until(a, "TUNNEL 1 ");
    ASSERT_NE(r.content.find("TUNNEL 1 "), std::string::npos) << r.content << d.log();
    std::string line = r.content.substr(r.content.find("TUNNEL 1 "));
    line = line.substr(0, line.find('\n'));
    std::istringstream words(line);
    std::string w, type, sshport, devport, otp_ag, keyfile;
    words >> w >> type >> sshport >> devport >> otp_ag >> keyfile;
    EXPECT_EQ(sshport, std::to_string(ssh_port));
    EXPECT_EQ(devport, std::to_string(dev_port));
    EXPECT_EQ(keyfile, "tunnkeys/webtunn_1");
    EXPECT_EQ(otp_ag.size(), 16u);
    ASSERT_EQ(a.tunstat, agentsim::TUN_STARTED) << d.log();
    ASSERT_TRUE(a.push().ok()); /* reports 2 */
    EXPECT_EQ(wait_for("SELECT status FROM tunnels WHERE id = 1", "2"), "2") << d.log();
    EXPECT_EQ(q("SELECT GROUP_CONCAT(msg ORDER BY id SEPARATOR '|') FROM log_events WHERE evtype "
                "= 12 AND value = 1"),
              "Tunnel is prepared.|Device connected.");

    /* The site by its host name through Apache reaches the device. */
    const std::string url = q("SELECT url FROM tunnels WHERE id = 1");
    ASSERT_EQ(url.compare(0, 7, "webgw1_"), 0) << url;
    const std::string otp = url.substr(7, 16);
    RunResult got;
    wait_until(
        [&] {
            got = run_program({"/usr/bin/curl", "-s", "-m", "5", "-H", "Host: " + url,
                               "http://127.0.0.1:" + std::to_string(apache_port) + "/"});
            return got.out == "device web\n";
        },
        15);
    EXPECT_EQ(got.out, "device web\n") << got.err;

    /* Shutdown: the stop goes out, the agent ends its side and reports it. */
    ui_request(2, dev);
    r = push_until(a, "TUNNELSTOP ");
    ASSERT_NE(r.content.find("TUNNELSTOP "), std::string::npos) << r.content << d.log();
    EXPECT_EQ(a.tunstat, agentsim::TUN_STOPPED);
    EXPECT_EQ(a.tunnel.pid, -1);
    ASSERT_TRUE(a.push().ok()); /* reports 4 */
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM log_events WHERE evtype = 12 AND msg = 'Tunnel stop "
                       "finished.'",
                       "1"),
              "1")
        << d.log();
    /* The row is saved after the event. */
    EXPECT_EQ(wait_for("SELECT CONCAT(status, ',', IFNULL(id_device, 'NULL')) FROM tunnels WHERE "
                       "id = 1",
                       "0,NULL"),
              "0,NULL");
    EXPECT_FALSE(fs::exists(fs::symlink_status(LINK)));
    EXPECT_EQ(read_file(home + "/.ssh/authorized_keys").find(devport), std::string::npos);
    r = a.push(); /* reports no tunnel: nothing more */
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.content.find("TUNNEL"), std::string::npos) << r.content;

    /* An old agent gets the upgrade at every push until it runs ours. */
    a.appversion = "1.4.2";
    a.upgrade_to = "";
    for (int i = 0; i < 2; i++) {
        r = a.push();
        EXPECT_NE(r.content.find("UPGRADE atavikw_upgrade.tgz"), std::string::npos) << r.content;
    }
    a.upgrade_to = "2.0.1";
    r = a.push();
    EXPECT_NE(r.content.find("UPGRADE "), std::string::npos) << r.content;
    EXPECT_EQ(a.appversion, "2.0.1");
    r = a.push();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.content.find("UPGRADE"), std::string::npos) << r.content;

    /* A ping interval other than the profile's: the profile once. */
    a.settings["g_time_ping"] = "99";
    r = a.push();
    EXPECT_NE(r.content.find("g_time_ping=10\n"), std::string::npos) << r.content;
    EXPECT_EQ(a.settings["g_time_ping"], "10");
    r = a.push();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.content.find("g_time_ping="), std::string::npos) << r.content;

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
    /* The one-time passwords never reach the log. */
    const std::string log = d.log();
    EXPECT_NE(log.find("Device connected to the webtunnel"), std::string::npos);
    EXPECT_EQ(log.find(otp_ag), std::string::npos);
    EXPECT_EQ(log.find(otp), std::string::npos);
}

} // namespace
