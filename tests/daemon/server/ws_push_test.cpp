/* ws_push_test.cpp -- the real tavikwd with the stand-ins of push_agent.py
 * and send_sms.py in its BINDIR, called with curl as the user interface
 * calls it: the agent push with its push file, stream and lock, and SMS
 * sending through a router the test plays on 127.0.0.1 and ::1, with the
 * router's login scrambled by libtaviklenc as the user interface stores it. */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ids.h"
#include "rundaemon.h"
#include "taviklenc.h"
#include "testdb.h"
#include "wscurl.h"

namespace fs = std::filesystem;

namespace {

// scramble() encodes with this key and the daemon decodes with the one from its configuration.
// SendingThroughTheRouter gets the clear password back only while both are the same.
const char* const SCDKEY = "tavikw-test-scrambler-key"; /* the fixture's */

/* A directory holding the stand-ins, as BINDIR. */
struct StandinBin {
    // Each fixture gets its own copy, because the programs and the tests exchange files below it:
    // agents/seen.txt shows what a push received, and agents/release lets a held push go on.
    TempDir dir;
    StandinBin() {
        for (const char* f : {"push_agent.py", "send_sms.py"})
            fs::copy_file(std::string(TAVIK_SOURCE_DIR) + "/tests/standins/" + f,
                          dir.path + "/" + f);
    }
};

/* The SMS router: one JSON line in, the configured reply out, on
 * 127.0.0.1 and/or ::1 at one port. */
struct Router {
    // Both listeners share this port, so the SMS program needs a single port number whichever
    // address it tries.
    int port = free_port();
    std::vector<int> fds;
    // Read by serve() at each round and set by the destructor, hence atomic instead of guarded by
    // the mutex.
    std::atomic<bool> stop{false};
    // Guards got and reply, which the serving thread and the test thread both use. The descriptors
    // need no lock: they are complete before the thread starts and closed after it has ended.
    std::mutex m;
    std::vector<std::string> got; /* "<family> <line>" */
    std::string reply = "OK";
    std::thread t;

    // The IPv4 listener is opened first, so with both families it has index 0 in fds; serve()
    // relies on that to tell them apart.
    Router(bool v4, bool v6, std::string answer) : reply(std::move(answer)) {
        if (v4) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons((uint16_t)port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int one = 1;
            // Lets the bind succeed although earlier connections on the port may still be in
            // TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            EXPECT_EQ(bind(fd, (struct sockaddr*)&sa, sizeof sa), 0);
            listen(fd, 4);
            fds.push_back(fd);
        }
        if (v6) {
            int fd = socket(AF_INET6, SOCK_STREAM, 0);
            struct sockaddr_in6 sa = {};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons((uint16_t)port);
            sa.sin6_addr = in6addr_loopback;
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // Restricts this socket to IPv6, keeping the two listeners on the one port apart.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            EXPECT_EQ(bind(fd, (struct sockaddr*)&sa, sizeof sa), 0);
            listen(fd, 4);
            fds.push_back(fd);
        }
        // Must come last: serve() reads fds without a lock, so the vector may not grow once the
        // thread runs.
        t = std::thread([this] { serve(); });
    }
    // The join comes before the closes, otherwise serve() could poll or accept on closed
    // descriptors. An idle thread notices stop within the 100 ms poll timeout.
    ~Router() {
        stop = true;
        t.join();
        for (int fd : fds)
            close(fd);
    }
    // Handles one connection at a time: reads a line, records it, sends the reply and closes.
    void serve() {
        while (!stop) {
            std::vector<struct pollfd> p;
            for (int fd : fds)
                p.push_back({fd, POLLIN, 0});
            // The timeout bounds how long a stop request goes unnoticed; a timeout and a failed
            // poll both lead back to the check of stop.
            if (poll(p.data(), p.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < p.size(); i++) {
                if (!(p[i].revents & POLLIN))
                    continue;
                int c = accept(fds[i], nullptr, nullptr);
                std::string line;
                char ch;
                // Reads up to the line feed without waiting for the peer to close, since the peer
                // is still waiting for the reply. End of input or an error also ends the line,
                // which is then recorded as far as it came.
                while (read(c, &ch, 1) == 1 && ch != '\n')
                    line += ch;
                {
                    // The line is recorded before the reply goes out, so a test that has the
                    // daemon's answer already finds it in lines(). The inner block releases the
                    // mutex before answer() locks it again; std::mutex is not recursive.
                    std::lock_guard<std::mutex> g(m);
                    // A prefix is added only when both listeners exist, and then only for IPv4. A
                    // line from a router with one listener is therefore plain JSON and can be
                    // parsed as it is.
                    got.push_back(std::string(i == 0 && fds.size() == 2 ? "v4 " : "") + line);
                }
                std::string r = answer() + "\n";
                EXPECT_EQ(write(c, r.data(), r.size()), (ssize_t)r.size());
                close(c);
            }
        }
    }
    std::string answer() {
        std::lock_guard<std::mutex> g(m);
        return reply;
    }
    // Changes the reply and forgets the recorded lines under one lock, so counts taken afterwards
    // belong to the new reply alone.
    void set_reply(const std::string& r) {
        std::lock_guard<std::mutex> g(m);
        reply = r;
        got.clear();
    }
    // Returns a copy, so the caller can look through it while the serving thread goes on adding
    // lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
};

/* A credential scrambled as the user interface scrambles it. */
struct Scrambled {
    std::string hex;
    // Decoding needs these beside the bytes, so profile() and key() store them in columns of their
    // own.
    int salt, pepper, chilli, version;
};
// Encodes the text and copies the bytes as hexadecimal digits, ready for an SQL X'...' literal.
// The parameters are read back from the result, since the daemon must decode with the values
// actually used.
Scrambled scramble(const std::string& clear) {
    T_taviklenc_packed* p =
        taviklenc_encode(TAVIKLENC_MODE_RELAXED, clear.data(), (int)clear.size(), SCDKEY, nullptr,
                         TAVIKLENC_SALT_RANDOM, -1, -1, TAVIKLENC_VERSION_LAST);
    EXPECT_NE(p, nullptr);
    Scrambled s{"", p->salt, p->pepper, p->chilli, p->version};
    static const char* const hx = "0123456789abcdef";
    // Runs by the stored length, because scrambled bytes may include zeros that would end a C
    // string early.
    for (int i = 0; i < p->len; i++) {
        // The cast keeps the index in 0 to 15: a byte such as 0xA7 gives "a" and "7", while a
        // negative char shifted right would index before the table.
        s.hex += hx[(unsigned char)p->data[i] >> 4];
        s.hex += hx[(unsigned char)p->data[i] & 15];
    }
    EXPECT_NE(s.hex, "") << "scrambled bytes";
    // The packed data may be released only here, after its bytes and numbers have been copied into
    // s.
    taviklenc_free_packed_data(p);
    return s;
}

// Gives the form in which the SMS program reports a secret, two lower-case digits per byte: "pw"
// becomes "7077".
std::string hex(const std::string& s) {
    std::string h;
    static const char* const hx = "0123456789abcdef";
    for (unsigned char c : s) {
        h += hx[c >> 4];
        h += hx[c & 15];
    }
    return h;
}

// Gives each test an emptied database and fresh directories for the programs, secrets and
// credential files. Tests prepare their files, pass dirs() to a RunDaemon, call start() and then
// make their webservice calls.
class WsPush : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    StandinBin bin;
    TempDir secrets, sysdevs, keys, pwfiles;
    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
        testdb_exec(db, "DELETE FROM auth_profiles");
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
    }
    // Points the daemon's directory settings at this fixture. Two daemons built from it in one
    // test share the directories, which StartUpRemovesSecretLeftovers uses to let the second find
    // what the first left.
    std::map<std::string, std::string> dirs() {
        return {{"BINDIR", bin.dir.path},   {"SECRETSDIR", secrets.path},
                {"SYSDEVSDIR", sysdevs.path}, {"KEYSDIR", keys.path},
                {"PWFILESDIR", pwfiles.path}};
    }
    // Returns once the log reports the listeners, so no call comes too early. The number two
    // matters as well: the lock test needs one listener free while the other is busy with a push.
    void start(RunDaemon& d) {
        d.start();
        ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    }
    // Reads what the push program wrote down about its push file. The tests delete the file where
    // its mere existence is to prove that the program ran.
    std::string seen() {
        return read_file(bin.dir.path + "/agents/seen.txt");
    }
};

TEST_F(WsPush, AgentPushFileStreamAndLock) {
    RunDaemon d(dirs());
    start(d);
    T_devid_str ids;
    didstr_fast(ids, 77);
    const std::string idstr = ids;
    const std::string pw = pwfiles.path + "/pw.txt", key = keys.path + "/id_rsa";
    write_file(pw, "pw\n");
    write_file(key, "key\n");
    // Colons separate the fields of the push file, so those in the password arrive escaped:
    // pa:ss:word becomes pa\:ss\:word. The crtyp values 1, 2 and 3 give password, passfile and
    // keyfile, and a device id, if sent, becomes the last field.
    const struct {
        std::string params, file;
    } pushes[] = {
        {"daddr=10.0.0.5&crtyp=1&crstr=pa:ss:word", "10.0.0.5:password:pa\\:ss\\:word:remove"},
        {"daddr=10.0.0.6&crtyp=2&crstr=" + pw + "&idstr=" + idstr,
         "10.0.0.6:passfile:" + pw + ":remove:" + idstr},
        {"daddr=10.0.0.7&crtyp=3&crstr=" + key + "&nval=1&idstr=" + idstr,
         "10.0.0.7:keyfile:" + key + ":remove:" + idstr},
    };
    for (const auto& p : pushes) {
        WsAnswer w = ws_call(d.port, "puins?" + p.params);
        EXPECT_EQ(w.status, 200) << p.params;
        // The output is streamed while the program runs, so no length can be announced in the
        // header.
        EXPECT_EQ(w.head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(seen(), p.file + "\n600\n") << p.params;
        // Cutting at the first colon works because these rows use IPv4 addresses.
        const std::string addr = p.file.substr(0, p.file.find(':'));
        // Each output line, standard error included, becomes an object of its own with quotes and
        // line feeds escaped. The comma after the last one belongs to the expected text, and the
        // result code follows after the list.
        EXPECT_EQ(w.body, "{\n\"output\":[\n"
                          "{ \"line\": \"installing \\\"atavikw\\\" on " +
                              addr +
                              "\\n\" },\n"
                              "{ \"line\": \"note: standard error joins the output\\n\" },\n"
                              "{ \"line\": \"done\\n\" },\n"
                              "],\n\"operation_result\":{\n\"Code\":\"0\"}\n}\n")
            << p.params;
        // The push file holds the credential, so it must be gone as soon as the push is over.
        EXPECT_FALSE(fs::exists(secrets.path + "/ui_push_file.txt"));
    }

    // A failing program still has its output passed on; the failure shows in the code at the end
    // of the stream, not in the HTTP status.
    WsAnswer w = ws_call(d.port, "puins?daddr=fail&crtyp=1&crstr=x");
    EXPECT_NE(w.body.find("{ \"line\": \"push failed\\n\" },\n"), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("\"Code\":\"-256\""), std::string::npos) << w.body;

    /* Refused before anything is written or started. */
    fs::remove(bin.dir.path + "/agents/seen.txt");
    // Covers a crtyp outside 1 to 3, a missing credential, a malformed device id, a wrong nval, a
    // port after the host and a key path with colons. The encoded line feed and carriage return
    // matter because the push file is a single line.
    for (const char* bad : {"daddr=h&crtyp=0&crstr=x", "daddr=h&crtyp=4&crstr=x", "daddr=h&crtyp=1",
                            "daddr=h&crtyp=1&crstr=x&idstr=AAAA", "daddr=h&crtyp=1&crstr=x&nval=3",
                            "daddr=h:22&crtyp=1&crstr=x", "daddr=h%0a&crtyp=1&crstr=x",
                            "daddr=h&crtyp=3&crstr=/k:e:y", "daddr=h&crtyp=1&crstr=pw%0dx"}) {
        w = ws_call(d.port, std::string("puins?") + bad);
        EXPECT_EQ(w.status, 200) << bad;
        EXPECT_EQ(w.code, -2) << bad;
        EXPECT_EQ(w.desc, "Error parsing the request (not processed).") << bad;
    }
    EXPECT_FALSE(fs::exists(bin.dir.path + "/agents/seen.txt"));

    /* One push at a time: a second one and psnmp are turned away at once. */
    std::thread first([&] { w = ws_call(d.port, "puins?daddr=hold&crtyp=1&crstr=x"); });
    // The appearance of seen.txt shows that the push is under way and its lock held. The limit of
    // 20 seconds keeps a push that never starts from blocking the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(bin.dir.path + "/agents/seen.txt") &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    /* The listener busy with the push holds no other connection: each
     * probe is refused by the free one at once. */
    for (const char* busy : {"puins?daddr=h&crtyp=0&crstr=x", "psnmp"}) {
        // A probe that queued behind the push would run into the two-second limit and get no 507.
        // The first probe has an invalid crtyp, which on an idle daemon gives -2, so the lock is
        // tested before the parameters.
        WsAnswer b = ws_call(d.port, busy, {"--max-time", "2"});
        EXPECT_EQ(b.status, 507) << busy;
        EXPECT_EQ(b.body, "") << busy;
    }
    // Must precede the join, as the held push, and with it the thread, ends only after this file
    // appears.
    write_file(bin.dir.path + "/agents/release", "");
    first.join();
    EXPECT_NE(w.body.find("\"Code\":\"0\""), std::string::npos) << w.body;
    // With the lock free again, psnmp gets as far as its parameters and is refused for them
    // instead of with 507.
    w = ws_call(d.port, "psnmp?devid=1");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.code, -2);
    EXPECT_EQ(w.desc, "Error parsing the request (not processed).");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

TEST_F(WsPush, CredentialFilesAndAddresses) {
    const std::string pw = pwfiles.path + "/pw.txt", key = keys.path + "/id_rsa";
    write_file(pw, "pw\n");
    write_file(key, "key\n");
    // Three links for the key directory: to a file outside, to a valid key inside and to the
    // password directory. Together with the subdirectory they give paths that lie below the key
    // directory by name but must not be accepted.
    fs::create_symlink("/etc/passwd", keys.path + "/outside");
    fs::create_symlink(key, keys.path + "/inside");
    fs::create_symlink(pwfiles.path, keys.path + "/via");
    fs::create_directory(keys.path + "/sub");
    RunDaemon d(dirs());
    start(d);
    /* Refused with -2 before anything is written or started. */
    const struct {
        std::string params, why;
    } refused[] = {
        {"daddr=h&crtyp=3&crstr=/etc/shadow", "outside its directory"},
        {"daddr=h&crtyp=2&crstr=/etc/passwd", "outside its directory"},
        {"daddr=h&crtyp=3&crstr=" + keys.path + "/outside", "a link leading out"},
        {"daddr=h&crtyp=3&crstr=" + keys.path + "/inside", "a link, even inside"},
        {"daddr=h&crtyp=3&crstr=" + keys.path + "/via/pw.txt", "through a linked directory"},
        {"daddr=h&crtyp=3&crstr=" + keys.path + "/../" + fs::path(pwfiles.path).filename().string() +
             "/pw.txt",
         "out by .."},
        {"daddr=h&crtyp=3&crstr=" + keys.path + "/sub", "a directory"},
        {"daddr=h&crtyp=3&crstr=" + keys.path + "/missing", "no such file"},
        {"daddr=h&crtyp=3&crstr=" + pw, "a password file as key"},
        {"daddr=h&crtyp=2&crstr=" + key, "a key as password file"},
        {"daddr=h:22&crtyp=1&crstr=x", "a port is no address"},
        {"daddr=%5B%3A%3A1%5D:22&crtyp=1&crstr=x", "nor after IPv6"},
        {"daddr=1:2:3&crtyp=1&crstr=x", "not IPv6"},
        {"daddr=%3A%3A1%5D&crtyp=1&crstr=x", "half a bracket"},
    };
    for (const auto& c : refused) {
        WsAnswer w = ws_call(d.port, "puins?" + c.params);
        EXPECT_EQ(w.code, -2) << c.why;
        EXPECT_EQ(w.desc, "Error parsing the request (not processed).") << c.why;
        // Checked in each round, so a program started by mistake is reported with the row that
        // caused it.
        EXPECT_FALSE(fs::exists(bin.dir.path + "/agents/seen.txt")) << c.why;
    }
    /* Taken: IPv6 addresses as the address field allows, files in place. */
    const struct {
        std::string params, file;
    } taken[] = {
        {"daddr=%3A%3A1&crtyp=1&crstr=x", "::1:password:x:remove"},
        {"daddr=%5B%3A%3A1%5D&crtyp=1&crstr=x", "[::1]:password:x:remove"},
        {"daddr=fe80::1:2&crtyp=3&crstr=" + key, "fe80::1:2:keyfile:" + key + ":remove"},
        {"daddr=h&crtyp=2&crstr=" + keys.path + "/../" +
             fs::path(pwfiles.path).filename().string() + "/pw.txt",
         "h:passfile:" + keys.path + "/../" + fs::path(pwfiles.path).filename().string() +
             "/pw.txt:remove"},
    };
    for (const auto& c : taken) {
        WsAnswer w = ws_call(d.port, "puins?" + c.params);
        EXPECT_NE(w.body.find("\"Code\":\"0\""), std::string::npos) << c.params << w.body;
        EXPECT_EQ(seen(), c.file + "\n600\n") << c.params;
        // Without this, a push that wrote nothing would be compared with the file of the row
        // before.
        fs::remove(bin.dir.path + "/agents/seen.txt");
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

/* What a push or an SMS killed mid-way left is gone once the daemon is back;
 * files of other names stay. */
TEST_F(WsPush, StartUpRemovesSecretLeftovers) {
    const std::string push_file = secrets.path + "/ui_push_file.txt";
    {
        RunDaemon d(dirs());
        start(d);
        // The answer is ignored, as the kill below cuts it off.
        std::thread push([&] { ws_call(d.port, "puins?daddr=hold&crtyp=1&crstr=secret"); });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Once the program has noted the push file's content, that file must exist, so the kill
        // comes while the secret is on disk.
        while (!fs::exists(bin.dir.path + "/agents/seen.txt") &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // SIGKILL cannot be caught, so the daemon has no chance to remove the push file itself.
        // The expected status is 128 + 9 = 137.
        d.signal(SIGKILL);
        EXPECT_EQ(d.wait_exit(30), 128 + SIGKILL);
        write_file(bin.dir.path + "/agents/release", ""); /* the orphaned stand-in ends */
        // The thread refers to d, so it has to end before the daemon object leaves this block.
        push.join();
    }
    // Confirms that a leftover really exists; otherwise its absence after the second start would
    // prove nothing.
    EXPECT_TRUE(fs::exists(push_file));
    // A leftover is recognised by device_cred_ and exactly six letters or digits. The names to
    // keep miss this by one character less or more, a hyphen or a leading x; device_cred_dir000
    // fits the pattern but is a directory.
    const std::vector<std::string> gone = {"device_cred_Ab12Cd", "device_cred_999999"};
    const std::vector<std::string> kept = {"device_cred_Ab12C",  "device_cred_Ab12Cd7",
                                           "device_cred_Ab-2Cd", "xdevice_cred_Ab12Cd",
                                           "device_cred_dir000", "notes.txt"};
    for (const auto& f : gone)
        write_file(sysdevs.path + "/" + f, "decoded");
    // Both branches of the conditional must have the same type, hence the cast that drops the
    // result of create_directory.
    for (const auto& f : kept)
        f == "device_cred_dir000" ? (void)fs::create_directory(sysdevs.path + "/" + f)
                                  : write_file(sysdevs.path + "/" + f, "other");
    write_file(secrets.path + "/ui_push_file.txt.bak", "other");
    write_file(pwfiles.path + "/target", "other");
    // The link's name fits the pattern, so it checks that links are left alone and that nothing
    // happens to the file they point to.
    fs::create_symlink(pwfiles.path + "/target", sysdevs.path + "/device_cred_Lnk001");

    // Uses the same directories as the killed daemon; the clean-up has to be finished by the time
    // start() returns.
    RunDaemon d(dirs());
    start(d);
    EXPECT_FALSE(fs::exists(push_file));
    for (const auto& f : gone)
        EXPECT_FALSE(fs::exists(sysdevs.path + "/" + f)) << f;
    for (const auto& f : kept)
        EXPECT_TRUE(fs::exists(sysdevs.path + "/" + f)) << f;
    EXPECT_TRUE(fs::exists(secrets.path + "/ui_push_file.txt.bak"));
    EXPECT_TRUE(fs::is_symlink(sysdevs.path + "/device_cred_Lnk001"));
    EXPECT_EQ(read_file(pwfiles.path + "/target"), "other");
    EXPECT_NE(d.log().find("Removed the push file a stopped push left behind."),
              std::string::npos);
    // The count covers the two names in gone; the directory and the link that also fit the pattern
    // are not included.
    EXPECT_NE(d.log().find("Removed 2 SMS credential files stopped requests left behind."),
              std::string::npos);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

// Adds a router device with a login profile and two network interfaces to the push fixture. Tests
// that reach a router set its port in the environment before start() and then compare the daemon's
// answer with the lines the Router recorded.
class WsSms : public WsPush {
  protected:
    // The colon, the space and the quote would show up any splitting or quoting on the way to the
    // SMS program.
    const std::string password = "s3cr:et pass\"word";
    void SetUp() override {
        // The base must run first, since it resets the tables that are filled here.
        WsPush::SetUp();
        // Both devices use login profile 1, but only device 9 gets the label and the interfaces
        // below. Device 10 therefore serves as the one that is no system router.
        for (int id : {9, 10})
            testdb_exec(db, "INSERT INTO devices (id_device, devid, device_token, cert_token, "
                            "machine_id, dev_type, auth_profile) VALUES (" +
                                std::to_string(id) +
                                ", 'x', REPEAT('a', 32), REPEAT('b', 32), "
                                "'sms" +
                                std::to_string(id) + "', 5, 1)");
        testdb_exec(db, "INSERT INTO system_labels_map (id_device, id_system_label) VALUES (9, 3)");
        profile();
        // Interface 21 has an address of each family and may be linked, so a message has two
        // addresses to try. Interface 22 has an address but is not linkable, which must be enough
        // to refuse it.
        testdb_exec(db, "INSERT INTO device_netdevs (id, id_device, label, ipaddr, ip6addr, "
                        "is_linkable) VALUES (21, 9, 'lan', '127.0.0.1', '::1', 1), "
                        "(22, 9, 'wan', '127.0.0.1', NULL, 0)");
    }
    /* The router's login profile: a scrambled password, no key. */
    void profile() {
        // The row is deleted and inserted anew, so calling this again repairs a profile a test has
        // damaged and also drops any key.
        Scrambled s = scramble(password);
        testdb_exec(db, "DELETE FROM auth_profiles");
        testdb_exec(db, "INSERT INTO auth_profiles (id, username, ssh_pwd, pwd_version, pwd_salt, "
                        "pwd_pepper, pwd_chilli) VALUES (1, 'admin', X'" +
                            s.hex + "', " + std::to_string(s.version) + ", " +
                            std::to_string(s.salt) + ", " + std::to_string(s.pepper) + ", " +
                            std::to_string(s.chilli) + ")");
    }
    /* A scrambled key beside the password. */
    void key(const std::string& clear) {
        // Updates the row profile() created, so that has to run first; no WHERE is needed while
        // the table holds this one profile.
        Scrambled s = scramble(clear);
        testdb_exec(db, "UPDATE auth_profiles SET ssh_key = X'" + s.hex + "', key_version = " +
                            std::to_string(s.version) + ", key_salt = " + std::to_string(s.salt) +
                            ", key_pepper = " + std::to_string(s.pepper) +
                            ", key_chilli = " + std::to_string(s.chilli));
    }
    WsAnswer send(int port, const std::string& params) {
        return ws_call(port, "rasms?" + params);
    }
    // The directory starts out empty for each test, so any entry at all is a credential file left
    // behind.
    bool no_cred_file() {
        return fs::is_empty(sysdevs.path);
    }
};

TEST_F(WsSms, Validation) {
    RunDaemon d(dirs());
    start(d);
    // A request without faults, so that the refusals in the second table can come only from the
    // damaged profile.
    const std::string ok = "devid=9&daddr=%2B420123456&nval=21&text=Hello";
    // Faults in the request give -1, an unsuitable device or interface gives -12. Four digits are
    // too few while the five of 12345 pass, and 65 digits are too many. No Router runs here, so
    // each answer must come before any sending.
    const struct {
        std::string params;
        int code;
        const char* desc;
    } cases[] = {
        {"devid=9&daddr=12345&nval=21", -1,
         "Required parameter missing (DeviceID, MSISDN, Interface ID, Message text)."},
        {"devid=0&daddr=12345&nval=21&text=a", -1, "Selected SMS-sending device does not exist."},
        {"devid=70000&daddr=12345&nval=21&text=a", -1,
         "Selected SMS-sending device does not exist."},
        {"devid=40&daddr=12345&nval=21&text=a", -1, "Selected SMS-sending device does not exist."},
        {"devid=9&daddr=1234&nval=21&text=a", -1, "Target number is too short."},
        {"devid=9&daddr=12a45&nval=21&text=a", -1, "Target number contains invalid character."},
        /* Refused whole, never cut into another number or a shorter text. */
        {"devid=9&daddr=" + std::string(65, '1') + "&nval=21&text=a", -1,
         "Target number is too long."},
        {"devid=9&daddr=" + std::string(261, '1') + "&nval=21&text=a", -1,
         "Target number is too long."},
        {"devid=9&daddr=12345&nval=21&text=" + std::string(5000, 'x'), -1,
         "Message text is too long."},
        {"devid=9&daddr=12345&nval=21&text=", -1, "Cannot send empty message"},
        {"devid=9&daddr=12345&nval=21&text=say%22hi", -1,
         "Message text contains disallowed character."},
        {"devid=9&daddr=12345&nval=21&text=a%09b", -1,
         "Message text contains disallowed character."},
        {"devid=9&daddr=12345&nval=21&text=caf%C3%A9", -1,
         "Message text contains disallowed character."},
        {"devid=10&daddr=12345&nval=21&text=a", -12,
         "The selected device is either not a system router or does not have linkable network "
         "interface with address to connect to. Assign sms system label and link one interface "
         "with IP address."},
        {"devid=9&daddr=12345&nval=22&text=a", -12,
         "The selected device is either not a system router or does not have linkable network "
         "interface with address to connect to. Assign sms system label and link one interface "
         "with IP address."},
    };
    for (const auto& c : cases) {
        WsAnswer w = send(d.port, c.params);
        EXPECT_EQ(w.status, 200) << c.params;
        EXPECT_EQ(w.code, c.code) << c.params;
        EXPECT_EQ(w.desc, c.desc) << c.params;
    }
    /* Login data the router's profile lacks. */
    const struct {
        const char* sql;
        const char* desc;
    } profiles[] = {
        {"UPDATE auth_profiles SET username = ''",
         "The assigned authentication profile is missing username to connect to device."},
        {"UPDATE auth_profiles SET ssh_pwd = NULL, ssh_key = ''",
         "The assigned authentication profile is missing both SSH password and SSH key (or both "
         "empty). Provide at least one of these."},
        {"UPDATE auth_profiles SET pwd_salt = NULL",
         "The assigned authentication profile password specs is missing some critical data."},
    };
    for (const auto& p : profiles) {
        testdb_exec(db, p.sql);
        WsAnswer w = send(d.port, ok);
        EXPECT_EQ(w.code, -12) << p.sql;
        EXPECT_EQ(w.desc, p.desc) << p.sql;
        // Restores the intact profile, so the next statement is tested on its own.
        profile();
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
    EXPECT_TRUE(no_cred_file());
}

TEST_F(WsSms, SendingThroughTheRouter) {
    RunDaemon d(dirs());
    Router router(false, true, "OK"); /* IPv6 only: the IPv4 attempt fails */
    // A process gets its environment when it is started, so the port must be set before the daemon
    // is, for the SMS program to inherit it.
    setenv("TAVIK_TEST_SMS_PORT", std::to_string(router.port).c_str(), 1);
    start(d);
    const std::string params = "devid=9&daddr=%2B420123456&nval=21&text=Hello%20there";
    WsAnswer w = send(d.port, params);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.code, 0) << w.desc;
    EXPECT_EQ(w.desc, "SMS send successfully.");
    // One line means that the IPv4 attempt reached nobody and the message went out once. The check
    // is fatal because the first element is read next.
    ASSERT_EQ(router.lines().size(), 1u);
    json_object* j = json_tokener_parse(router.lines()[0].c_str());
    ASSERT_NE(j, nullptr) << router.lines()[0];
    // A missing field yields an empty string, so it fails the comparison instead of crashing. The
    // values belong to j, which may be released only after the last use.
    auto field = [&](const char* k) {
        json_object* v = nullptr;
        json_object_object_get_ex(j, k, &v);
        return std::string(v ? json_object_get_string(v) : "");
    };
    EXPECT_EQ(field("secret"), hex(password)); /* exactly the decoded bytes */
    EXPECT_EQ(field("login"), "admin");
    EXPECT_EQ(field("mode"), "passwd");
    EXPECT_EQ(field("msisdn"), "+420123456");
    EXPECT_EQ(field("message"), "Hello there");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // the rest of the name varies.
    EXPECT_EQ(field("file").rfind(sysdevs.path + "/device_cred_", 0), 0u) << field("file");
    json_object_put(j);
    // The program was given a credential file, and it must be removed by the time the answer is
    // back.
    EXPECT_TRUE(no_cred_file());
    EXPECT_EQ(d.log().find(password), std::string::npos);

    /* A key is used before the password; an empty one is not. */
    key("-----BEGIN KEY-----\nabc\n");
    EXPECT_EQ(send(d.port, params).code, 0);
    // Empties the key but leaves its version and salt columns set, so the choice must depend on
    // the key's content.
    testdb_exec(db, "UPDATE auth_profiles SET ssh_key = ''");
    EXPECT_EQ(send(d.port, params).code, 0);
    auto got = router.lines();
    // The recorded lines were never cleared, so index 0 is the first message, 1 the one with the
    // key and 2 the one with the empty key.
    ASSERT_EQ(got.size(), 3u);
    // Compares raw text, so it depends on mode standing directly before secret and on the spacing
    // in the program's JSON.
    EXPECT_NE(got[1].find("\"mode\": \"keyfile\", \"secret\": \"" +
                          hex("-----BEGIN KEY-----\nabc\n") + "\""),
              std::string::npos)
        << got[1];
    EXPECT_NE(got[2].find("\"mode\": \"passwd\", \"secret\": \"" + hex(password) + "\""),
              std::string::npos)
        << got[2];
    EXPECT_TRUE(no_cred_file());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

TEST_F(WsSms, EveryAttemptFailing) {
    RunDaemon d(dirs());
    // The description collects one line per address, IPv4 first. In the second row each of the two
    // invalid bytes is replaced by its own U+FFFD, which is EF BF BD in UTF-8.
    const struct {
        const char* reply;
        std::string desc;
    } cases[] = {
        {"BUSY", "SMS via 127.0.0.1 returned router refused: BUSY\n"
                 "SMS via ::1 returned router refused: BUSY\n"},
        /* What the program printed is not UTF-8: replaced in the answer. */
        {"\xff\xfe", "SMS via 127.0.0.1 returned router refused: \xEF\xBF\xBD\xEF\xBF\xBD\n"
                     "SMS via ::1 returned router refused: \xEF\xBF\xBD\xEF\xBF\xBD\n"},
        /* Killed by a signal is not sent, whatever its status byte says. */
        {"KILL", "SMS via 127.0.0.1 returned killed while sending\n"
                 "SMS via ::1 returned killed while sending\n"},
    };
    Router router(true, true, "");
    setenv("TAVIK_TEST_SMS_PORT", std::to_string(router.port).c_str(), 1);
    start(d);
    for (const auto& c : cases) {
        // Also clears the recorded lines, which the count of 2 in each round relies on.
        router.set_reply(c.reply);
        WsAnswer w = send(d.port, "devid=9&daddr=12345&nval=21&text=x");
        EXPECT_EQ(w.code, -7) << c.reply;
        EXPECT_EQ(w.desc, c.desc) << c.reply;
        EXPECT_TRUE(json_valid_utf8(w.body)) << w.body;
        // One line per address: a refusal by the first does not stop the second attempt, and
        // neither address is tried twice.
        EXPECT_EQ(router.lines().size(), 2u) << c.reply;
        // The credential file must also go when sending fails or the program is killed and cannot
        // clean up itself.
        EXPECT_TRUE(no_cred_file()) << c.reply;
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

} // namespace
