/* agent_test.cpp -- the agent protocol over loopback sockets against the
 * front end's real listener threads in this process, on the test
 * configuration: registration bodies and its row in the private MariaDB
 * (written by the real todb_syncer thread), known machines, preferred ids,
 * the error answers byte for byte, a full registry, the certificate update
 * decrypted by openssl, and many clients registering at once. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "listeners.h"
#include "mongrps.h"
#include "registry.h"
#include "testdb.h"
#include "testutil.h"
#include "todb_syncer.h"

/* Defined by the daemon's entry point. */
const T_ver_mmp quvex_version = {2, 0, 2, 0};

namespace {

// A list of pairs and not a map, so the parts are sent in the order written and a test can leave
// out or append single fields.
typedef std::vector<std::pair<std::string, std::string>> Fields;

/* One multipart POST to /d/<letter>; the answer's status line and body. */
std::pair<std::string, std::string> post(char letter, const Fields& fields) {
    // The body is built first because the header has to state its exact length.
    std::string body;
    for (const auto& f : fields)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" +
                f.second + "\r\n";
    body += "--XyZ--\r\n";
    std::string req = std::string("POST /d/") + letter + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + body;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listen_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // If connecting or sending fails, out stays empty and both returned strings are empty, which
    // the callers' comparisons then report.
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
        char b[65536];
        struct pollfd pf = {fd, POLLIN, 0};
        // Reads until the server closes the connection. The 15 seconds apply to each wait for more
        // data, not to the whole answer.
        while (poll(&pf, 1, 15000) > 0) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0)
                break;
            out.append(b, n);
        }
    }
    close(fd);
    size_t head = out.find("\r\n\r\n");
    // An answer without the blank line that ends the header gives an empty body.
    return {out.substr(0, out.find("\r\n")), head == std::string::npos ? "" : out.substr(head + 4)};
}

const std::string servid = "tavikw-local-0001";

Fields reg(const std::string& machid, const std::string& protocol = "2") {
    return {{"device_type", "linux"}, {"protocol_version", protocol}, {"machine_id", machid},
            {"server_id", servid}};
}

/* "ABCD:<32 hex>:<32 hex>:" and the delay. */
bool reg_answer(const std::string& a, const std::string& delay) {
    // The size is checked first, which makes the fixed positions valid: id at 0 to 3, first token
    // at 5 to 36, second at 38 to 69, delay from 71. With the delay "0" the answer has 72
    // characters.
    if (a.size() != 71 + delay.size() || a[4] != ':' || a[37] != ':' || a[70] != ':' ||
        a.substr(71) != delay)
        return false;
    for (int i = 0; i < 4; i++)
        if (!strchr(didchars, a[i]))
            return false;
    for (int i : {5, 38})
        for (int k = i; k < i + 32; k++)
            if (!strchr("0123456789abcdef", a[k]))
                return false;
    return true;
}

/* The certificate of a "0::0" answer, decrypted with the tokens of the
 * registration answer, is the fixture's. */
void expect_fixture_cert(const std::string& body, const std::string& answer) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(body.substr(0, 6), "0::0\r\n");
    TempDir tmp;
    // openssl reads base64 line by line, so the text is given a final newline.
    write_file(tmp.path + "/b64", body.substr(6) + "\n");
    // AES-128 takes a key and an initial vector of 16 bytes, 32 hex digits each. The device token
    // is the key and the certificate token the vector.
    RunResult r = run_program({"/usr/bin/openssl", "enc", "-d", "-aes-128-cbc", "-base64", "-K",
                               answer.substr(5, 32), "-iv", answer.substr(38, 32), "-in",
                               tmp.path + "/b64"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(TAVIK_SOURCE_DIR "/tests/fixtures/server.pem"));
}

// The valid flag is dropped, so the number means something only if the answer was a proper
// registration.
T_devid devnum(const std::string& answer) {
    int valid = 0;
    return (T_devid)didstr_tonum(answer.substr(0, 4).c_str(), &valid);
}

class Agent : public ::testing::Test {
  protected:
    // Runs once for the suite. The listeners and the device registry are shared by all tests
    // below, which is why each uses machine ids of its own.
    static void SetUpTestSuite() {
        // Set before quvlib_init so that the library starts on the fixture configuration.
        setenv("TAVIKPATH", TAVIK_FIXTURE_CONF, 1);
        ASSERT_EQ(quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300), 0);
        init_device_locks();
        // Marks every initialisation step up to and including INIT_ALLGREEN, since no daemon start
        // runs here to do it.
        for (int f = 0; f <= INIT_ALLGREEN; f++)
            initcounter_add(f);
        // This connection serves only dcl_init and is closed before the listeners start.
        MYSQL* db = open_db("agent_test", "setup", QDL_ERR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dcl_init(db), 0);
        close_db("agent_test", "setup", &db);
        // The first test locks and reads mongrps, so a group has to exist by then.
        mongrp_append(1);
        stop.store(0);
        listen_port = free_port();
        ASSERT_TRUE(listeners_start(2));
        // Waits at most 1000 times 10 ms, about 10 seconds, for both listeners. atomic_ref is
        // needed because other threads write these plain fields.
        for (int t = 0; t < 1000 && !(std::atomic_ref<int>(listener_threads[0].active).load() &&
                                      std::atomic_ref<int>(listener_threads[1].active).load());
             t++)
            usleep(10000);
    }
    static void TearDownTestSuite() {
        // Each of the two listener threads must end with the result 0.
        EXPECT_EQ(listeners_finish(2), std::vector<int>(2, 0));
    }
    static std::string cert_dir() {
        return std::string(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_BINDIR)) + "/ssl";
    }
};

TEST_F(Agent, RegistrationAnswerRegistryAndRow) {
    MYSQL* admin = testdb_connect();
    ASSERT_NE(admin, nullptr);
    // Removes rows of earlier runs, which could otherwise carry the same id_device as the new
    // registration.
    testdb_exec(admin, "DELETE FROM devices");
    /* The real memory-to-database thread, as the daemon runs it. */
    T_thread_info ti{};
    // Lock and condition must be ready before the thread starts, since it is signalled through
    // this structure at the end.
    pthread_mutex_init(&ti.cond_lock, nullptr);
    pthread_cond_init(&ti.cond, nullptr);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, todb_syncer, &ti), 0);

    auto r = post('r', reg("row-machine"));
    EXPECT_EQ(r.first, "HTTP/1.1 200 OK");
    ASSERT_TRUE(reg_answer(r.second, "0")) << r.second;
    EXPECT_EQ(r.second.size(), 4u + 1 + 32 + 1 + 32 + 2);
    T_devid d = devnum(r.second);
    // The tokens sent to the agent must be the ones held in the registry, because later answers
    // are encrypted with them.
    EXPECT_TRUE(device_flags(d).load() & POS_USED);
    EXPECT_EQ(r.second.substr(5, 32), d_devices[d].dev_token);
    EXPECT_EQ(r.second.substr(38, 32), d_devices[d].cert_token);
    // The listener threads can change the device set, so it is read under the group's lock.
    pthread_mutex_lock(&mongrps->lock);
    EXPECT_EQ(mongrps->devices->count(d), 1u);
    pthread_mutex_unlock(&mongrps->lock);

    std::string row;
    auto t0 = std::chrono::steady_clock::now();
    // The agent gets its answer before the row is sure to be stored, so the table is polled every
    // 100 ms for up to 6 seconds.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(6) && row.empty()) {
        row = testdb_value(admin, "SELECT CONCAT_WS(':', devid, device_token, cert_token, "
                                  "machine_id) FROM devices WHERE id_device = " +
                                      std::to_string(d));
        usleep(100000);
    }
    // The query joins the columns with colons in the answer's own layout. Its first 4+1+32+1+32 =
    // 70 characters can therefore be compared directly, followed by the machine id.
    EXPECT_EQ(row, r.second.substr(0, 70) + ":row-machine");
    // ti lives on this test's stack, so the thread has to be ended and joined before the test
    // returns. Its result is freed here.
    signal_thread_direct(&ti, STT_TERMINATE, 1);
    void* res = nullptr;
    pthread_join(t, &res);
    free(res);
    mysql_close(admin);
}

TEST_F(Agent, KnownMachineAndPreferredIds) {
    auto first = post('r', reg("known-1")).second;
    T_devid d = devnum(first);
    /* Protocol 2: the same registration back, delay 20, nothing new. */
    EXPECT_EQ(post('r', reg("known-1")).second, first.substr(0, 70) + ":20");
    /* Protocol 1 ignores the machine id: a new device. */
    auto v1 = post('r', reg("known-1", "1")).second;
    ASSERT_EQ(v1.size(), 72u);
    EXPECT_NE(devnum(v1), d);

    // Four characters and the terminating zero.
    char want[5];
    didstr_fast(want, 4321);
    // The number must be free beforehand, or the next answer would say nothing about the
    // preference.
    ASSERT_FALSE(device_flags(4321).load() & POS_USED);
    Fields f = reg("pref-1");
    f.push_back({"preferred_devid", want});
    EXPECT_EQ(devnum(post('r', f).second), 4321);
    f = reg("pref-2");
    f.push_back({"preferred_devid", want}); /* used now: another number */
    T_devid other = devnum(post('r', f).second);
    EXPECT_TRUE(other != 4321 && other != 0);
    f = reg("pref-3");
    f.push_back({"preferred_devid", "abc!"}); /* invalid: ignored */
    // 72 characters mean a one-digit delay and thus a new registration; a known machine's answer,
    // with delay 20, has 73.
    EXPECT_EQ(post('r', f).second.size(), 72u);
}

TEST_F(Agent, ErrorAnswersExact) {
    // An id of 181 characters is refused with the same answer as a missing one.
    const std::string longid(181, 'm');
    // The rows also fix the order of the checks. For 'r' it is device type, protocol, machine id,
    // server id: the toaster row lacks a machine id too, but still gets JJJJ. For 'j' the server
    // id comes before the preferred id and the machine id.
    struct {
        char kind;
        Fields fields;
        // A missing server id gives the delay 3600, a wrong one 600. The id with an added "x" is
        // refused, so the whole text is compared and not just its beginning.
        const char* body;
    } cases[] = {
        {'r', {{"protocol_version", "2"}, {"server_id", servid}}, "JJJJ:::3600"},
        {'r', {{"device_type", "toaster"}, {"protocol_version", "2"}}, "JJJJ:::3600"},
        {'r', {{"device_type", "linux"}, {"server_id", servid}}, "KKKK:::3600"},
        {'r', {{"device_type", "linux"}, {"protocol_version", "x"}}, "KKKK:::3600"},
        {'r', {{"device_type", "linux"}, {"protocol_version", "2"}, {"server_id", servid}},
         "MMMM:::3600"},
        {'r', reg(longid), "MMMM:::3600"},
        {'r', {{"device_type", "linux"}, {"protocol_version", "1"}}, "IIII:::3600"},
        {'r', {{"device_type", "linux"}, {"protocol_version", "1"}, {"server_id", "other\x1b"}},
         "IIII:::600"},
        {'r', {{"device_type", "linux"}, {"protocol_version", "1"}, {"server_id", servid + "x"}},
         "IIII:::600"},
        {'j', {{"protocol_version", "2"}}, "JJJJ:3600"},
        {'j', {{"device_type", "snmp"}}, "KKKK:3600"},
        {'j', {{"device_type", "snmp"}, {"protocol_version", "1"}}, "KKKK:3600"},
        {'j', {{"device_type", "snmp"}, {"protocol_version", "2"}}, "IIII:3600"},
        {'j', {{"device_type", "snmp"}, {"protocol_version", "2"}, {"server_id", "x"}}, "IIII:600"},
        {'j', {{"device_type", "snmp"}, {"protocol_version", "2"}, {"server_id", servid},
               {"preferred_devid", "QQQQ"}}, "EEEE:600"},
        {'j', {{"device_type", "snmp"}, {"protocol_version", "2"}, {"server_id", servid},
               {"machine_id", ""}}, "MMMM:3600"},
        {'j', {{"device_type", "snmp"}, {"protocol_version", "2"}, {"server_id", servid},
               {"machine_id", "m"}}, ":0"},
        {'c', {{"server_id", servid}}, "9::3600"},
        {'c', {{"protocol_version", "0"}}, "9::3600"},
        {'c', {{"protocol_version", "2"}}, "10::3600"},
        {'c', {{"protocol_version", "2"}, {"server_id", "y"}}, "10::600"},
        {'c', {{"protocol_version", "2"}, {"server_id", servid}}, "1::600"},
        {'c', {{"protocol_version", "2"}, {"server_id", servid}, {"device_id", "ZZZ"}}, "1::3600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.kind) + " -> " + c.body);
        auto r = post(c.kind, c.fields);
        // A refusal is still a successful HTTP exchange; the error is only in the body.
        EXPECT_EQ(r.first, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.second, c.body);
    }
    /* Not served yet: header only. */
    auto d = post('d', reg("x"));
    EXPECT_EQ(d.first, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(d.second, "");
}

TEST_F(Agent, FullRegistryAnswersAtOnce) {
    std::vector<uint16_t> saved(DEVID_SLOTS);
    // Starts at 1 because 0 is not a device number.
    for (int i = 1; i < DEVID_SLOTS; i++) {
        saved[i] = device_flags((T_devid)i).load();
        // A free slot marked DELETED is not handed out, so the registry looks full without
        // thousands of registrations. Used slots keep their flags.
        if (!(saved[i] & POS_USED))
            device_flags((T_devid)i).fetch_or(DELETED);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post('r', reg("no-room")).second, "EEEE:::600");
    // The refusal must come promptly; a search that kept trying for a free number would exceed the
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Puts back the saved flags, so that the following tests find free numbers again.
    for (int i = 1; i < DEVID_SLOTS; i++)
        device_flags((T_devid)i).store(saved[i]);
}

TEST_F(Agent, CertificateUpdateDecryptsToTheFixture) {
    namespace fs = std::filesystem;
    fs::create_directories(cert_dir());
    // Without a certificate file the request is answered with "2::0". The file is copied in
    // afterwards while the listeners keep running, so they must pick it up without a restart.
    fs::remove(cert_dir() + "/server.pem");
    std::string answer = post('r', reg("cert-machine")).second;
    T_devid d = devnum(answer);
    Fields f = {{"protocol_version", "2"}, {"server_id", servid}, {"device_id", answer.substr(0, 4)}};
    EXPECT_EQ(post('c', f).second, "2::0");

    fs::copy_file(TAVIK_SOURCE_DIR "/tests/fixtures/server.pem", cert_dir() + "/server.pem",
                  fs::copy_options::overwrite_existing);
    std::string body = post('c', f).second;
    expect_fixture_cert(body, answer);

    // The tokens are still there, so the refusal comes from the flag alone. It is cleared again
    // afterwards to leave the registry as it was.
    device_flags(d).fetch_or(DELETED);
    EXPECT_EQ(post('c', f).second, "1::3600");
    device_flags(d).fetch_and((uint16_t)~DELETED);
}

/* A slot whose tokens are being written (its update lock held, as while a
 * device is loaded) is answered with the tokens it ends up with. */
TEST_F(Agent, CertificateUpdateWaitsForTokensBeingWritten) {
    namespace fs = std::filesystem;
    fs::create_directories(cert_dir());
    fs::copy_file(TAVIK_SOURCE_DIR "/tests/fixtures/server.pem", cert_dir() + "/server.pem",
                  fs::copy_options::overwrite_existing);
    std::string answer = post('r', reg("cert-loading")).second;
    ASSERT_TRUE(reg_answer(answer, "0")) << answer;
    T_devid d = devnum(answer);
    Fields f = {{"protocol_version", "2"}, {"server_id", servid}, {"device_id", answer.substr(0, 4)}};

    T_device_data* dd = &d_devices[d];
    char dev_token[DEV_TOKEN_SIZE], cert_token[DEV_TOKEN_SIZE];
    // The test takes the role of the loading thread: it holds the update lock while the tokens are
    // blank.
    lock_deviceupd(d, LCK_NOLOCKER, 0);
    memcpy(dev_token, dd->dev_token, sizeof dev_token);
    memcpy(cert_token, dd->cert_token, sizeof cert_token);
    dd->dev_token[0] = dd->cert_token[0] = '\0';
    std::string body;
    std::thread client([&] { body = post('c', f).second; });
    // Gives the request 300 ms to arrive at the locked slot. An answer made without waiting would
    // use the blank tokens and fail the decryption below.
    usleep(300000);
    memcpy(dd->dev_token, dev_token, sizeof dev_token);
    memcpy(dd->cert_token, cert_token, sizeof cert_token);
    unlock_deviceupd(d);
    // body is written by the client thread, so it may be read only after the join.
    client.join();

    expect_fixture_cert(body, answer);
}

/* 8 clients x 200 registrations, half of the machine ids shared by all. */
TEST_F(Agent, ManyClientsRegisterAtOnce) {
    // Sized before the threads start, and each client appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<std::pair<std::string, std::string>>> got(8);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++)
        clients.emplace_back([c, &got] {
            for (int i = 0; i < 200; i++) {
                // Odd i gives 100 ids that all clients send, even i gives 100 ids for each client
                // alone.
                std::string mid = i % 2 ? "shared-" + std::to_string(i)
                                        : "own-" + std::to_string(c) + "-" + std::to_string(i);
                got[c].push_back({mid, post('r', reg(mid)).second});
            }
        });
    for (auto& t : clients)
        t.join();
    std::map<std::string, std::set<T_devid>> by_mid;
    std::map<T_devid, std::string> by_dev;
    for (auto& g : got)
        for (auto& [mid, ans] : g) {
            // Whoever registers a shared id first gets the delay 0, those who find it known get
            // 20.
            ASSERT_TRUE(reg_answer(ans, "0") || reg_answer(ans, "20")) << ans;
            T_devid d = devnum(ans);
            by_mid[mid].insert(d);
            // emplace keeps an existing entry, so if the number was seen before, the entry still
            // names the first machine and the comparison uncovers a number given out twice.
            auto [it, fresh] = by_dev.emplace(d, mid);
            EXPECT_EQ(it->second, mid) << "device " << d << " given to two machines";
        }
    // 800 own ids and 100 shared ones: 1600 requests must leave 900 machines.
    EXPECT_EQ(by_mid.size(), 8u * 100 + 100);
    // One number per id: all eight clients got the same device for a shared id, even when they
    // asked at the same moment.
    for (auto& [mid, devs] : by_mid)
        EXPECT_EQ(devs.size(), 1u) << mid;
    // The map belongs to the running listeners, so it is read under their lock. It must hold the
    // same number that the clients were given.
    pthread_mutex_lock(&newdevice_lock);
    for (auto& [mid, devs] : by_mid)
        EXPECT_EQ(machid_devid_map.at(mid), *devs.begin());
    pthread_mutex_unlock(&newdevice_lock);
}

} // namespace
