/* getfile_test.cpp -- the file download fetched with curl from the real
 * listener threads in this process, on the test configuration: the checks
 * before the name with their exact answers, custom scripts by version,
 * tunnel keys made by the real ssh-keygen and dropbearconvert (their range,
 * owner, type, security token and file name, and the device error a failed
 * fetch hands to the tunnel manager), the upgrade packages by family with
 * one of them missing, and a slow agent that holds no lock. */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentsuite.h"
#include "custscripts.h"
#include "fwdown.h"
#include "queue.h"
#include "simpletables.h"
#include "testutil.h"
#include "tunmgr.h"
#include "tunnels.h"

/* Defined by the daemon's entry point. */
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

typedef std::vector<std::pair<std::string, std::string>> Fields;

const std::string servid = "tavikw-local-0001";

struct Reply {
    int status = 0;
    std::string body;
};

/* One multipart POST by curl to /p/d/<letter> (as the front proxy forwards it), the fields sent
 * literally. */
Reply curl_post(char letter, const Fields& fields) {
    TempDir tmp;
    std::vector<std::string> argv = {"/usr/bin/curl",    "-sS", "-o",
                                     tmp.path + "/body", "-w",  "%{http_code}"};
    for (const auto& f : fields) {
        argv.push_back("--form-string");
        argv.push_back(f.first + "=" + f.second);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(listen_port) + "/p/d/" + letter);
    RunResult r = run_program(argv);
    Reply out;
    out.status = atoi(r.out.c_str());
    EXPECT_EQ(r.err, "");
    if (std::filesystem::exists(tmp.path + "/body"))
        out.body = read_file(tmp.path + "/body");
    return out;
}

/* A registered device: its id string and token. */
struct Dev {
    std::string id, token;
    T_devid num = 0;
};

Dev register_dev(const char* family, const std::string& machine) {
    Reply r = curl_post('r', {{"device_type", family},
                              {"protocol_version", "2"},
                              {"machine_id", machine},
                              {"server_id", servid}});
    Dev d;
    EXPECT_EQ(r.body.size(), 72u) << r.status << " " << r.body;
    if (r.body.size() < 72)
        return d;
    d.id = r.body.substr(0, 4);
    d.token = r.body.substr(5, 32);
    int valid = 0;
    d.num = (T_devid)didstr_tonum(d.id.c_str(), &valid);
    return d;
}

/* tun_thread as the start-up makes it, set before the listeners run and kept
 * for the suite, without the manager: the test takes the posted commands
 * itself. */
struct TunQueue {
    T_thread_info tun{};
    TunQueue() {
        tun.q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, 24);
        tun.q_ptr->register_writer(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
        tun.q_ptr->register_reader(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
        tun.q_ptr->enable(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET);
        pthread_mutex_init(&tun.cond_lock, nullptr);
        pthread_cond_init(&tun.cond, nullptr);
        tun_thread = &tun;
    }
    ~TunQueue() {
        tun_thread = nullptr;
        tun.q_ptr->flush(nullptr);
        delete tun.q_ptr;
    }
    /* The next command as "slot*256+cmd,device"; "" for none. */
    std::string next() {
        T_message* m = nullptr;
        if (tun.q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC, nullptr) != 0)
            return "";
        std::string out = m->message_type == MSGT_TUNCMD
                              ? std::to_string(m->content) + "," + std::to_string(m->content2)
                              : "other";
        quvlib_free(m, nullptr);
        return out;
    }
};

class GetFile : public ::testing::Test {
  protected:
    static Dev lin, owrt, rut, other;
    static TunQueue* tunq;
    static int packages_loaded;
    static std::string package_of(const std::string& dir) {
        return "package of " + dir + '\0' + "x";
    }
    static void SetUpTestSuite() {
        agent_suite_up("getfile_test", [] {
            for (int a : {QDAL_TUNN, QDAL_DEVDATA})
                debuglevels[a] = QDL_DEBUG;
            dbg_throttle = 0;
            tunq = new TunQueue();
            /* The packages, as the start-up loads them: all but RutOS's. */
            const std::string agents = bindir() + "/agents/";
            std::filesystem::remove_all(agents);
            for (const char* d : {"agent_advantech", "agent_owrt", "agent_linux"}) {
                std::filesystem::create_directories(agents + d);
                write_file(agents + d + "/atavikw_upgrade.tgz", package_of(d));
            }
            packages_loaded = read_upg_packages();
            std::filesystem::remove_all(agents);
        });
        lin = register_dev("linux", "gf-linux");
        owrt = register_dev("openwrt", "gf-owrt");
        rut = register_dev("rutos", "gf-rutos");
        other = register_dev("linux", "gf-other");
    }
    static void TearDownTestSuite() {
        agent_suite_down();
        delete tunq;
    }
    size_t log_from = 0;
    std::string logfile = TAVIK_FIXTURE_STATE "/log/tavikw.log";
    void SetUp() override {
        quvlib_debug_flush();
        log_from = read_file(logfile).size();
    }
    std::string log() {
        quvlib_debug_flush();
        std::string all = read_file(logfile);
        return all.size() > log_from ? all.substr(log_from) : "";
    }
    static Fields auth(const Dev& d, const std::string& file) {
        return {{"server_id", servid},
                {"device_id", d.id},
                {"device_token", d.token},
                {"requested_file", file}};
    }
    static std::string bindir() {
        return get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_BINDIR);
    }
};
Dev GetFile::lin, GetFile::owrt, GetFile::rut, GetFile::other;
TunQueue* GetFile::tunq = nullptr;
int GetFile::packages_loaded = 0;

TEST_F(GetFile, ChecksBeforeTheName) {
    const Fields full = auth(lin, "atavikw_upgrade.tgz");
    auto without = [&](const char* name) {
        Fields f;
        for (const auto& p : full)
            if (p.first != name)
                f.push_back(p);
        return f;
    };
    auto with = [&](const char* name, const std::string& value) {
        Fields f = full;
        for (auto& p : f)
            if (p.first == name)
                p.second = value;
        return f;
    };
    char unused[5];
    didstr_fast(unused, 54321);
    ASSERT_FALSE(device_flags(54321).load() & POS_USED);
    const struct {
        Fields fields;
        const char* body;
        std::string line;
    } cases[] = {
        {without("server_id"), "10::3600",
         "Ignoring invalid getfile request - server id is missing"},
        {with("server_id", "another"), "10::1800",
         "Ignoring getfile request for another server (server ID my/request: "
         "tavikw-local-0001/another)"},
        {without("device_id"), "1::600", "Dropping getfile request - Device ID is missing"},
        {without("device_token"), "9::3600", "Dropping getfile request - Device token is missing"},
        {with("device_id", "zz!z"), "1::3600",
         "The provided DevID (0, content is defined) is invalid (getfile request)."},
        {with("device_id", unused), "1::240", "Provided devid does not exist on server."},
        {with("device_token", lin.token.substr(0, 31)), "6::1200", "Device token does not match."},
        {with("device_token", ""), "6::1200", "Device token does not match."},
        {with("device_token", other.token), "6::1200", "Device token does not match."},
        {without("requested_file"), "6::0", "File request with no file, discarding."},
        {with("requested_file", ""), "6::0", "File request with no file, discarding."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + std::string(" ") + c.line);
        log_from = read_file(logfile).size();
        Reply r = curl_post('f', c.fields);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
    }
}

TEST_F(GetFile, CustomScriptsByVersion) {
    const std::string code = "#!/bin/sh\necho twelve\n";
    ASSERT_EQ(cs_updcreate(12, code.c_str(), 3, 0), 1);
    const struct {
        const char* name;
        int status;
        const char* line;
    } cases[] = {
        {"custom_script_12.3", 200, "Serving custom script 12 version 3 to device."},
        {"custom_script_12.3.sh", 200, "Serving custom script 12 version 3 to device."},
        {"custom_script_12", 404, "Custom script 12 request is missing version."},
        {"custom_script_.3", 404, "Custom script request is missing script_id."},
        {"custom_script_-12.3", 404, "Custom script request is missing script_id."},
        {"custom_script_13.3", 404, "Request for non-existent script_id 13"},
        {"custom_script_12.2", 404, "Request for script_id 12 invalid version 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_from = read_file(logfile).size();
        Reply r = curl_post('f', auth(lin, c.name));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.status == 200 ? code : "");
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
    }
    /* The registry moves on to version 4: the device's old version is gone. */
    ASSERT_EQ(cs_updcreate(12, "echo four\n", 4, 0), 0);
    Reply r = curl_post('f', auth(lin, "custom_script_12.3"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    r = curl_post('f', auth(lin, "custom_script_12.4"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "echo four\n");
}

/* A slow agent holds nothing: the script table can be written while the
 * answer waits unread, and the agent still gets the text it asked for, whole. */
TEST_F(GetFile, SlowAgentHoldsNoScriptLock) {
    log_from = read_file(logfile).size();
    const std::string big(32 << 20, 's'); /* far more than the socket buffers hold */
    ASSERT_EQ(cs_updcreate(21, big.c_str(), 1, 0), 1);
    std::string body;
    {
        Fields f = auth(lin, "custom_script_21.1");
        std::string form;
        for (const auto& p : f)
            form += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.first + "\"\r\n\r\n" +
                    p.second + "\r\n";
        form += "--XyZ--\r\n";
        body = "POST /p/d/f HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(form.size()) +
               "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + form;
    }
    int fd = loopback_connect(listen_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, body.data(), body.size(), MSG_NOSIGNAL), (ssize_t)body.size());
    /* Once the script is looked up, the agent reads nothing for a while; a
     * writer of the table gets through meanwhile. */
    for (int i = 0;
         i < 500 && log().find("Serving custom script 21 version 1") == std::string::npos; i++)
        usleep(10000);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        simpletable_lock(DT_CUSTOM_SCRIPTS);
        pthread_mutex_lock(&map_custscripts_lock);
        map_custscripts[21].version = 2;
        pthread_mutex_unlock(&map_custscripts_lock);
        simpletable_unlock(DT_CUSTOM_SCRIPTS);
        written = true;
    });
    for (int i = 0; i < 500 && !written; i++)
        usleep(10000);
    EXPECT_TRUE(written.load()) << "the script table stays locked for a slow agent";
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        in.append(buf, (size_t)n);
    close(fd);
    writer.join();
    size_t head = in.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(in.substr(0, in.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(in.compare(head + 4, std::string::npos, big) == 0) << in.size();
}

TEST_F(GetFile, TunnelKeys) {
    TunQueue& q = *tunq;
    /* Slot 2 (web) serves the Linux device, slot 3 (web) the OpenWRT one,
     * slot 19 (SSH, the last one) another device. */
    const std::string otp_ag = "q7w8e9r0t1y2u3i4";
    auto fill = [&](int s, T_tunnel_type type, T_devid dev) {
        tunnel_type(s).store(type);
        tunnel_device(s).store(dev);
        tunnels[s].status = TUN_READY;
        tunnels[s].device_port = get_freeport(s);
        tunnels[s].otp_ag = quvlib_strdup(otp_ag.c_str(), nullptr);
    };
    fill(2, TUNNEL_WEB, lin.num);
    fill(3, TUNNEL_WEB, owrt.num);
    fill(19, TUNNEL_SSH, other.num);
    ASSERT_EQ(gen_key(2, 0, 0), 0);
    ASSERT_EQ(gen_key(3, 0, 1), 0);
    const std::string keys = bindir() + "/tunnkeys/";
    const std::string plain = read_file(keys + "webtunn_3"),
                      dropb = read_file(keys + "webtunn_4.dropb");
    ASSERT_NE(plain.find("PRIVATE KEY"), std::string::npos);
    ASSERT_FALSE(dropb.empty());
    ASSERT_NE(dropb, read_file(keys + "webtunn_4"));

    const std::string over = "Tunnel ID out of range in private key request from device";
    const std::string wrong = "Wrong file requested by device";
    const std::string lin2 =
        std::to_string(2 * 256 + TUNCMD_WEB_DEVERR) + "," + std::to_string(lin.num);
    const std::string owrt3 =
        std::to_string(3 * 256 + TUNCMD_WEB_DEVERR) + "," + std::to_string(owrt.num);
    const struct {
        const Dev* dev;
        const char* name;
        std::string sec;         /* "-": no field */
        const std::string* body; /* NULL: 404 */
        std::string line;
        std::string deverr; /* the command posted, "" none */
    } cases[] = {
        {&lin, "tunnkeys/webtunn_3", otp_ag, &plain, "Agent request for file: tunnkeys/webtunn_3.",
         ""},
        {&owrt, "tunnkeys/webtunn_4.dropb", otp_ag, &dropb,
         "Agent request for file: tunnkeys/webtunn_4.dropb.", ""},
        /* Each family gets only its own form of the key. */
        {&owrt, "tunnkeys/webtunn_4", otp_ag, nullptr, wrong, owrt3},
        {&lin, "tunnkeys/webtunn_3.dropb", otp_ag, nullptr, wrong, lin2},
        {&lin, "tunnkeys/webtunn_3", "q7w8e9r0t1y2u3i5", nullptr,
         "Incorrect security token when device " + std::to_string(lin.num) +
             " requests the SSH tunnel 2 private key.",
         lin2},
        {&lin, "tunnkeys/webtunn_3", otp_ag.substr(0, 15), nullptr, "Incorrect security token",
         lin2},
        {&lin, "tunnkeys/webtunn_3", "-", nullptr, "was not found", lin2},
        /* The right slot, but it is a web slot. */
        {&lin, "tunnkeys/sshtunn_3", otp_ag, nullptr, "was not found", lin2},
        /* 20 is in range: slot 19, which serves another device. */
        {&lin, "tunnkeys/webtunn_20", otp_ag, nullptr,
         "Device " + std::to_string(lin.num) +
             " attempts to get SSH private key for tunnel 19 it is not assigned for (device " +
             std::to_string(other.num) + " is assigned).",
         ""},
        {&lin, "tunnkeys/webtunn_21", otp_ag, nullptr, over, ""},
        {&lin, "tunnkeys/webtunn_0", otp_ag, nullptr, over, ""},
        {&lin, "tunnkeys/webtunn_", otp_ag, nullptr, over, ""},
        {&lin, "tunnkeys/ftptunn_3", otp_ag, nullptr,
         "Invalid tunnel type (0) in private key request from device", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.sec);
        log_from = read_file(logfile).size();
        Fields f = auth(*c.dev, c.name);
        if (c.sec != "-")
            f.push_back({"sec_token", c.sec});
        Reply r = curl_post('f', f);
        EXPECT_EQ(r.status, c.body ? 200 : 404);
        EXPECT_EQ(r.body, c.body ? *c.body : "");
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_EQ(q.next(), c.deverr);
        EXPECT_EQ(q.next(), "");
    }

    Fields good = auth(lin, "tunnkeys/webtunn_3");
    good.push_back({"sec_token", otp_ag});
    /* A key file far larger than a key is not served. */
    write_file(keys + "webtunn_3", std::string(65 * 1024, 'k'));
    Reply r = curl_post('f', good);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(q.next(), lin2);

    /* The manager takes the device's error: the tunnel that was up is lost. */
    Fields bad = auth(lin, "tunnkeys/webtunn_3");
    bad.push_back({"sec_token", "0000000000000000"});
    EXPECT_EQ(curl_post('f', bad).status, 404);
    const std::string cmd = q.next();
    ASSERT_EQ(cmd, lin2);
    MYSQL* db = open_db("getfile_test", "manager", QDL_ERR, 0);
    ASSERT_NE(db, nullptr);
    tunnel_command(db, 2 * 256 + TUNCMD_WEB_DEVERR, lin.num);
    close_db("getfile_test", "manager", &db);
    EXPECT_EQ(tunnels[2].status, TUN_NOTAVAIL);

    /* The manager's queue full: the post fails and says so. */
    for (int i = 0; i < 23; i++)
        ASSERT_EQ(tunnel_post(19, TUNCMD_WEB_DEVOFF, other.num, 0), 0) << i;
    log_from = read_file(logfile).size();
    EXPECT_EQ(curl_post('f', bad).status, 404);
    EXPECT_NE(log().find("Unable to send request to tunnelar on device setup failure."),
              std::string::npos);
    while (!q.next().empty()) {
    }
    for (int s : {2, 3, 19}) {
        tunnels[s].status = TUN_WAITSTOP;
        tunn_cleanup(s, 1);
    }
}

TEST_F(GetFile, UpgradePackagesByFamily) {
    /* Loaded before the listeners started, with the RutOS package missing. */
    EXPECT_EQ(packages_loaded, QRV_EFAIL);
    EXPECT_EQ(upg_packages_initialized, 0);
    Reply r = curl_post('f', auth(rut, "atavikw_upgrade.tgz"));
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, "");
    r = curl_post('f', auth(lin, "atavikw_upgrade.tgz"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, package_of("agent_linux"));
    r = curl_post('f', auth(owrt, "atavikw_upgrade.tgz"));
    EXPECT_EQ(r.body, package_of("agent_owrt"));
    /* Only the exact name. */
    EXPECT_EQ(curl_post('f', auth(lin, "atavikw_upgrade.tg")).status, 404);
    EXPECT_EQ(curl_post('f', auth(lin, "atavikw_upgrade.tgz.")).status, 404);
}

} // namespace
