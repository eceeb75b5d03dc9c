/* tunmgr_test.cpp -- the tunnel manager on a registry fixture and the private
 * MariaDB, with stand-ins for the gateway control script, the server-side
 * stop script and the service manager, and the real ssh-keygen: the state
 * machine as one table (state, export bit, fail counter, WEBTUNNEL, event,
 * saved row), a failing key generation, the rows read and written, and the
 * restore at start-up through the manager's real queue. */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "queue.h"
#include "tavikw.h"
#include "testdb.h"
#include "tunfixture.h"
#include "tunmgr.h"

namespace {

constexpr T_devid DEV = 40, OTHER = 41, GONE = 42, FOURTH = 43;
constexpr uint32_t TUNNEL_BIT = 1u << (KEY_TUNNEL - 1);
time_t T0;
time_t fixed_clock() {
    return T0;
}

class Manager : public TunnelTest {
  protected:
    MYSQL* db = nullptr;
    T_thread_info tun{};
    std::string ctl = bin + "/tavikw_ctl.sh", stopper = bin + "/stop_tunnel_serverside.sh",
                sysctl = inst.path + "/sysctl";

    void SetUp() override {
        TunnelTest::SetUp();
        for (const std::string& s : {ctl, stopper}) {
            std::filesystem::remove(s);
            stand_in(s);
        }
        stand_in(sysctl);
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        static bool once = [] {
            init_device_locks();
            pthread_mutex_lock(&newdevice_lock);
            for (T_devid d : {DEV, OTHER, GONE, FOURTH})
                mark_newdevice(d, DEVT_LINUX, US_USER, 0, ("mtun" + std::to_string(d)).c_str());
            pthread_mutex_unlock(&newdevice_lock);
            return true;
        }();
        (void)once;
        for (T_devid d : {DEV, OTHER, FOURTH})
            device_flags(d).store(POS_USED);
        device_flags(GONE).store(DELETED);
        T0 = time(nullptr);
        tunnel_clock = fixed_clock;
        tun.q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, 24);
        tun.q_ptr->register_writer(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
        tun.q_ptr->register_reader(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
        tun.q_ptr->enable(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
        tun_thread = &tun;
        testdb_exec(db, "DELETE FROM tunnels");
        testdb_exec(db, "DELETE FROM log_events");
    }
    void TearDown() override {
        tun_thread = nullptr;
        tun.q_ptr->flush(nullptr);
        delete tun.q_ptr;
        if (db) {
            testdb_exec(db, "DROP TRIGGER IF EXISTS tunmgr_test_refuse");
            mysql_close(db);
        }
        TunnelTest::TearDown();
    }

    /* The messages waiting, as "slot:command:device" words. */
    std::string drain() {
        std::string out;
        for (T_message* m = nullptr;
             tun.q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC, nullptr) == 0;
             m = nullptr) {
            out += (out.empty() ? "" : " ") + std::to_string(m->content >> 8) + ":" +
                   std::to_string(m->content & 255) + ":" + std::to_string(m->content2);
            quvlib_free(m, nullptr);
        }
        return out;
    }
    /* The saved row: status, device, requested_op, expected_time - the
     * device's next contact, destroy_time - T0 ("-" for NULL); "" no row. */
    std::string row(int slot) {
        return testdb_value(
            db, "SELECT CONCAT_WS(',', status, IFNULL(id_device, '-'), requested_op, "
                "IFNULL(UNIX_TIMESTAMP(expected_time) - " +
                    std::to_string(d_devices[DEV].next_contact) +
                    ", '-'), IFNULL(UNIX_TIMESTAMP(destroy_time) - " + std::to_string(T0) +
                    ", '-')) FROM tunnels WHERE id = " + std::to_string(slot + 1));
    }
    std::string last_event() {
        return testdb_value(db, "SELECT CONCAT_WS(',', value, extra_id, msg) FROM log_events "
                                "WHERE evtype = 12 ORDER BY id DESC LIMIT 1");
    }
    void reset_device(T_devid d) {
        lock_deviceupd(d, LCK_NOLOCKER, 0);
        a_upflags[d] = T_update_flags{};
        d_devices[d].devupdate_failcounter = 0;
        d_devices[d].sync_status = SS_SYNC;
        d_devices[d].next_contact = T0 + 1000;
        device_flags(d).fetch_and((uint16_t)~WEBTUNNEL);
        unlock_deviceupd(d);
    }
};

/* How a cell's slot is prepared. */
enum T_prep : int {
    P_BOUND = 0,   /* the slot serves DEV (a row read binds a free slot too) */
    P_FREE = 1,    /* a free slot with no device */
    P_DELETED = 2, /* the message's device is deleted; the slot serves it */
    P_FOREIGN = 3, /* the slot serves OTHER; the message is DEV's */
};

struct Cell {
    T_tunnel_status from;
    int cmd;
    int fc; /* KEY_TUNNEL fail counter before */
    T_prep prep;
    /* after */
    T_tunnel_status state;
    int bit, fc_after, webtunnel;
    const char* event; /* the last EVENT_TUNUPD row, "" none */
    const char* row;   /* as row(), "" not saved */
    long destroy;      /* destroy_time - T0 in memory, -1 none */
    const char* log;   /* a line that must be there, "" none */
};

const char* const PREPARED = "2,40,Tunnel is prepared.";
const char* const PREP_ROW = "1,40,0,50,-";
const char* const STOP_WAIT = "2,40,Tunnel stop command waiting for device.";
const char* const STOP_ROW = "4,40,0,50,600";
const char* const FREE_ROW = "0,-,0,-,-";

const Cell cells[] = {
    /* TUN_NOTUSED */
    {TUN_NOTUSED, 9, 0, P_FREE, TUN_NOTUSED, 0, 0, 0, "", "", -1,
     "Ignoring device connect on tunnel with device-id 0 - tunnel 1, state 0."},
    {TUN_NOTUSED, 9, 0, P_BOUND, TUN_NOTUSED, 0, 0, 0, "", "", -1,
     "Device connection when not expected on tunnel 1."},
    {TUN_NOTUSED, 10, 0, P_BOUND, TUN_ERR, 0, 0, 0, "2,40,Invalid tunnel/device state.",
     "5,40,0,-,-", -1, "Invalid device tunnel shutdown received (improper state 0) on tunnel 1."},
    {TUN_NOTUSED, 12, 1, P_BOUND, TUN_PREP, 1, 0, 1, PREPARED, PREP_ROW, -1, ""},
    {TUN_NOTUSED, 13, 1, P_BOUND, TUN_WAITSTOP, 1, 0, 0, STOP_WAIT, STOP_ROW, 600,
     "Issued STOP command for webtunnel. [40:"},
    {TUN_NOTUSED, 14, 0, P_BOUND, TUN_PREP, 1, 0, 1, PREPARED, PREP_ROW, -1, ""},
    {TUN_NOTUSED, 15, 1, P_FREE, TUN_NOTUSED, 1, 0, 1, "", "", -1, ""},
    {TUN_NOTUSED, 16, 1, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 600, ""},
    /* TUN_PREP */
    {TUN_PREP, 9, 1, P_BOUND, TUN_READY, 0, 0, 1, "2,40,Device connected.", "2,40,0,-,-", -1,
     "Device connected to the webtunnel 1."},
    {TUN_PREP, 10, 1, P_BOUND, TUN_PREP, 1, 1, 1, "", "", -1, ""},
    {TUN_PREP, 11, 0, P_BOUND, TUN_NOTAVAIL, 1, 0, 1,
     "2,40,Device disconnect/error/not connecting.", "3,40,0,-,-", -1,
     "Device not starting tunnel as requested 1. [40:"},
    {TUN_PREP, 12, 0, P_BOUND, TUN_PREP, 1, 0, 1, "", "", -1,
     "Ignoring SETUP operation on tunnel 1 as the actual state is 1."},
    {TUN_PREP, 13, 1, P_BOUND, TUN_NOTUSED, 0, 0, 0, "2,40,Tunnel is empty (early shutdown).",
     FREE_ROW, -1, "Early webtunnel shutdown executed. [40:"},
    {TUN_PREP, 14, 0, P_BOUND, TUN_PREP, 1, 0, 1, PREPARED, PREP_ROW, -1, "Disabling webtunnel."},
    {TUN_PREP, 16, 0, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 600, ""},
    /* TUN_READY */
    {TUN_READY, 9, 0, P_BOUND, TUN_READY, 0, 0, 1, "2,40,Device connected.", "2,40,0,-,-", -1, ""},
    {TUN_READY, 10, 1, P_BOUND, TUN_NOTAVAIL, 0, 1, 1,
     "2,40,Device disconnect/error/not connecting.", "3,40,0,-,-", -1,
     "Unexpected device tunnel shutdown on tunnel 1. [40:"},
    {TUN_READY, 12, 0, P_BOUND, TUN_READY, 0, 0, 1, "", "", -1, "as the actual state is 2."},
    {TUN_READY, 13, 1, P_BOUND, TUN_WAITSTOP, 1, 0, 0, STOP_WAIT, STOP_ROW, 600,
     "Disabling webtunnel. [40:"},
    {TUN_READY, 14, 0, P_BOUND, TUN_PREP, 1, 0, 1, PREPARED, PREP_ROW, -1, ""},
    {TUN_READY, 15, 1, P_BOUND, TUN_READY, 1, 0, 1, "", "", -1, ""},
    {TUN_READY, 16, 0, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 600, ""},
    {TUN_READY, 4, 0, P_BOUND, TUN_READY, 0, 0, 1, "", "", -1,
     "Unknown operation 4 received on tunnel 1"},
    {TUN_READY, 17, 0, P_BOUND, TUN_READY, 0, 0, 1, "", "", -1,
     "Unknown operation 17 received on tunnel 1"},
    /* TUN_NOTAVAIL */
    {TUN_NOTAVAIL, 9, 1, P_BOUND, TUN_READY, 0, 0, 1, "2,40,Device connected.", "2,40,0,-,-", -1,
     ""},
    {TUN_NOTAVAIL, 10, 1, P_BOUND, TUN_NOTAVAIL, 0, 1, 1, "", "", -1, ""},
    {TUN_NOTAVAIL, 12, 0, P_BOUND, TUN_NOTAVAIL, 0, 0, 1, "", "", -1, "as the actual state is 3."},
    {TUN_NOTAVAIL, 13, 1, P_BOUND, TUN_NOTUSED, 0, 0, 0, "2,40,Tunnel is empty (fast shutdown).",
     FREE_ROW, -1, "Fast shutdown (tunnel already non-avail) executed. [40:"},
    {TUN_NOTAVAIL, 14, 0, P_BOUND, TUN_PREP, 1, 0, 1, PREPARED, PREP_ROW, -1, ""},
    /* TUN_WAITSTOP */
    {TUN_WAITSTOP, 9, 0, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 5, "when not expected"},
    {TUN_WAITSTOP, 10, 1, P_BOUND, TUN_NOTUSED, 0, 0, 0, "2,40,Tunnel stop finished.", FREE_ROW, -1,
     ""},
    {TUN_WAITSTOP, 11, 0, P_BOUND, TUN_NOTUSED, 0, 0, 0, "2,40,Tunnel stop finished.", FREE_ROW, -1,
     ""},
    {TUN_WAITSTOP, 12, 0, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 5, "as the actual state is 4."},
    {TUN_WAITSTOP, 13, 0, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 5,
     "Double shutdown... ignoring the double. [40:"},
    {TUN_WAITSTOP, 14, 0, P_BOUND, TUN_WAITSTOP, 1, 0, 0, "", "", 5, "Double shutdown"},
    /* TUN_ERR */
    {TUN_ERR, 9, 0, P_BOUND, TUN_ERR, 0, 0, 0, "", "", -1, "when not expected"},
    {TUN_ERR, 11, 0, P_BOUND, TUN_ERR, 0, 0, 0, "2,40,Invalid tunnel/device state.", "5,40,0,-,-",
     -1, "(improper state 5) on tunnel 1."},
    {TUN_ERR, 12, 0, P_BOUND, TUN_ERR, 0, 0, 0, "", "", -1, "as the actual state is 5."},
    {TUN_ERR, 13, 1, P_BOUND, TUN_WAITSTOP, 0, 0, 0, STOP_WAIT, STOP_ROW, 600, ""},
    {TUN_ERR, 14, 0, P_BOUND, TUN_PREP, 1, 0, 1, PREPARED, PREP_ROW, -1, ""},
    /* A deleted device: always a fast shutdown that frees the slot. */
    {TUN_READY, 9, 0, P_DELETED, TUN_NOTUSED, 0, 0, 0, "2,42,Tunnel is empty (fast shutdown).",
     FREE_ROW, -1, "Got command for non-existing device, forcing fast tunnel 1 shutdown. [42:"},
    {TUN_NOTUSED, 12, 0, P_DELETED, TUN_NOTUSED, 0, 0, 0, "2,42,Tunnel is empty (fast shutdown).",
     FREE_ROW, -1, ""},
    /* A command for a device the slot no longer serves is dropped. */
    {TUN_READY, 10, 0, P_FOREIGN, TUN_READY, 0, 0, 0, "", "", -1,
     "Dropping tunnel command 10 for tunnel 1, which serves device 41. [40:"},
    {TUN_WAITSTOP, 11, 0, P_FOREIGN, TUN_WAITSTOP, 0, 0, 0, "", "", 5, "which serves device 41"},
};

const char* const OTP = "k3x9a1b2c3d4e5f6";

TEST_F(Manager, StateMachine) {
    const int slot = 1;
    for (const Cell& c : cells) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " command " << c.cmd << " fc "
                                        << c.fc << " prep " << c.prep);
        clear_slots();
        testdb_exec(db, "DELETE FROM tunnels");
        testdb_exec(db, "DELETE FROM log_events");
        const T_devid msgdev = c.prep == P_DELETED ? GONE : DEV;
        const T_devid slotdev = c.prep == P_FOREIGN ? OTHER : msgdev;
        for (T_devid d : {DEV, OTHER, GONE})
            reset_device(d);
        if (c.prep != P_FREE) {
            if (c.from == TUN_NOTUSED) { /* bound by the row read */
                tunnel_type(slot).store(TUNNEL_WEB);
                tunnel_device(slot).store(slotdev);
            } else {
                fill(slot, TUNNEL_WEB, slotdev, OTP);
                tunnels[slot].status = c.from;
            }
        }
        if (c.from == TUN_WAITSTOP)
            tunnels[slot].destroy_time = T0 + 5;
        /* The slot's device as the manager left it in that state. */
        lock_deviceupd(slotdev, LCK_NOLOCKER, 0);
        if (c.from == TUN_PREP || c.from == TUN_WAITSTOP)
            a_upflags[slotdev].ff_exporter |= TUNNEL_BIT;
        if (c.from == TUN_PREP || c.from == TUN_READY || c.from == TUN_NOTAVAIL)
            device_flags(slotdev).fetch_or(WEBTUNNEL);
        set_failcounter(KEY_TUNNEL, slotdev, c.fc);
        unlock_deviceupd(slotdev);
        const size_t before = lines().size();

        tunnel_command(db, slot * 256 + c.cmd, msgdev);

        EXPECT_EQ(tunnels[slot].status, c.state);
        EXPECT_EQ((a_upflags[msgdev].ff_exporter & TUNNEL_BIT) != 0, c.bit != 0) << "export bit";
        EXPECT_EQ(get_failcounter(KEY_TUNNEL, msgdev), c.fc_after) << "fail counter";
        EXPECT_EQ((device_flags(msgdev).load() & WEBTUNNEL) != 0, c.webtunnel != 0) << "WEBTUNNEL";
        EXPECT_EQ(last_event(), c.event);
        EXPECT_EQ(row(slot), c.row);
        EXPECT_EQ(tunnels[slot].destroy_time ? (long)(tunnels[slot].destroy_time - T0) : -1L,
                  c.destroy);
        auto all = lines();
        std::string fresh;
        for (size_t i = before; i < all.size(); i++)
            fresh += all[i] + "\n";
        EXPECT_NE(fresh.find("Read tunnel message with op: " + std::to_string(c.cmd) +
                             ", tunid: 1, devid: " + std::to_string(msgdev) + "."),
                  std::string::npos);
        if (*c.log) {
            EXPECT_NE(fresh.find(c.log), std::string::npos) << c.log << "\n" << fresh;
        }
        if (c.state == TUN_PREP && c.from != TUN_PREP) { /* a set-up ran */
            EXPECT_TRUE(std::filesystem::is_symlink(enabled + "/tavikw_webgw2.conf"));
            EXPECT_NE(read_file(home + "/.ssh/authorized_keys").find("tavikw_webtunn2"),
                      std::string::npos);
            EXPECT_EQ(tunnels[slot].device_port, get_freeport(slot));
            if (c.from != TUN_NOTUSED) {
                EXPECT_STREQ(tunnels[slot].otp, OTP) << "a restart keeps the host name";
            }
        }
        if (c.state == TUN_NOTUSED && c.from != TUN_NOTUSED) {
            EXPECT_EQ(tunnel_device(slot).load(), 0);
        }
    }
    /* The stop script was given the device port; no secret reached the log. */
    EXPECT_NE(read_file(stopper + ".args").find(std::to_string(get_freeport(1)) + "|\n"),
              std::string::npos);
    EXPECT_TRUE(with(OTP).empty());
    EXPECT_TRUE(with("agentotp00000000").empty());
    EXPECT_TRUE(with("gwpass000000").empty());
}

/* ssh-keygen cannot write into the key directory: the slot stays in
 * TUN_ERR, nothing is exported, and the row records the failure. */
TEST_F(Manager, KeyGenerationFails) {
    std::filesystem::remove_all(bin + "/tunnkeys");
    write_file(bin + "/tunnkeys", "not a directory\n");
    reset_device(DEV);
    tunnel_type(1).store(TUNNEL_WEB);
    tunnel_device(1).store(DEV);
    tunnel_command(db, 1 * 256 + TUNCMD_WEB_UREQ_SETUP, DEV);
    EXPECT_EQ(tunnels[1].status, TUN_ERR);
    EXPECT_EQ(a_upflags[DEV].ff_exporter & TUNNEL_BIT, 0u);
    EXPECT_FALSE(device_flags(DEV).load() & WEBTUNNEL);
    EXPECT_EQ(last_event(), "2,40,Tunnel preparation failed on server side.");
    EXPECT_EQ(row(1), "5,40,0,50,-");
    EXPECT_EQ(with("Unable to generate keypair for tunnel 1.").size(), 1u);
    EXPECT_EQ(tunnels[1].device_port, get_freeport(1));
    EXPECT_EQ(strlen(tunnels[1].otp), 16u);
    EXPECT_EQ(strlen(tunnels[1].otp_pwd), 12u);
}

/* An SSH slot: the gateway gets the password, the row keeps it for the user
 * interface, the log never shows it. */
TEST_F(Manager, SshSlotSetUpAndSave) {
    reset_device(DEV);
    tunnel_type(3).store(TUNNEL_SSH);
    tunnel_device(3).store(DEV);
    tunnel_command(db, 3 * 256 + TUNCMD_WEB_UREQ_SETUP, DEV);
    ASSERT_EQ(tunnels[3].status, TUN_PREP);
    const std::string pwd = tunnels[3].otp_pwd;
    EXPECT_EQ(testdb_value(db, "SELECT CONCAT_WS(',', ssh, password, url = '" +
                                   std::string(tunnels[3].url) + "', proxy_url = '" +
                                   tunnels[3].proxy_url + "') FROM tunnels WHERE id = 4"),
              "1," + pwd + ",1,1");
    EXPECT_NE(read_file(ctl + ".args")
                  .find("--start-webssh|1|" + std::to_string(get_freeport(3)) + "|" + pwd + "|"),
              std::string::npos);
    EXPECT_TRUE(with(pwd).empty());
    EXPECT_TRUE(with(tunnels[3].otp).empty());
}

/* Start-up: each seeded row as the restore reads it, through the queue. */
TEST_F(Manager, SeededRestore) {
    reset_device(DEV);
    const std::string url0 = std::string("webgw1_") + OTP + ".tun.example";
    const std::string p = std::to_string(get_freeport(0));
    testdb_exec(db, "INSERT INTO tunnels (id, id_device, url, status, requested_op, device_port, "
                    "destroy_time, ssh) VALUES "
                    "(1, 40, '" +
                        url0 + "', 2, 0, " + p +
                        ", NULL, 0), "
                        "(2, 41, NULL, 4, 0, 28322, FROM_UNIXTIME(" +
                        std::to_string(T0 - 10) +
                        "), 0), "
                        "(3, 41, NULL, 2, 0, 28323, NULL, 0), "
                        "(4, 43, NULL, 0, 4, 0, NULL, 1), "
                        "(5, 65535, NULL, 2, 0, 0, NULL, 1), "
                        "(25, 40, NULL, 2, 0, 0, NULL, 0)");
    testdb_exec(db, "UPDATE tunnels SET password = 'gwsecret1234' WHERE id = 4");
    fill(2, TUNNEL_WEB, DEV); /* slot 2 already serves another device */
    tunnels[2].device_port = 28323;

    EXPECT_EQ(tunnel_restore(db), 0);
    EXPECT_EQ(drain(), "0:15:40 1:16:41") << "without a wake-up";
    EXPECT_EQ(tun.stt, STT_NOSIGNAL);
    EXPECT_EQ(tunnels[0].status, TUN_READY);
    EXPECT_STREQ(tunnels[0].otp, OTP) << "the host name comes back from the url";
    ASSERT_NE(tunnels[0].otp_ag, nullptr);
    EXPECT_EQ(strlen(tunnels[0].otp_ag), 16u);
    EXPECT_EQ(tunnels[0].device_port, get_freeport(0));
    EXPECT_EQ(tunnels[1].destroy_time, T0 - 10) << "taken at start-up";
    EXPECT_EQ(tunnel_device(2).load(), DEV);
    EXPECT_EQ(with("Reading tunnel 2 from DB resulted in different device ID (41) than the one "
                   "in memory (40). Skipping DB read for this tunnel.")
                  .size(),
              1u);
    EXPECT_EQ(with("Error reading tunnel 2 data from DB: -12.").size(), 1u);
    EXPECT_EQ(with("Not understood tunnel request: 4.").size(), 1u);
    EXPECT_EQ(tunnel_device(3).load(), FOURTH);
    EXPECT_EQ(tunnel_type(3).load(), TUNNEL_SSH);
    EXPECT_EQ(tunnels[3].otp, nullptr) << "a row without a url gives no otp";
    EXPECT_EQ(tunnel_device(4).load(), 0) << "65535 is no device";
    EXPECT_EQ(with("Error reading tunnel 4 data from DB: -13.").size(), 1u);
    EXPECT_EQ(with("Tunnel ID too high (24), skipping tunnel from DB.").size(), 1u);
    EXPECT_EQ(with("url: webgw1_****************.tun.example").size(), 1u) << "masked";
    EXPECT_TRUE(with(OTP).empty());
    /* Missing rows added, rows beyond the configured slots gone. */
    EXPECT_EQ(testdb_value(db, "SELECT GROUP_CONCAT(id ORDER BY id) FROM tunnels"), "1,2,3,4,5");

    /* The key of the restored slot was reloaded (or logged as missing). */
    EXPECT_EQ(with("Unable to read keys for tunnel 0 on startup.").size(), 1u);

    /* Command 15 re-exports the restored tunnel and keeps its state. */
    tunnel_command(db, 0 * 256 + TUNCMD_WEB_AREQ_PUSHDEVICE_ON, DEV);
    EXPECT_EQ(tunnels[0].status, TUN_READY);
    EXPECT_TRUE(a_upflags[DEV].ff_exporter & TUNNEL_BIT);
    EXPECT_TRUE(device_flags(DEV).load() & WEBTUNNEL);
    /* Command 16: destroyed 600 s from now, whatever the row said. */
    tunnel_command(db, 1 * 256 + TUNCMD_WEB_AREQ_PUSHDEVICE_OFF, OTHER);
    EXPECT_EQ(tunnels[1].destroy_time, T0 + 600);
    /* A restored slot without its host name cannot be sent again: stopped. */
    testdb_exec(db, "UPDATE tunnels SET status = 2 WHERE id = 4");
    tunnels[3].status = TUN_READY;
    reset_device(FOURTH);
    tunnel_command(db, 3 * 256 + TUNCMD_WEB_AREQ_PUSHDEVICE_ON, FOURTH);
    EXPECT_EQ(tunnels[3].status, TUN_WAITSTOP);
    EXPECT_EQ(with("Restored tunnel 3 has no host name, shutting it down.").size(), 1u);

    /* A NULL device refuses the row. */
    testdb_exec(db, "UPDATE tunnels SET id_device = NULL WHERE id = 5");
    EXPECT_EQ(tunnel_dbread(db, 1, 4, 0), QRV_ENOTEXIST);
    EXPECT_EQ(tunnel_dbread(db, 1, 5, 0), QRV_EINVAL) << "beyond the configured slots";
    EXPECT_EQ(tunnel_dbread(nullptr, 1, 0, 0), QRV_EDBQ);
}

/* A restored SSH slot gets its gateway password back from the row. */
TEST_F(Manager, RestoredSshSlotKeepsItsPassword) {
    testdb_exec(db, "INSERT INTO tunnels (id, id_device, url, status, device_port, password, ssh) "
                    "VALUES (4, 40, 'sshgw0_" +
                        std::string(OTP) +
                        ".tun.example', 2, 28324, "
                        "'gwsecret1234', 1)");
    EXPECT_EQ(tunnel_dbread(db, 1, 3, 1), 0);
    EXPECT_STREQ(tunnels[3].otp_pwd, "gwsecret1234");
    EXPECT_EQ(tunnel_dbsave(db, 1, 3, 0, 0), 0);
    EXPECT_EQ(testdb_value(db, "SELECT password FROM tunnels WHERE id = 4"), "gwsecret1234");
    EXPECT_TRUE(with("gwsecret1234").empty());
}

/* A full queue: the request stays in its row and is posted by the next read. */
TEST_F(Manager, FullQueueKeepsTheRequest) {
    testdb_exec(db, "INSERT INTO tunnels (id, id_device, status, requested_op) VALUES "
                    "(1, 40, 0, 1)");
    for (int i = 0; i < 23; i++)
        ASSERT_EQ(tunnel_post(2, TUNCMD_WEB_DEVCON, OTHER, 0), 0);
    EXPECT_EQ(tunnel_dbread(db, 1, 0, 0), QRV_EFULL);
    EXPECT_EQ(with("Unable to send request to tunnelar. Device tunnels functionality may be "
                   "crippled.")
                  .size(),
              1u);
    EXPECT_EQ(testdb_value(db, "SELECT requested_op FROM tunnels WHERE id = 1"), "1");
    drain();
    EXPECT_EQ(tunnel_dbread(db, 1, 0, 0), 0);
    EXPECT_EQ(drain(), "0:12:40");
}

/* Writing rows: all-slots save with W + S = 0 deletes every row; a refused
 * save changes nothing in memory and the next save writes the whole row. */
TEST_F(Manager, Rows) {
    testdb_exec(db, "INSERT INTO tunnels (id, status) VALUES (1, 0), (2, 0), (7, 0)");
    set("TUN_WEB_SLOTS=0");
    set("TUN_SSH_SLOTS=0");
    reload();
    EXPECT_EQ(tunnel_dbsave(db, 1, 0, 0, 1), 0);
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM tunnels"), "0");
    set("TUN_WEB_SLOTS=3");
    set("TUN_SSH_SLOTS=2");
    reload();

    reset_device(DEV);
    fill(1, TUNNEL_WEB, DEV, OTP);
    tunnels[1].status = TUN_READY;
    testdb_exec(db, "CREATE TRIGGER tunmgr_test_refuse BEFORE INSERT ON tunnels FOR EACH ROW "
                    "SIGNAL SQLSTATE '45000'");
    tunnel_command(db, 1 * 256 + TUNCMD_WEB_UREQ_SHUT, DEV);
    EXPECT_EQ(tunnels[1].status, TUN_WAITSTOP) << "memory moves on";
    EXPECT_STREQ(tunnels[1].otp, OTP);
    EXPECT_EQ(row(1), "");
    EXPECT_EQ(with("Unable to save webtunnel 1 data in DB, SQL error follows.").size(), 1u);
    EXPECT_EQ(tunnel_dbsave(db, 1, 1, 1, 0), QRV_EDBQ);
    EXPECT_EQ(tunnels[1].status, TUN_WAITSTOP);
    testdb_exec(db, "DROP TRIGGER tunmgr_test_refuse");
    EXPECT_EQ(tunnel_dbsave(db, 1, 1, 1, 0), 0);
    EXPECT_EQ(row(1), STOP_ROW);
    EXPECT_TRUE(with(OTP).empty());
    EXPECT_TRUE(with("gwpass000000").empty());

    EXPECT_EQ(tunnel_dbsave(nullptr, 1, 1, 0, 0), QRV_EDBQ);
    EXPECT_EQ(translate_tunnel_request(1, 3), TUNCMD_WEB_UREQ_RESTART);
}

/* The destroy pass on the manager's clock: a stop the device never
 * confirms frees the slot after 600 s and withdraws the export. */
TEST_F(Manager, DestroyPass) {
    reset_device(DEV);
    fill(1, TUNNEL_WEB, DEV, OTP);
    tunnels[1].status = TUN_READY;
    device_flags(DEV).fetch_or(WEBTUNNEL);
    write_file(stopper + ".rc", "1\n");
    tunnel_command(db, 1 * 256 + TUNCMD_WEB_UREQ_SHUT, DEV);
    ASSERT_EQ(tunnels[1].status, TUN_WAITSTOP);
    EXPECT_EQ(with("Unable to force-quit webtunnel on server side or tunnel dead already... "
                   "[40:")
                  .size(),
              1u);
    ASSERT_TRUE(a_upflags[DEV].ff_exporter & TUNNEL_BIT);

    tunnel_destroy_pass(db, T0 + 600);
    EXPECT_EQ(tunnels[1].status, TUN_WAITSTOP) << "not before its time";
    tunnel_destroy_pass(db, T0 + 601);
    EXPECT_EQ(tunnels[1].status, TUN_NOTUSED);
    EXPECT_EQ(tunnel_device(1).load(), 0);
    EXPECT_EQ(a_upflags[DEV].ff_exporter & TUNNEL_BIT, 0u);
    EXPECT_EQ(get_failcounter(KEY_TUNNEL, DEV), 0);
    EXPECT_EQ(d_devices[DEV].sync_status, SS_SYNC);
    EXPECT_EQ(with("Tunnel 1 was destroyed.").size(), 1u);
    EXPECT_EQ(row(1), FREE_ROW);
}

/* A set-up whose web server reload takes seconds: a row read for another
 * slot (the main loop's user event) gets tunnels_lock meanwhile and binds
 * its slot, and the set-up still ends as it does without the wait. */
TEST_F(Manager, RowReadWhileTheManagerWaitsForAProgram) {
    write_file(sysctl, "#!/bin/sh\ntouch \"$0.started\"\nsleep 5\n");
    chmod(sysctl.c_str(), 0755);
    reset_device(DEV);
    reset_device(OTHER);
    tunnel_type(1).store(TUNNEL_WEB);
    tunnel_device(1).store(DEV);
    testdb_exec(db, "INSERT INTO tunnels (id, id_device, status, requested_op, ssh) VALUES "
                    "(3, 41, 0, 1, 0)");
    MYSQL* own = testdb_connect();
    ASSERT_NE(own, nullptr);
    std::thread manager([own] { tunnel_command(own, 1 * 256 + TUNCMD_WEB_UREQ_SETUP, DEV); });
    for (int i = 0; i < 3000 && !std::filesystem::exists(sysctl + ".started"); i++)
        usleep(10000);
    const auto t0 = std::chrono::steady_clock::now();
    const int rv = tunnel_dbread(db, 1, 2, 0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool reloading = tunnel_status(1).load() == TUN_PREP && row(1).empty();
    manager.join();
    mysql_close(own);
    EXPECT_EQ(rv, 0);
    EXPECT_LT(took, 2.0) << "waited behind the reload";
    EXPECT_TRUE(reloading) << "the read came during the reload";
    EXPECT_EQ(tunnel_device(2).load(), OTHER);
    EXPECT_EQ(drain(), "2:12:41");
    EXPECT_EQ(tunnels[1].status, TUN_PREP);
    EXPECT_TRUE(a_upflags[DEV].ff_exporter & TUNNEL_BIT);
    EXPECT_EQ(last_event(), PREPARED);
    EXPECT_EQ(row(1), PREP_ROW);
}

} // namespace

namespace {

/* The thread itself: it restores a row's request, raises INIT_TUNNELS,
 * handles what it finds queued, is woken by a post, drops a message of
 * another type, and ends when told to. */
TEST_F(Manager, Thread) {
    set(std::string("DBPASS=") + TESTDB_PASS);
    reset_device(DEV);
    testdb_exec(db, "INSERT INTO tunnels (id, id_device, status, requested_op, ssh) VALUES "
                    "(1, 40, 0, 1, 0)");
    /* The record as the start-up makes it: the thread becomes the reader. */
    tun.q_ptr->flush(nullptr);
    delete tun.q_ptr;
    tun.q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, 24);
    ASSERT_EQ(tun.q_ptr->register_writer(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET), 0);
    initcounter_add(INIT_INIT);
    initcounter_add(INIT_DBREAD);
    ASSERT_EQ(pthread_create(&tun.thread, nullptr, tunnelar, &tun), 0);
    initcounter_check("tunmgr_test", INIT_TUNNELS, 1);
    /* The row is the command's last step. */
    auto wait_for = [this](const std::string& want) {
        for (int i = 0; i < 3000 && row(0) != want; i++)
            usleep(10000);
        return row(0);
    };
    EXPECT_EQ(wait_for(PREP_ROW), PREP_ROW);
    EXPECT_EQ(tunnel_status(0).load(), TUN_PREP);
    EXPECT_EQ(testdb_value(db, "SELECT COUNT(*) FROM tunnels"), "5");

    T_message other{MSGT_EVENT, 1, 2, nullptr};
    pthread_mutex_lock(&tun_queue_lock);
    ASSERT_EQ(tun.q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &other, QOP_ASYNC), 0);
    pthread_mutex_unlock(&tun_queue_lock);
    ASSERT_EQ(tunnel_post(0, TUNCMD_WEB_UREQ_SHUT, DEV, 1), 0);
    const time_t posted = time(nullptr);
    EXPECT_EQ(wait_for(FREE_ROW), FREE_ROW);
    EXPECT_LT(time(nullptr) - posted, 10) << "woken, not after its 12 s idle";
    signal_thread_direct(&tun, STT_TERMINATE, 1);
    void* result = nullptr;
    pthread_join(tun.thread, &result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*(int*)result, 0);
    free(result);
    EXPECT_EQ(with("Ignoring tunnel command as message type (1) is invalid.").size(), 1u);
    EXPECT_EQ(last_event(), "1,40,Tunnel is empty (early shutdown).");
}

} // namespace
