/* tunsites_test.cpp -- tunnel slots with three web and two SSH slots: the
 * numbering, site files from the shipped templates accepted by the real
 * apache2 -t, the placeholders, links, the gateway control script and the
 * web server reload through stand-ins, clean-up and the random texts. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tunfixture.h"

namespace {

// lstat does not follow links, so a link whose target is gone still counts as existing. That
// matters for the enabled directory, where the entries are symbolic links.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class Sites : public TunnelTest {
  protected:
    // Both paths are built when the object is constructed, so bin and inst.path must have their
    // values by then and not only after the base SetUp.
    std::string ctl = bin + "/tavikw_ctl.sh", sysctl = inst.path + "/sysctl";
    void SetUp() override {
        TunnelTest::SetUp();
        std::filesystem::remove(ctl);
        stand_in(ctl);
        stand_in(sysctl);
    }
    /* apache2 -t on a private configuration that includes the enabled sites. */
    RunResult apache_test(bool ssl) {
        // Run directory, PID file and error log all lie inside the test instance, so the check
        // needs nothing from an installed server's configuration.
        std::string run = inst.path + "/run", conf = inst.path + "/apache.conf";
        std::filesystem::create_directories(run);
        std::string text = "ServerRoot " + inst.path + "\nDefaultRuntimeDir " + run + "\nPidFile " +
                           run + "/apache2.pid\nErrorLog " + inst.path +
                           "/error.log\nServerName localhost\n"
                           "Listen 127.0.0.1:18999\n";
        // proxy comes before proxy_http, which builds on it. mod_ssl is loaded only for the SSL
        // round, so an SSL directive in the plain templates would be an unknown command and fail
        // the check.
        for (const char* mod : {"mpm_event", "authz_core", "proxy", "proxy_http", "ssl"}) {
            if (std::string(mod) == "ssl" && !ssl)
                continue;
            text += "LoadModule " + std::string(mod) + "_module /usr/lib/apache2/modules/mod_" +
                    mod + ".so\n";
        }
        if (ssl) {
            std::string crt = inst.path + "/tun.crt", key = inst.path + "/tun.key";
            // The configuration test opens the certificate and key files that a site names, so a
            // throwaway self-signed pair is made for it. The Define lines go in ahead of the
            // include, because the sites can only use variables defined by then.
            RunResult g = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                       "-nodes", "-days", "1", "-subj", "/CN=*.tun.example",
                                       "-keyout", key, "-out", crt});
            EXPECT_EQ(g.status, 0) << g.err;
            text +=
                "Define TAVIKW_TUNNEL_CERT " + crt + "\nDefine TAVIKW_TUNNEL_CERTKEY " + key + "\n";
        }
        // IncludeOptional accepts a pattern that matches no file, where Include would report an
        // error.
        text += "IncludeOptional " + enabled + "/*.conf\n";
        write_file(conf, text);
        // With -t the program only checks the configuration and exits, so nothing ever listens on
        // the port above.
        return run_program({"/usr/sbin/apache2", "-t", "-f", conf});
    }
};

/* W = 3, S = 2: every number a slot turns into. */
TEST_F(Sites, NumberingOfWebAndSshSlots) {
    // The device port rises with the slot: slot 0 has 28321 and slot 4 has 28325. The serial
    // starts again at 1 for the first SSH slot. Site files use that serial, but SSH host names
    // count from 0, so slot 3 has the host sshgw0_ in tavikw_sshgw1.conf.
    struct Row {
        int slot;
        T_tunnel_type type;
        int serial, device_port, webssh;
        const char *host, *proxy_host, *site, *proxy_site;
    } rows[] = {
        {0, TUNNEL_WEB, 1, 28321, QRV_EINIT, "webgw1_", nullptr, "tavikw_webgw1.conf", nullptr},
        {2, TUNNEL_WEB, 3, 28323, QRV_EINIT, "webgw3_", nullptr, "tavikw_webgw3.conf", nullptr},
        {3, TUNNEL_SSH, 1, 28324, 42200, "sshgw0_", "proxy0_", "tavikw_sshgw1.conf",
         "tavikw_proxy1.conf"},
        {4, TUNNEL_SSH, 2, 28325, 42201, "sshgw1_", "proxy1_", "tavikw_sshgw2.conf",
         "tavikw_proxy2.conf"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.slot);
        fill(r.slot, r.type, 7);
        EXPECT_EQ(tunnel_serial(r.slot), r.serial);
        EXPECT_EQ(tunnels[r.slot].device_port, r.device_port);
        // The argument is the index among the SSH slots. Web slots 0 and 2 therefore pass -3 and
        // -1, which must give QRV_EINIT; slot 4 passes 1 and gets 42201.
        EXPECT_EQ(getsshwiftyport(r.slot - 3), r.webssh);
        ASSERT_EQ(webt_cfgupdate(r.slot), 0);
        EXPECT_EQ(std::string(tunnels[r.slot].url),
                  std::string(r.host) + "k3x9a1b2c3d4e5f6.tun.example");
        std::string site = read_file(avail + "/" + r.site);
        EXPECT_NE(site.find("ServerName " + std::string(tunnels[r.slot].url) + "\n"),
                  std::string::npos);
        struct stat st;
        ASSERT_EQ(stat((avail + "/" + r.site).c_str(), &st), 0);
        // The mask leaves only the permission bits: the owner may read and write, nobody else may
        // do anything.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (r.type == TUNNEL_WEB) {
            EXPECT_NE(site.find("http://127.0.0.1:" + std::to_string(r.device_port) + "/"),
                      std::string::npos);
            EXPECT_EQ(tunnels[r.slot].proxy_url, nullptr);
        } else {
            // An SSH site forwards to the web gateway's port, not to the device port as a web site
            // does.
            EXPECT_NE(site.find("http://127.0.0.1:" + std::to_string(r.webssh) + "/"),
                      std::string::npos);
            EXPECT_EQ(std::string(tunnels[r.slot].proxy_url),
                      std::string(r.proxy_host) + "k3x9a1b2c3d4e5f6.tun.example");
            EXPECT_NE(read_file(avail + "/" + r.proxy_site).find("ServerName proxy"),
                      std::string::npos);
        }
    }
}

/* Both template variants of a web and an SSH slot pass the real apache2 -t;
 * the same configuration with a placeholder left in a URL does not. */
TEST_F(Sites, GeneratedSitesPassApacheConfigTest) {
    for (int ssl : {0, 1}) {
        SCOPED_TRACE(ssl);
        set("USE_SSL=" + std::to_string(ssl));
        // The new USE_SSL value counts only after the reload. The slots are then emptied and
        // filled again, so each round writes its sites from the other template variant.
        reload();
        clear_slots();
        fill(0, TUNNEL_WEB, 7);
        fill(3, TUNNEL_SSH, 8);
        ASSERT_EQ(webt_cfgupdate(0), 0);
        ASSERT_EQ(webt_cfgupdate(3), 0);
        // Enabling must follow webt_cfgupdate, since a slot without a site file is refused with
        // QRV_EINVDATA.
        ASSERT_EQ(webt_enable(0), 0);
        ASSERT_EQ(webt_enable(3), 0);
        RunResult r = apache_test(ssl);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Syntax OK"), std::string::npos) << r.err;
        if (ssl) {
            // Shows that the SSL template was really used; otherwise both rounds could pass on the
            // plain one.
            EXPECT_NE(read_file(avail + "/tavikw_webgw1.conf").find("*:443"), std::string::npos);
        }
    }
    // The counter-check that apache_test can fail at all. The sites of the SSL round are still
    // enabled and have just passed, so the unreplaced port in this file is the only new cause for
    // an error.
    write_file(enabled + "/broken.conf", "<VirtualHost *:80>\nServerName x.tun.example\n"
                                         "ProxyPass / http://127.0.0.1:TAVIKW_FWD_PORT/\n"
                                         "</VirtualHost>\n");
    EXPECT_NE(apache_test(true).status, 0);
}

/* Templates of our own for the web slot 0 and the SSH slot 3. */
TEST_F(Sites, Placeholders) {
    // For web slot 0 this turns into webgw, 1, an underscore, the random text and the domain.
    const std::string H = "PREFIXSERIALNO_RNDSTRING.TAVIKW_DOMAIN";
    // In the SSH template the first host gets number 0 and the second number 1, without a log
    // text. In the web template a repeated host keeps the same number and is logged. WEBSSH_PORT
    // becomes empty for a web slot, hence the two spaces in the expected line. The last two rows
    // fix the shortest accepted random text at 14 characters.
    struct Row {
        const char* name;
        int slot;
        std::string tpl;
        const char* otp;
        int rv;
        std::string want; /* the site file, or "" when none is written */
        const char* log;  /* a log text expected, or NULL */
    } rows[] = {
        {"host twice on a line", 3, "a " + H + " b " + H + "\n", "k3x9a1b2c3d4e5f6", 0,
         "a sshgw0_k3x9a1b2c3d4e5f6.tun.example b sshgw1_k3x9a1b2c3d4e5f6.tun.example\n", nullptr},
        {"host on two lines", 0, H + "\n" + H + "\n", "k3x9a1b2c3d4e5f6", 0,
         "webgw1_k3x9a1b2c3d4e5f6.tun.example\nwebgw1_k3x9a1b2c3d4e5f6.tun.example\n",
         "URL replacement string 2 times instead of just once for tunnel 1."},
        {"no host", 0, "x RNDSTRING PREFIX WEBSSH_PORT TAVIKW_FWD_PORT SERIALNO\n",
         "k3x9a1b2c3d4e5f6", 0, "x k3x9a1b2c3d4e5f6 webgw  28321 1\n",
         "does not contain expected URL replacement string"},
        {"ssh ports", 3, "WEBSSH_PORT TAVIKW_FWD_PORT SERIALNO\n", "k3x9a1b2c3d4e5f6", 0,
         "42200 28324 1\n", nullptr},
        {"last line without end", 0, H, "k3x9a1b2c3d4e5f6", 0,
         "webgw1_k3x9a1b2c3d4e5f6.tun.example", nullptr},
        {"otp of 13 refused", 0, H + "\n", "k3x9a1b2c3d4e", QRV_EINVDATA, "", nullptr},
        {"otp of 14 taken", 0, H + "\n", "k3x9a1b2c3d4e5", 0, "webgw1_k3x9a1b2c3d4e5.tun.example\n",
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        clear_slots();
        // Starting from an empty directory proves that a site file found afterwards comes from
        // this row, and that a refused row wrote none.
        std::filesystem::remove_all(avail);
        std::filesystem::create_directories(avail);
        write_file(bin + (r.slot == 0 ? "/tunnel_web_template_nossl.conf"
                                      : "/tunnel_ssh_template_nossl.conf"),
                   r.tpl);
        fill(r.slot, r.slot == 0 ? TUNNEL_WEB : TUNNEL_SSH, 7, r.otp);
        EXPECT_EQ(webt_cfgupdate(r.slot), r.rv);
        std::string site = avail + (r.slot == 0 ? "/tavikw_webgw1.conf" : "/tavikw_sshgw1.conf");
        if (r.want.empty()) {
            EXPECT_FALSE(exists(site));
        } else {
            EXPECT_EQ(read_file(site), r.want);
        }
        if (r.log) {
            EXPECT_EQ(with(r.log).size(), 1u);
        }
    }
}

/* A value that holds its own placeholder is inserted once, not forever. */
TEST_F(Sites, ValueHoldingItsPlaceholder) {
    set("DOMAIN=TAVIKW_DOMAIN.example");
    reload();
    // DOMAIN now contains the placeholder it replaces. A search that started again inside the
    // inserted text would find it without end, so it has to go on behind the insertion.
    write_file(bin + "/tunnel_web_template_nossl.conf", "d TAVIKW_DOMAIN TAVIKW_DOMAIN\n");
    fill(0, TUNNEL_WEB, 7);
    EXPECT_EQ(webt_cfgupdate(0), 0);
    EXPECT_EQ(read_file(avail + "/tavikw_webgw1.conf"),
              "d TAVIKW_DOMAIN.example TAVIKW_DOMAIN.example\n");
}

TEST_F(Sites, RefusalsTouchNoFile) {
    // An earlier site file with known content, which each refusal below has to leave as it is.
    write_file(avail + "/tavikw_webgw1.conf", "old\n");
    fill(0, TUNNEL_WEB, 7);
    set("USE_SSL=2");
    reload();
    EXPECT_EQ(webt_cfgupdate(0), QRV_EINIT);
    set("USE_SSL=0");
    reload();
    tunnels[0].device_port = 0;
    EXPECT_EQ(webt_cfgupdate(0), QRV_EINVDATA);
    EXPECT_EQ(webt_cfgupdate(20), QRV_EINVAL);
    // The port is restored so that the missing template is the only reason left for the next
    // refusal.
    tunnels[0].device_port = 28321;
    std::filesystem::remove(bin + "/tunnel_web_template_nossl.conf");
    EXPECT_EQ(webt_cfgupdate(0), QRV_EINVDATA);
    EXPECT_EQ(with("tunnel_web_template_nossl.conf is missing").size(), 1u);
    EXPECT_EQ(read_file(avail + "/tavikw_webgw1.conf"), "old\n");
    // Exactly one entry means that no half-written or temporary file was left beside the old site.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(avail), {}), 1);
}

/* Links made once, removed once; the gateway gets exactly its arguments. */
TEST_F(Sites, EnableAndDisableAreIdempotent) {
    fill(0, TUNNEL_WEB, 7);
    fill(3, TUNNEL_SSH, 8);
    ASSERT_EQ(webt_cfgupdate(0), 0);
    ASSERT_EQ(webt_cfgupdate(3), 0);
    // The second round finds everything done already and must still return 0.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(webt_enable(0), 0);
        EXPECT_EQ(webt_enable(3), 0);
    }
    EXPECT_EQ(std::filesystem::read_symlink(enabled + "/tavikw_webgw1.conf"),
              avail + "/tavikw_webgw1.conf");
    EXPECT_TRUE(exists(enabled + "/tavikw_sshgw1.conf"));
    EXPECT_TRUE(exists(enabled + "/tavikw_proxy1.conf"));
    // Only the second round logs this: one link for the web slot and two for the SSH slot, site
    // and proxy, make three. The same sum holds for the removals below.
    EXPECT_EQ(with("is linked already").size(), 3u);
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(webt_disable(0), 0);
        EXPECT_EQ(webt_disable(3), 0);
    }
    EXPECT_FALSE(exists(enabled + "/tavikw_webgw1.conf"));
    EXPECT_FALSE(exists(enabled + "/tavikw_proxy1.conf"));
    // Disabling takes away the links only; the site file stays and could be enabled again.
    EXPECT_TRUE(exists(avail + "/tavikw_sshgw1.conf"));
    EXPECT_EQ(with("is not linked").size(), 3u);
    // The gateway script runs in both rounds, even when the links needed no change, and only for
    // the SSH slot. It gets the serial 1 and the device port of slot 3.
    EXPECT_EQ(read_file(ctl + ".args"), "--groot|--start-webssh|1|28324|gwpass000000|\n"
                                        "--groot|--start-webssh|1|28324|gwpass000000|\n"
                                        "--groot|--stop-webssh|1|\n--groot|--stop-webssh|1|\n");
    EXPECT_TRUE(with("gwpass000000").empty()); /* the password is never logged */
    EXPECT_EQ(webt_enable(1), QRV_EINVDATA);   /* no site file */
}

TEST_F(Sites, OutsideProgramsAndTheirFailures) {
    fill(0, TUNNEL_WEB, 7);
    fill(3, TUNNEL_SSH, 8);
    ASSERT_EQ(webt_cfgupdate(0), 0);
    ASSERT_EQ(webt_cfgupdate(3), 0);
    ASSERT_EQ(webt_start(0), 0);
    EXPECT_NE(tunnels[0].setup_time, 0);
    // Both times are set together by a successful start, so they must be equal and not just close.
    EXPECT_EQ(tunnels[0].last_keepalive, tunnels[0].setup_time);
    EXPECT_EQ(read_file(sysctl + ".args"), "reload|apache2.service|\n");

    write_file(sysctl + ".rc", "5\n");
    EXPECT_EQ(apache_reload(), QRV_ETEXEC);
    EXPECT_EQ(with("the return code was 5.").size(), 1u);
    write_file(ctl + ".rc", "3\n");
    EXPECT_EQ(webt_enable(3), QRV_EFAIL);
    EXPECT_TRUE(exists(enabled + "/tavikw_sshgw1.conf")); /* pass 1 stays */
    EXPECT_FALSE(exists(enabled + "/tavikw_proxy1.conf"));
    EXPECT_EQ(with("Unable to run web GW for SSH tunnel 1, err 3.").size(), 1u);
    EXPECT_EQ(webt_disable(3), QRV_EFAIL);
    EXPECT_EQ(with("Unable to stop web GW for SSH tunnel 1, error 3.").size(), 1u);
    EXPECT_EQ(webt_start(3), QRV_EFAIL);
    EXPECT_EQ(tunnels[3].setup_time, 0);
}

TEST_F(Sites, CleanupKeepsARunningSlotUnlessForced) {
    fill(2, TUNNEL_WEB, 7);
    tunnels[2].status = TUN_READY;
    // Allocated through the library because the forced clean-up frees it.
    tunnels[2].public_key = quvlib_strdup("ssh-rsa AAAA x\n", nullptr);
    // Without force a slot in TUN_READY is refused, and its device and texts must be untouched
    // afterwards.
    EXPECT_EQ(tunn_cleanup(2, 0), QRV_EDISCARD);
    EXPECT_EQ(tunnels[2].device_id, 7);
    EXPECT_STREQ(tunnels[2].otp_ag, "agentotp00000000");
    EXPECT_EQ(tunn_cleanup(2, 1), 0); /* frees all texts: the leak check sees it */
    EXPECT_EQ(tunnels[2].device_id, 0);
    EXPECT_EQ(tunnels[2].otp, nullptr);
    EXPECT_EQ(tunnels[2].status, TUN_NOTUSED);
    EXPECT_EQ(tunnels[2].device_port, 0);
    EXPECT_EQ(tunn_cleanup(20, 1), QRV_EINVAL);
    // The text may have been logged before, so the test compares the count before and after.
    // Cleaning an empty slot is no error, it only adds one log entry.
    size_t zero_before = with("tunnel device_id already zero when cleaning up.").size();
    EXPECT_EQ(tunn_cleanup(2, 0), 0);
    EXPECT_EQ(with("tunnel device_id already zero when cleaning up.").size(), zero_before + 1);
}

TEST_F(Sites, RandomTexts) {
    char* a = get_newotp(7, 16, otpchars);
    char* b = get_newotp(7, 16, otpchars);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(strlen(a), 16u);
    // strspn counts the leading characters found in the alphabet; 16 of 16 means that no other
    // character occurs.
    EXPECT_EQ(strspn(a, otpchars), 16u);
    // Same device, length and alphabet, so a text derived from the arguments alone would fail
    // here.
    EXPECT_STRNE(a, b);
    quvlib_free(a, nullptr);
    quvlib_free(b, nullptr);
    // Zero length, device 0 and an empty alphabet are each refused with nullptr.
    EXPECT_EQ(get_newotp(7, 0, otpchars), nullptr);
    EXPECT_EQ(get_newotp(0, 16, otpchars), nullptr);
    EXPECT_EQ(get_newotp(7, 16, ""), nullptr);
    EXPECT_EQ(with("Invalid get_newotp call, alphabet is empty,").size(), 1u);
}

} // namespace
