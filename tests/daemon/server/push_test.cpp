/* push_test.cpp -- the data push over loopback sockets against the real
 * listener threads in this process, driven by the agent simulator: the
 * authentication answers byte for byte, the export verdict against a key's
 * tolerance, a configuration-only push, the defaults archive making a
 * default profile once, and two races on the device's lock (an older push
 * taking it last, a deletion finishing while a push waits). */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent_push.h"
#include "agentsim.h"
#include "agentsuite.h"
#include "confprof.h"
#include "datafile.h"
#include "devcustom.h"
#include "devdel.h"
#include "mongrps.h"
#include "registry.h"
#include "simcards.h"
#include "valstore.h"

/* Defined by the daemon's entry point. */
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

using agentsim::Answer;
using agentsim::Field;

/* Holds the first push that reaches the hook until released. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, waiting = false, open = false;
    void arm() {
        std::lock_guard<std::mutex> l(m);
        armed = true;
        waiting = open = false;
    }
    void hold() {
        std::unique_lock<std::mutex> l(m);
        if (!armed)
            return;
        armed = false;
        waiting = true;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
    }
    void wait_held() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return waiting; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
} gate;

void hook(T_devid) {
    gate.hold();
}

/* Serves one request on a connection of its own, outside the listeners:
 * a push held in the hook there keeps no listener from its connections. */
Answer side_request(const agentsim::Config& cfg, const std::vector<Field>& fields) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return {};
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    std::thread server([fd = sv[1]] {
        char name[] = "side";
        T_memcaller_source caller = {name, nullptr};
        int anchor;
        parse_request(&anchor, nullptr, &caller, fd, -1, nullptr);
    });
    std::string req = agentsim::request_text(cfg, "/d/d", fields, "side-boundary");
    send(sv[0], req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char b[8192];
    for (ssize_t n; (n = recv(sv[0], b, sizeof b, 0)) > 0;)
        in.append(b, (size_t)n);
    server.join();
    close(sv[0]);
    Answer a;
    size_t head = in.find("\r\n\r\n");
    a.status = head == std::string::npos ? 0 : 200;
    a.body = head == std::string::npos ? "" : in.substr(head + 4);
    agentsim::parse_body(a, true);
    return a;
}

class Push : public ::testing::Test {
  protected:
    agentsim::Config cfg;
    static void SetUpTestSuite() {
        agent_suite_up("push_test");
        datafile_names_init();
        agent_push_prelock = hook;
    }
    static void TearDownTestSuite() {
        agent_push_prelock = nullptr;
        agent_suite_down();
    }
    void SetUp() override {
        cfg.port = listen_port;
        cfg.server_id = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SERVID);
    }
    static T_devid num(const agentsim::Agent& a) {
        int valid = 0;
        return (T_devid)didstr_tonum(a.devid.c_str(), &valid);
    }
    /* Reads the device under its lock. */
    template <typename F> static auto locked(T_devid d, F f) {
        lock_deviceupd(d, LCK_NOLOCKER, 0);
        auto r = f(d_devices[d]);
        unlock_deviceupd(d);
        return r;
    }
    static long custom_num1(T_devid d) {
        return locked(d, [](T_device_data& dd) {
            return dd.custom_data ? (long)dd.custom_data->nums[0] : -1L;
        });
    }
};

TEST_F(Push, AuthenticationAnswersExact) {
    agentsim::Agent a(cfg, "ztveka", "push-auth");
    ASSERT_TRUE(a.register_device());
    T_devid d = num(a);
    const Field data{"filedata", a.datafile(), "data.txt", "text/plain"};
    const Field id{"device_id", a.devid, "", ""};
    const Field tok{"device_token", a.token, "", ""};
    char unused[5];
    didstr_fast(unused, 65000);
    ASSERT_FALSE(device_flags(65000).load() & POS_USED);
    const struct {
        const char* what;
        std::vector<Field> fields;
        const char* body;
    } cases[] = {
        {"no device id", {tok, data}, "1::600"},
        {"no token", {id, data}, "9::3600"},
        {"id not an id string", {{"device_id", "zz!z", "", ""}, tok, data}, "1::3600"},
        {"id of an unused slot", {{"device_id", unused, "", ""}, tok, data}, "2::0"},
        {"another token", {id, {"device_token", std::string(32, '0'), "", ""}, data}, "6::1200"},
        {"token one short", {id, {"device_token", a.token.substr(1), "", ""}, data}, "6::1200"},
        {"empty token", {id, {"device_token", "", "", ""}, data}, "6::1200"},
        {"no file part", {id, tok}, "6::0"},
    };
    for (const auto& c : cases) {
        Answer r = agentsim::post(cfg, "/d/d", c.fields);
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    Answer ok = a.push();
    EXPECT_EQ(ok.body.substr(0, 4), "0::0");
    EXPECT_EQ(custom_num1(d), 1);

    /* A stored token that is not 32 hexadecimal digits matches nothing,
     * not even itself. */
    const std::string odd(32, 'z');
    locked(d, [&](T_device_data& dd) { return strcpy(dd.dev_token, odd.c_str()); });
    Answer r = agentsim::post(cfg, "/d/d", {id, {"device_token", odd, "", ""}, data});
    EXPECT_EQ(r.body, "6::1200");
    locked(d, [&](T_device_data& dd) { return strcpy(dd.dev_token, a.token.c_str()); });
}

/* The host name the user wants, while the device keeps reporting its own:
 * within the key's tolerance (1) once, then not in sync. */
TEST_F(Push, VerdictAgainstTolerance) {
    agentsim::Agent a(cfg, "ztveka", "push-verdict");
    ASSERT_TRUE(a.register_device());
    T_devid d = num(a);
    ASSERT_TRUE(a.push().ok());
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return dd.sync_status; }), SS_SYNC);

    lock_deviceupd(d, LCK_NOLOCKER, 0);
    T_linked_data want{};
    want.key = KEY_HOSTNAME;
    want.select_desire = 1;
    want.value.type = TVT_STR;
    want.value.str = (char*)"wanted-name";
    want.value.flags = VFLAG_STATIC;
    internal_store(d, &want, 1, US_USER, nullptr, 0);
    sync_status_process(d, SA_DBUPD, SD_NOSYNC, "host name wanted", ET_DATA);
    unlock_deviceupd(d);
    ASSERT_TRUE(a_upflags[d].ff_exporter & (1u << (KEY_HOSTNAME - 1)));

    a.reported_host = "stubborn";
    Answer r = a.push();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(a.hostname, "wanted-name") << "the answer carries the wanted name";
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return dd.sync_status; }), SS_TBS);
    ASSERT_TRUE(a.push().ok());
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return dd.sync_status; }), SS_ERR);

    /* Taken at last: nothing waits, and the device is in step again. */
    a.reported_host.clear();
    ASSERT_TRUE(a.push().ok());
    EXPECT_FALSE(a_upflags[d].ff_exporter & (1u << (KEY_HOSTNAME - 1)));
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return std::string(dd.hostname); }), "wanted-name");
}

/* The archives: asked for, with the commands the device gets anyway (here
 * the clock setting), once it has been registered for more than 300 s; the
 * defaults make one default profile; a configuration archive alone is a
 * contact that applies no device values. */
TEST_F(Push, ArchivesAndConfigurationOnly) {
    agentsim::Agent a(cfg, "ztveka", "push-archives");
    a.firmware = "2.9.1";
    ASSERT_TRUE(a.register_device());
    T_devid d = num(a);
    locked(d, [](T_device_data& dd) { return dd.registration = time(nullptr) - 400; });
    a.clock_offset = -25;
    ASSERT_TRUE(a.push().ok());
    EXPECT_LE(std::labs(a.clock_offset), 2) << "TIMESET";
    EXPECT_TRUE(a.want_def) << "SENDCFGDEF";
    EXPECT_TRUE(a.want_cfg) << "SENDCFG";
    const int profiles = simpletable_elems(DT_CONF_PROFILES);
    ASSERT_TRUE(a.push().ok());
    T_ost_entry* fw = locked(d, [](T_device_data& dd) { return dd.fw_version; });
    int fwfname = locked(d, [](T_device_data& dd) { return dd.fwfname; });
    T_profile* def = conf_profile_getcreate(nullptr, 0, 0, fw, fwfname, 0, 0, 0);
    ASSERT_NE(def, nullptr);
    T_map_intstr vals;
    ASSERT_EQ(cp_copy_values(def, 0, &vals), 0);
    EXPECT_EQ(vals.size(), a.defaults.size());
    EXPECT_NE(conf_profile_getcreate(nullptr, 0, d, nullptr, 0, 0, 0, 0), nullptr)
        << "the automatic profile";
    EXPECT_EQ(simpletable_elems(DT_CONF_PROFILES), profiles + 2);

    a.want_def = true;
    ASSERT_TRUE(a.push().ok());
    EXPECT_EQ(simpletable_elems(DT_CONF_PROFILES), profiles + 2) << "made once";

    const long before = custom_num1(d);
    const time_t contact = locked(d, [](T_device_data& dd) { return dd.last_contact; });
    const auto contacts = locked(d, [](T_device_data& dd) { return dd.contacts_last_period; });
    a.config["SYS_TZ"] = "CET";
    Answer r = a.push_cfg_only();
    EXPECT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(custom_num1(d), before);
    EXPECT_GE(locked(d, [](T_device_data& dd) { return dd.last_contact; }), contact);
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return dd.contacts_last_period; }), contacts + 1);
}

/* Two pushes of one device: the older waits before the lock while the newer
 * is applied; when it gets the lock it is answered and applies nothing. */
TEST_F(Push, OlderPushTakingTheLockLastAppliesNothing) {
    agentsim::Agent a(cfg, "ztveka", "push-race");
    ASSERT_TRUE(a.register_device());
    T_devid d = num(a);
    ASSERT_TRUE(a.push().ok());
    agentsim::Agent older = a; /* the same device, one push behind */
    gate.arm();
    older.rx = 1000000; /* would move the counters, were it applied */
    Answer late;
    std::thread t([&] { late = side_request(cfg, older.next_push()); });
    gate.wait_held();
    /* Within the same second: the order of reading decides, not the clock. */
    a.push();
    ASSERT_TRUE(a.push().ok());
    const time_t contact = locked(d, [](T_device_data& dd) { return dd.last_contact; });
    const uint64_t in = locked(d, [](T_device_data& dd) { return dd.in_since_lasttime; });
    gate.release();
    t.join();
    EXPECT_EQ(late.body, "0::0");
    EXPECT_EQ(custom_num1(d), 3);
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return dd.last_contact; }), contact);
    EXPECT_EQ(locked(d, [](T_device_data& dd) { return dd.in_since_lasttime; }), in);
}

/* A push that passed its checks waits for the lock while the device is
 * deleted: answered as for an unknown device, and nothing lands on the slot. */
TEST_F(Push, DeletionWhileWaitingLeavesNothing) {
    agentsim::Agent a(cfg, "ztveka", "push-deleted");
    a.iccid = "8942000000000000999";
    ASSERT_TRUE(a.register_device());
    T_devid d = num(a);
    locked(d, [](T_device_data& dd) { return dd.registration = time(nullptr) - 400; });
    a.want_cfg = a.want_def = true;
    gate.arm();
    Answer r;
    std::thread t([&] { r = side_request(cfg, a.next_push()); });
    gate.wait_held();
    EXPECT_EQ(device_deletion(d, 0), 0);
    gate.release();
    t.join();
    EXPECT_EQ(r.body, "2::0");
    EXPECT_EQ(conf_profile_getcreate(nullptr, 0, d, nullptr, 0, 0, 0, 0), nullptr);
    simpletable_lock(DT_SIM_CARDS);
    EXPECT_EQ(simcard_map.count(a.iccid), 0u);
    simpletable_unlock(DT_SIM_CARDS);
    pthread_mutex_lock(&newdevice_lock);
    EXPECT_EQ(machid_devid_map.count("push-deleted"), 0u);
    pthread_mutex_unlock(&newdevice_lock);
}

} // namespace

namespace {

TEST(DescribeExporterFlags, NamesJoinedAndCut) {
    const T_devid d = 4000;
    a_upflags[d].ff_exporter = (1u << (KEY_HOSTNAME - 1)) | (1u << (KEY_TIME - 1));
    const struct {
        size_t len;
        const char* text;
    } cases[] = {
        {64, "KEY_HOSTNAME|KEY_TIME"}, {23, "KEY_HOSTNAME|KEY_TIME"},
        {22, "KEY_HOSTNAME      ..."}, /* the text must fit in fewer than len bytes */
        {21, "KEY_HOSTNAME     ..."},  {8, "    ..."},
    };
    for (const auto& c : cases) {
        char buf[64] = "";
        describe_exporter_flags(d, buf, c.len);
        EXPECT_STREQ(buf, c.text) << c.len;
    }
    a_upflags[d].ff_exporter = 0;
    char buf[8] = "x";
    describe_exporter_flags(d, buf, sizeof buf);
    EXPECT_STREQ(buf, "x") << "nothing written without a pending key";
}

} // namespace
