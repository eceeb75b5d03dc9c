/* ws_actions_test.cpp -- the real tavikwd on the fixture configuration and
 * the private database, its device-action webservices called with curl as
 * the user interface calls them: reboot scheduling and the command in the
 * device's next answer (also across a clean restart), device deletion,
 * firmware registration on temporary directories with the real mv, the
 * custom-script check and the inactive SNMP service. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "agentsim.h"
#include "ids.h"
#include "agentdaemon.h"
#include "testdb.h"
#include "wscurl.h"

namespace fs = std::filesystem;

namespace {

// Each test starts its own RunDaemon, calls webservices on its port and ends with SIGTERM and an
// expected exit status of 0, so a daemon that answers correctly but does not stop cleanly still
// fails the test. The two helpers turn a simulated device into a devid parameter and search the
// commands of its last answer.
class WsActions : public AgentDaemon {
  protected:
    // Converts the agent's textual device id to the decimal number the devid parameter takes. The
    // tests call it after register_device() has succeeded.
    static std::string num(const agentsim::Agent& a) {
        int valid = 0;
        return std::to_string(didstr_tonum(a.devid.c_str(), &valid));
    }
    // Compares whole elements, so a command that merely contains the text does not count as found.
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
};

TEST_F(WsActions, RebootTableAndTheCommandInTheNextAnswer) {
    RunDaemon d;
    start(d);
    // Device a receives its reboot while the daemon runs; device b keeps one pending across the
    // restart.
    agentsim::Agent a(cfg, "ztveka", "reboot-a"), b(cfg, "ztveka", "reboot-b");
    ASSERT_TRUE(a.register_device() && b.register_device());
    ASSERT_TRUE(a.push().ok() && b.push().ok());
    EXPECT_FALSE(has(a.commands, "REBOOT"));
    const std::string na = num(a);
    // The rows depend on their order. The first names device a twice: the first mention schedules
    // the reboot, the second finds it pending, giving Success 1, Already 1, Total 2 and code 0.
    // The second row then finds it still pending and gets -3. Device 4000 counts in Total alone,
    // while 0 and 65535 are refused like an empty request.
    const struct {
        std::string params;
        int code;
        const char* desc;
    } cases[] = {
        {"?devid=" + na + "&devid=" + na, 0, "Success: 1, Already: 1, Total: 2"},
        {"?devid=" + na, -3, "Success: 0, Already: 1, Total: 1"},
        {"?devid=4000", -15, "Success: 0, Already: 0, Total: 1"},
        {"?devid=0&devid=65535", -1, "Error calling webservice."},
        {"", -1, "Error calling webservice."},
    };
    for (const auto& c : cases) {
        WsAnswer w = ws_call(d.port, "reboo" + c.params);
        // Refusals also travel with HTTP status 200; the outcome is in the code and the
        // description.
        EXPECT_EQ(w.status, 200) << c.params;
        EXPECT_EQ(w.code, c.code) << c.params;
        EXPECT_EQ(w.desc, c.desc) << c.params;
    }
    // Commands reach a device in the answer to its own push, so the scheduled reboot becomes
    // visible only here.
    ASSERT_TRUE(a.push().ok());
    EXPECT_TRUE(has(a.commands, "REBOOT"));
    /* The device reports the reboot: nothing is pending for it any more. */
    ASSERT_TRUE(a.push().ok());
    EXPECT_FALSE(has(a.commands, "REBOOT"));

    /* A reboot still pending at a clean stop goes out after the restart. */
    EXPECT_EQ(ws_call(d.port, "reboo?devid=" + num(b)).code, 0);
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(30), 0);
    struct stat st;
    // The clean stop must have written the pending reboots to disk, in a file with access for its
    // owner alone.
    ASSERT_EQ(stat((d.conf.path + "/pending_reboots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Starting the same RunDaemon again keeps its configuration directory, where the saved file
    // lies.
    start(d);
    // The count is 1 because the reboot of device a was already delivered; just the one of device
    // b was left to save.
    EXPECT_TRUE(d.log().find("Start-up: 1 pending reboots restored.") != std::string::npos)
        << d.log();
    // Start-up consumes the file, so the same reboots are not restored a second time by a later
    // start.
    EXPECT_FALSE(fs::exists(d.conf.path + "/pending_reboots"));
    ASSERT_TRUE(b.push().ok());
    EXPECT_TRUE(has(b.commands, "REBOOT"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

TEST_F(WsActions, DeviceDeletion) {
    /* The event log is not emptied between runs on the same database. */
    testdb_exec(db, "DELETE FROM log_events WHERE evtype = 14");
    testdb_exec(db, "INSERT INTO devices (id_device, devid, device_token, cert_token, machine_id, "
                    "dev_type) VALUES (5, 'x', REPEAT('a', 32), REPEAT('b', 32), 'm5', 5)");
    RunDaemon d;
    start(d);
    // A request without a usable id gets 401, an id without a deletable device gets 400. 70000
    // exceeds the 16-bit maximum of 65535 and must get 401; cut to 16 bits it would become 4464
    // and be treated as some other device.
    const struct {
        const char* params;
        int status;
    } cases[] = {
        {"", 401},
        {"?nval=3", 401}, /* no device id: nothing to delete */
        {"?devid=70000", 401},
        {"?devid=40", 400},
        {"?devid=0", 400},
    };
    for (const auto& c : cases) {
        WsAnswer w = ws_call(d.port, std::string("devde") + c.params);
        EXPECT_EQ(w.status, c.status) << c.params;
        EXPECT_EQ(w.body, "") << c.params;
    }
    // One deletable device is enough for success, even with the unknown device 40 in the same
    // request.
    WsAnswer w = ws_call(d.port, "devde?devid=5&devid=40");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(w.desc, "success");
    // Deletion marks the row and keeps it. The event count of exactly 1 shows that device 40 did
    // not disturb the logging, and the repeated call below is answered like one for an unknown
    // device.
    EXPECT_EQ(q("SELECT deleted FROM devices WHERE id_device = 5"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM log_events WHERE evtype = 14 AND value = 5"), "1");
    EXPECT_EQ(ws_call(d.port, "devde?devid=5").status, 400);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

TEST_F(WsActions, FirmwareRegistration) {
    TempDir root;
    const std::string fw = root.path + "/fw", up = root.path + "/up", cache = root.path + "/cache";
    // Only the rutos and conelos families get directories. The family directory for version 103
    // and the whole cache stay missing, which its row in the table below needs to reach the -7
    // answer.
    fs::create_directories(fw + "/rutos/00.07.06.1");
    fs::create_directories(fw + "/conelos");
    fs::create_directories(up);
    testdb_exec(db, "INSERT INTO fw_firmware_names (id, fwfname) VALUES (1, 'RUT9_R'), "
                    "(2, 'ICR-320x'), (3, 'zt-fw')");
    // The os_type selects the family directory: 6 leads to rutos, 3 to conelos and 7 to ztveka.
    // Appended to fw/rutos, the text of version 104 would climb three levels, through fw and the
    // root, and end beside the temporary root.
    testdb_exec(db, "INSERT INTO device_os_versions (id, os_type, description, keep) VALUES "
                    "(101, 6, '00.07.06.1', 1), (102, 3, '6.3.5', 1), (103, 7, '2.1.7', 1), "
                    "(104, 6, '../../../outside_00.07.09', 1)");
    RunDaemon d({{"SRVDIR_FW", fw}, {"FWUPLOADDIR", up}, {"TAVIKW_CACHE", cache}});
    start(d);
    // The content repeats the file name, so reading the stored file later proves that the right
    // upload arrived.
    auto upload = [&](const std::string& name) { write_file(up + "/" + name, "image " + name); };
    const char* badver = "FW version register webservice: FW version from file does not match FW "
                         "version it is being uploaded to. Please upload the file into proper FW "
                         "version.";
    // A non-empty file is placed in the upload directory before the call, and upload_stays tells
    // whether it must still be there afterwards. An empty one means that nothing is uploaded, as
    // in the row that expects "File not found".
    const struct {
        std::string params, file;
        int code;
        std::string desc;
        bool upload_stays;
    } cases[] = {
        {"text=a.bin&nval=101", "", -2,
         "FW version register webservice wrong parameters: First parameter must be nval "
         "specifying firmware version DB id and second text specifying file name.",
         false},
        {"nval=999&text=a.bin", "", -2,
         "FW version register webservice: Specified FW version was not found. The version must "
         "exist prior to uploading any FW files.",
         false},
        {"nval=101&text=RUT9_R_00.07.06.1.img", "RUT9_R_00.07.06.1.img", -2,
         "FW version register webservice: FW filename does not contain \".bin\": "
         "RUT9_R_00.07.06.1.img",
         true},
        {"nval=101&text=RUT9_R_00.07.05_WEBUI.bin", "RUT9_R_00.07.05_WEBUI.bin", -2, badver, true},
        {"nval=102&text=6.3.5.bin", "6.3.5.bin", -2,
         "FW version register webservice: FW filename for Advantech router contains version "
         "number but it should not:6.3.5",
         true},
        {"nval=101&text=RUT5_R_00.07.06.1_WEBUI.bin", "RUT5_R_00.07.06.1_WEBUI.bin", -2,
         "FW version register webservice: Provided FW file name does not exist in the system "
         "(you may add firmare only for known router models):RUT5_R",
         true},
        {"nval=101&text=RUT9_R_00.07.06.1_WEBUI.bin", "", -2,
         "FW version register webservice: File not found on server filesystem (not "
         "uploaded):" +
             up + "/RUT9_R_00.07.06.1_WEBUI.bin",
         false},
        /* Target, cache and the family directory missing: the upload goes. */
        {"nval=103&text=zt-fw-2.1.7.bin", "zt-fw-2.1.7.bin", -7,
         "FW version register webservice: Firmware directory not present on server and "
         "directory creation failed." +
             fw + "/ztveka/2.1.7",
         false},
        /* A hostile version text never enters the registry. */
        {"nval=104&text=RUT9_R_00.07.09_WEBUI.bin", "RUT9_R_00.07.09_WEBUI.bin", -2,
         "FW version register webservice: Specified FW version was not found. The version must "
         "exist prior to uploading any FW files.",
         true},
    };
    for (const auto& c : cases) {
        if (!c.file.empty())
            upload(c.file);
        WsAnswer w = ws_call(d.port, "fwnew?" + c.params);
        EXPECT_EQ(w.status, 200) << c.params;
        EXPECT_EQ(w.code, c.code) << c.params;
        EXPECT_EQ(w.desc, c.desc) << c.params;
        if (!c.file.empty()) {
            EXPECT_EQ(fs::exists(up + "/" + c.file), c.upload_stays) << c.params;
            // Removes what a refused call left, so each row starts with an empty upload directory.
            fs::remove(up + "/" + c.file);
        }
    }
    // This is where fw/rutos/../../../outside_00.07.09 resolves to, so its absence shows that
    // nothing was created outside the root.
    EXPECT_FALSE(fs::exists(root.path + "/../outside_00.07.09"));

    /* A RutOS file into its existing version directory. */
    upload("RUT9_R_00.07.06.1_WEBUI.bin");
    WsAnswer w = ws_call(d.port, "fwnew?nval=101&text=RUT9_R_00.07.06.1_WEBUI.bin");
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(w.desc, "Firmware file was uploaded.");
    EXPECT_EQ(read_file(fw + "/rutos/00.07.06.1/RUT9_R_00.07.06.1_WEBUI.bin"),
              "image RUT9_R_00.07.06.1_WEBUI.bin");
    // The upload must be moved, not copied, and no dot-prefixed file may remain beside the stored
    // one.
    EXPECT_FALSE(fs::exists(up + "/RUT9_R_00.07.06.1_WEBUI.bin"));
    EXPECT_FALSE(fs::exists(fw + "/rutos/00.07.06.1/.RUT9_R_00.07.06.1_WEBUI.bin"));

    /* An ICR OS file through the shared cache: the store links to it. */
    fs::create_directories(cache + "/conelos");
    // The name carries no version, because for this family a name such as 6.3.5.bin is refused in
    // the table above.
    upload("ICR-320x.bin");
    w = ws_call(d.port, "fwnew?nval=102&text=ICR-320x.bin");
    EXPECT_EQ(w.code, 0) << w.desc;
    EXPECT_TRUE(fs::is_symlink(fw + "/conelos/6.3.5"));
    EXPECT_EQ(fs::read_symlink(fw + "/conelos/6.3.5"), cache + "/conelos/6.3.5");
    EXPECT_EQ(read_file(cache + "/conelos/6.3.5/ICR-320x.bin"), "image ICR-320x.bin");
    EXPECT_FALSE(fs::exists(up + "/ICR-320x.bin"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

TEST_F(WsActions, CustomScriptCheckAndSnmpNew) {
    RunDaemon d;
    start(d);
    TempDir t;
    std::string good = "#!/bin/sh\necho \"hello\"\tdone\n";
    std::string high = "#!/bin/sh\necho abcdefghij\n";
    // The first line takes indexes 0 to 9 and "echo " 10 to 14, so index 19 is the letter e. The
    // daemon counts from one and must report position 20.
    high[19] = (char)200;
    // The sizes sit just outside the limits: "#!/bin/sh" has 9 characters, and 2 + 4095 makes
    // 4097. The accepted script holds a tab, quotes and line feeds, so these must not count as
    // non-printable.
    const struct {
        std::string script;
        int status;
        const char* desc;
    } cases[] = {
        {"#!/bin/sh", 400, "Script is (9) is too small (<10) or too big (>4096)."},
        {"#!" + std::string(4095, 'x'), 400,
         "Script is (4097) is too small (<10) or too big (>4096)."},
        {"#?/bin/sh\necho x\n", 400, "Script must start with these two characters: #!"},
        {high, 400, "Script contains non-printable or non-ascii chracters, first on position 20."},
        {good, 200, ""},
    };
    for (const auto& c : cases) {
        write_file(t.path + "/script", c.script);
        WsAnswer w =
            ws_call(d.port, "csver", {"-F", "filedata=@" + t.path + "/script;filename=data.txt"});
        EXPECT_EQ(w.status, c.status) << c.desc;
        EXPECT_EQ(w.desc, c.desc);
        // An accepted script is answered with an empty body, so there is a code to compare only
        // for the refusals.
        if (c.status == 200) {
            EXPECT_EQ(w.body, "");
        } else {
            EXPECT_EQ(w.code, -1);
        }
    }
    /* snmpn needs no body: with one, without one, and with an empty one. */
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"-F", "filedata=@" + t.path + "/script;filename=data.txt"},
          std::vector<std::string>{}, std::vector<std::string>{"--data-binary", ""}}) {
        // The answer must be the same whatever body comes along, which shows that the inactive
        // service does not fail on a missing or empty one.
        WsAnswer w = ws_call(d.port, "snmpn?devid=3", opts);
        EXPECT_EQ(w.status, 200) << opts.size();
        EXPECT_EQ(w.code, -2) << opts.size();
        EXPECT_EQ(w.desc, "This webservice is not active.") << opts.size();
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

} // namespace
