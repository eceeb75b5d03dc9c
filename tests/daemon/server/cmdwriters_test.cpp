/* cmdwriters_test.cpp -- every command writer's exact text and refusals on
 * the registry fixture, with the effects some of them have: the reboot
 * mark, the emptied custom-script queue, and a log without the agent's
 * one-time password. */
#include <ctime>
#include <functional>

#include "exportfix.h"

// Calls the command writers directly, without a daemon, and compares the result code and command
// text of each with an exact string. A helper builds the argument list a writer expects and folds
// both results into one string, so that a table row can describe a whole case. Each row starts
// from a fresh fixture, applies its own small change and then calls the writer. Log lines and
// device fields are checked afterwards, since some writers also change the device or explain a
// refusal there.
class Writers : public ExportTest {
  protected:
    /* The writer's result and text ("-" for none) as "rc:text". */
    static std::string run(T_convhandler w, T_devid d, T_upd_source src = US_USER,
                           int desired_fw = 0) {
        // Every writer gets a list with this single firmware item, whether it looks at it or not;
        // the firmware cases choose their target version through it.
        T_linked_data item = {};
        item.key = KEY_FWVER;
        item.value.type = TVT_NUM;
        item.value.num = desired_fw;
        T_linked_data* items = &item;
        int count = 1;
        // A heap copy, because the writer takes over the buffer and replaces it. The marker text
        // also shows whether the writer touched it at all.
        char* text = quvlib_strdup("old text", nullptr); /* freed by the writer */
        int rc = w(d, 0, &text, nullptr, nullptr, 0, nullptr, nullptr, &items, &count, 0, src);
        std::string out = std::to_string(rc) + ":" + (text ? text : "-");
        // A refusal may leave the old text in place, which counts as no text. After a success the
        // marker is kept in the result, so a writer that returns 0 without writing anything fails
        // its case.
        if (rc != 0 && text && strcmp(text, "old text") == 0)
            out = std::to_string(rc) + ":-";
        quvlib_free(text, nullptr);
        return out;
    }
};

TEST_F(Writers, Table) {
    const struct {
        const char* what;
        // Run after the fixture is fresh and just before the writer, so a change made for one row
        // does not carry over to the next.
        std::function<void()> setup;
        T_convhandler writer;
        T_devid dev;
        T_upd_source src;
        int fw;
        std::string out; /* "rc:text" */
        const char* log; /* a line holding this, or nullptr */
    } cases[] = {
        {"reboot, uptime 0", [] { d_devices[LIN].last_uptime = 0; }, phel_reboot, LIN, US_USER, 0,
         "-25:-", "reported uptime since last reboot is too short (0)."},
        {"reboot, uptime 60", [] { d_devices[LIN].last_uptime = 60; }, phel_reboot, LIN, US_USER,
         0, "-25:-", "too short (60). [1:"},
        {"reboot, uptime 61", [] { d_devices[LIN].last_uptime = 61; }, phel_reboot, LIN, US_USER,
         0, "0:REBOOT", nullptr},
        {"reboot, unused slot", [] { device_flags(LIN).store(0); }, phel_reboot, LIN, US_USER, 0,
         "-1:-", nullptr},
        {"agent as the daemon's", [] { d_devices[LIN].agver_idx = AV_EQUAL; }, phel_agupg, LIN,
         US_USER, 0, "-15:-", nullptr},
        {"agent older", [] { d_devices[LIN].agver_idx = AV_OLDER; }, phel_agupg, LIN, US_USER, 0,
         "0:UPGRADE atavikw_upgrade.tgz", "Exporting agent upgrade. [1:"},
        {"agent newer: not sent back", [] { d_devices[LIN].agver_idx = AV_NEWER; }, phel_agupg,
         LIN, US_USER, 0, "-15:-", nullptr},
        {"agent profile values", [] {}, phel_apset, LIN, US_USER, 0,
         "0:g_time_ping=60\ng_time_reg=300\ng_time_fall=120\ng_num_smallcycles=5\n"
         "g_num_conntol=3\n",
         nullptr},
        {"agent profile values from the device", [] {}, phel_apset, LIN, US_DEVICE, 0, "-11:-",
         nullptr},
        {"tunnel waiting to stop",
         [] { tunnel(3, LIN, TUNNEL_WEB, TUN_WAITSTOP, AGENT_OTP); }, phel_tunnel, LIN, US_USER,
         0, "0:TUNNELSTOP 1 22 28324 " AGENT_OTP " tunnkeys/webtunn_4",
         "Command for device webtunnel: 'TUNNELSTOP 1 22 28324'. [1:"},
        {"tunnel not available: start",
         [] { tunnel(12, ZT, TUNNEL_SSH, TUN_NOTAVAIL, AGENT_OTP); }, phel_tunnel, ZT, US_USER,
         0, "0:TUNNEL 2 22 28333 " AGENT_OTP " tunnkeys/sshtunn_13", nullptr},
        {"tunnel, OpenWRT", [] { tunnel(0, OWRT, TUNNEL_WEB, TUN_PREP, AGENT_OTP); },
         phel_tunnel, OWRT, US_USER, 0, "0:TUNNEL 1 22 28321 " AGENT_OTP " tunnkeys/webtunn_1.dropb",
         nullptr},
        {"tunnel, RutOS", [] { tunnel(1, RUT, TUNNEL_SSH, TUN_READY, AGENT_OTP); }, phel_tunnel,
         RUT, US_USER, 0, "0:TUNNEL 2 22 28322 " AGENT_OTP " tunnkeys/sshtunn_2.dropb", nullptr},
        {"tunnel, SNMP", [] { tunnel(2, SNMP, TUNNEL_WEB, TUN_PREP, AGENT_OTP); }, phel_tunnel,
         SNMP, US_USER, 0, "-12:-", "Device type (32) is invalid for tunnel 2. [6:"},
        {"tunnel without the agent's password",
         [] { tunnel(2, LIN, TUNNEL_WEB, TUN_PREP, nullptr); }, phel_tunnel, LIN, US_USER, 0,
         "-12:-", "Agent OTP missing, not issuing command to device. [1:"},
        {"tunnel without a slot", [] {}, phel_tunnel, LIN, US_USER, 0, "-12:-",
         "No tunnel configuration for device was found. [1:"},
        {"firmware already current", [] {}, phel_fwupgver, ICR, US_USER, ICR_CUR, "-3:-", nullptr},
        {"firmware not approved", [] {}, phel_fwupgver, ICR, US_USER, ICR_UNAPPROVED, "-20:-",
         nullptr},
        {"firmware file missing", [] {}, phel_fwupgver, ICR, US_AUTO, ICR_NOFILE, "-25:-",
         nullptr},
        {"firmware unknown", [] {}, phel_fwupgver, ICR, US_USER, 999, "-15:-", nullptr},
        {"firmware from the device", [] {}, phel_fwupgver, ICR, US_DEVICE, ICR_NEW, "-11:-",
         nullptr},
        {"firmware, family without a store", [] {}, phel_fwupgver, LIN, US_USER, ICR_NEW, "-5:-",
         nullptr},
        {"firmware, ICR OS", [] {}, phel_fwupgver, ICR, US_USER, ICR_NEW, "0:UPDATE 6.3.6",
         nullptr},
        {"firmware, RutOS", [] {}, phel_fwupgver, RUT, US_USER, RUT_NEW,
         "0:UPDATE 00.07.07/RUT955_00.07.07.bin", nullptr},
        {"configuration archive", [] {}, phel_cfgupd, 0, US_USER, 0, "0:UPDATE cfgbackup.tgz",
         nullptr},
        {"resend configuration", [] {}, phel_cfgresend, 0, US_USER, 0, "0:SENDCFG", nullptr},
        {"resend defaults", [] {}, phel_defcfgresend, 0, US_USER, 0, "0:SENDCFGDEF", nullptr},
    };
    // The order in the loop matters: fresh fixture, then the log levels, then the row's own
    // change. The levels have to be raised before the writer runs, or the expected log lines might
    // not be written.
    for (const auto& c : cases) {
        fresh();
        debuglevels[QDAL_TUNN] = QDL_DEBUG;
        debuglevels[QDAL_USERACT] = QDL_DEBUG;
        c.setup();
        EXPECT_EQ(run(c.writer, c.dev, c.src, c.fw), c.out) << c.what;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.what;
        }
        // The result starts with '0' only on success, as refusals start with a minus sign. So an
        // uptime of 60 must leave the mark at 0, and 61, the first value accepted, must set it to
        // 1.
        if (c.writer == phel_reboot) {
            EXPECT_EQ(d_devices[LIN].reboot, c.out[0] == '0' ? 1 : 0) << c.what;
        }
        /* The agent's password reaches the answer only. */
        EXPECT_TRUE(with(AGENT_OTP).empty()) << c.what;
    }
}

// The tunnel itself is complete with slot and password, so the missing server port is the only
// reason left for the -12. Unlike the refusals for this device in the table, it must log no line
// with the device's "[1:" tag.
TEST_F(Writers, TunnelWithoutServerPortIsSilent) {
    debuglevels[QDAL_TUNN] = QDL_DEBUG;
    tunnel(3, LIN, TUNNEL_WEB, TUN_PREP, AGENT_OTP);
    ssh_port(false);
    EXPECT_EQ(run(phel_tunnel, LIN), "-12:-");
    EXPECT_TRUE(with("[1:").empty());
}

// The clock is read on both sides of the call, so a second that ticks over in between does no
// harm: with 100 before and 101 after, both 101 and 102 are accepted.
TEST_F(Writers, TimesetOneSecondAhead) {
    time_t before = time(nullptr);
    std::string out = run(phel_timeupd, LIN);
    time_t after = time(nullptr);
    long long t = 0;
    ASSERT_EQ(sscanf(out.c_str(), "0:TIMESET %lld", &t), 1) << out;
    EXPECT_GE(t, before + 1);
    EXPECT_LE(t, after + 1);
    // sscanf ignores whatever follows the number; rebuilding the whole string catches trailing
    // text.
    EXPECT_EQ(out, "0:TIMESET " + std::to_string(t));
}

TEST_F(Writers, CustomScriptQueues) {
    debuglevels[QDAL_USERACT] = QDL_DEBUG;
    const struct {
        const char* what;
        std::vector<std::pair<int, T_custscript_operation>> queue;
        std::string out;
        bool warned;
    } cases[] = {
        {"upload and removal", {{12, CS_UPLOAD}, {7, CS_REMOVE}},
         "0:CUSTSCRIPT_ADD 12.3\nCUSTSCRIPT_DEL 7.", false},
        {"unknown script first", {{99, CS_UPLOAD}, {12, CS_UPLOAD}}, "0:CUSTSCRIPT_ADD 12.3",
         false},
        {"unknown scripts only", {{98, CS_UPLOAD}, {99, CS_REMOVE}}, "0:-", true},
    };
    // An unknown script is skipped and the rest still goes out. If nothing is left, the writer
    // succeeds without a text and logs a warning.
    for (const auto& c : cases) {
        fresh();
        debuglevels[QDAL_USERACT] = QDL_DEBUG;
        for (const auto& [id, op] : c.queue)
            queue(LIN, id, op);
        EXPECT_EQ(run(phel_custupd, LIN), c.out) << c.what;
        // The queue is emptied whatever came of it, so unknown scripts are not tried again at the
        // next export. Both the count and the first entry's id must be cleared.
        EXPECT_EQ(d_devices[LIN].custscript_updates_elems, 0) << c.what;
        EXPECT_EQ(d_devices[LIN].custscript_updates[0].script_id, 0) << c.what;
        EXPECT_EQ(logged("Empty custom script export detected while called to export. [1:"),
                  c.warned)
            << c.what;
        // The ids above 90 are the unknown ones here. Looking at the first entry is enough, as
        // each row with an unknown script starts with one.
        if (c.queue[0].first > 90) {
            EXPECT_TRUE(logged("Invalid script id in agent profile. [1:")) << c.what;
        }
        // Ends the round by hand. The framework calls it once more after the test body, so it has
        // to bear being run repeatedly.
        TearDown();
    }
}
