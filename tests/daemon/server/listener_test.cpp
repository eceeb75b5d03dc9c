/* listener_test.cpp -- the real listener threads in the test process on a
 * free loopback port, each with its connection to the private MariaDB,
 * driven by Debian's curl and by raw sockets: classification, framing,
 * multipart bodies byte for byte, answers to slow readers, the deadline,
 * set-up failures and the shutdown of eight listeners on one port. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/logfile.h"
#include "dashboard.h"
#include "listeners.h"
#include "testdb.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// text holds the whole reply, status line and headers included. A failed connect also sets reset,
// and then seconds stays 0.
struct Reply {
    std::string text;
    bool reset = false;
    double seconds = 0;
};

/* Sends the pieces (pausing pause_ms after each) and reads until the server
 * closes; a reset is noted. reader_pause_ms slows the reading down. */
Reply raw(int port, const std::vector<std::string>& pieces, int pause_ms = 0,
          int reader_pause_ms = 0) {
    auto t0 = std::chrono::steady_clock::now();
    Reply r;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A slow reader gets a small receive buffer, so the server's sends soon stall instead of
    // vanishing into the kernel. It is set before connect because the TCP window is negotiated
    // there.
    if (reader_pause_ms) {
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        r.reset = true;
        return r;
    }
    for (const std::string& p : pieces) {
        // A server may answer and close before all pieces are sent. MSG_NOSIGNAL turns the SIGPIPE
        // into an error, which ends only the sending, so the answer is still read below. An empty
        // piece sends nothing and returns 0, so it does not count as a failure.
        if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0)
            break;
        if (pause_ms)
            usleep(pause_ms * 1000);
    }
    char b[65536];
    for (;;) {
        struct pollfd pf = {fd, POLLIN, 0};
        // Each wait for data is limited to 15 s. When it runs out, the reply so far is returned
        // and reset stays false.
        if (poll(&pf, 1, 15000) <= 0)
            break;
        ssize_t n = recv(fd, b, reader_pause_ms ? 8192 : sizeof b, 0);
        // 0 is an orderly close and leaves reset as it is; only an error with ECONNRESET sets it.
        // Bytes received before it stay in text.
        if (n < 0)
            r.reset = errno == ECONNRESET;
        if (n <= 0)
            break;
        r.text.append(b, n);
        if (reader_pause_ms)
            usleep(reader_pause_ms * 1000);
    }
    close(fd);
    r.seconds = since(t0);
    return r;
}

// Without a line end, find gives npos and the whole reply is returned, so an empty reply gives an
// empty status.
std::string status(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}
// Cuts at the first blank line, so blank lines within the body are kept. A reply without one gives
// "".
std::string body(const std::string& reply) {
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? "" : reply.substr(p + 4);
}

// The boundary goes into the header only. mp_body must already be delimited with the same one,
// unless the case wants a request that is refused.
std::string mp_request(const std::string& path, const std::string& mp_body,
                       const std::string& boundary = "XyZ") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(mp_body.size()) + "\r\nContent-Type: multipart/form-data; boundary=" +
           boundary + "\r\n\r\n" + mp_body;
}

const std::string one_field =
    "--XyZ\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nABCD\r\n--XyZ--\r\n";

/* Listener threads of this test. */
class Listeners : public LogFileTest {
  protected:
    int port = 0;
    // Number of listeners still to be joined. finish() sets it back to 0, which tells TearDown
    // that nothing is left running.
    int count = 0;

    void SetUp() override {
        LogFileTest::SetUp();
        g_config_legacy_read = 1;
        ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
        ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
        for (int f = 0; f <= INIT_ALLGREEN; f++)
            initcounter_add(f);
        /* Each listener takes a change-log token of the real registry. */
        if (!std::atomic_ref<uint16_t>(dcl.initialized).load()) {
            // Needed only while the registry is not initialized. The connection serves this step
            // alone and is closed again, as each listener opens its own.
            MYSQL* db = open_db("Listeners", "setup", QDL_ERR, 0);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(dcl_init(db), 0);
            close_db("Listeners", "setup", &db);
        }
        // A listener that fails its set-up leaves stop at 1, so it is cleared before any listener
        // starts.
        stop.store(0);
        port = free_port();
        // The daemon's global gets the same port the clients use, and it has to be set before
        // start().
        listen_port = port;
    }
    void TearDown() override {
        // Joins the listeners of tests that did not call finish() themselves, also after a failed
        // ASSERT, so no thread runs on into the next test. Each must have ended with 0.
        if (count) {
            EXPECT_EQ(finish(), std::vector<int>(count, 0));
        }
        stop.store(0);
        LogFileTest::TearDown();
    }
    void start(int n) {
        count = n;
        ASSERT_TRUE(listeners_start(n));
    }
    /* Waits until every listener is active or has failed. */
    bool all_active() {
        // Polls up to 1000 times at 10 ms, about 10 s. The flags are summed, so one listener that
        // never becomes active makes the result false, but only after the full time.
        for (int t = 0; t < 1000; t++) {
            int up = 0;
            for (int i = 0; i < count; i++)
                up += std::atomic_ref<int>(listener_threads[i].active).load();
            if (up == count)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::vector<int> finish() {
        std::vector<int> r = listeners_finish(count);
        count = 0;
        return r;
    }
    RunResult curl(std::vector<std::string> args) {
        // -i puts the headers into the output, so status() and body() work on it as on a raw
        // reply. The empty Expect header keeps curl from asking for a "100 Continue", which would
        // come before the real status line.
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S", "-i", "-H", "Expect:"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

} // namespace

TEST_F(Listeners, ClassifiesOverTheSocket) {
    debuglevels[QDAL_DEVDATA] = QDL_DEBUG;
    start(2);
    ASSERT_TRUE(all_active());
    /* A short code names the first webservice it begins: "da" the dashboard. */
    char* dash = get_dashboard();
    const std::string dashboard = dash;
    quvlib_free(dash, nullptr);
    // The expected bodies echo the parsed request: the type, then for each field its index in
    // supported_fields, its kind and its length, then the value. "3/3/4" is device_id (index 3), a
    // plain field (kind 3), with the 4 bytes of "ABCD".
    const struct {
        std::string request, status, body;
    } cases[] = {
        {mp_request("/d/register", one_field), "HTTP/1.1 200 OK", "type:0\n3/3/4\nABCD\n"},
        {mp_request("/p/d/d", one_field), "HTTP/1.1 200 OK", "type:2\n3/3/4\nABCD\n"},
        {"GET /g/da HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", dashboard},
        {"GET /g/d HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /p/g/dashb HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
        {"PUT /d/d HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"POST /x/d HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
    };
    for (const auto& c : cases) {
        Reply r = raw(port, {c.request});
        EXPECT_EQ(status(r.text), c.status) << c.request;
        EXPECT_EQ(body(r.text), c.body) << c.request;
        // Below the 2 s that a silent peer is waited for in FramesOverTheSocket, so no answer here
        // may come from a wait running out.
        EXPECT_LT(r.seconds, 1.5) << c.request;
    }
    // 120 is the character code of 'x', from the request for /x/d.
    EXPECT_EQ(with("Unsupported prefix: 120").size(), 1u);
}

TEST_F(Listeners, FramesOverTheSocket) {
    debuglevels[QDAL_DEVDATA] = QDL_ERR;
    start(2);
    ASSERT_TRUE(all_active());
    // The padding puts Content-Length at offset 2129: 20 bytes of request line, 7 of "X-Pad: ",
    // 2100 of padding and 2 of line end.
    std::string late = "POST /d/d HTTP/1.1\r\nX-Pad: " + std::string(2100, 'p') +
                       "\r\nContent-Length: " + std::to_string(one_field.size()) +
                       "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + one_field;
    // One byte more than the declared length of 100.
    std::string over101 =
        "POST /d/d HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(101, 'b');
    // The time window tells two kinds of refusal apart: 0 to 1 s means the server decided from
    // what had arrived, 2.0 to 3.5 s means it first waited for more.
    const struct {
        std::vector<std::string> pieces;
        std::string status;
        double min_s, max_s;
    } cases[] = {
        /* Exact length, also in pieces. */
        {{mp_request("/d/d", one_field)}, "HTTP/1.1 200 OK", 0, 1},
        {{mp_request("/d/d", one_field).substr(0, 30), mp_request("/d/d", one_field).substr(30)},
         "HTTP/1.1 200 OK", 0, 1},
        {{over101}, "HTTP/1.1 400 Bad Request", 2.0, 3.5},
        {{"POST /d/d HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400 Bad Request", 0, 1},
        {{late}, "HTTP/1.1 400 Bad Request", 0, 1},
        {{mp_request("/d/d", one_field, "ab")}, "HTTP/1.1 400 Bad Request", 0, 1},
        {{mp_request("/d/d", one_field, std::string(70, 'b'))}, "HTTP/1.1 400 Bad Request", 0, 1},
        {{"POST /d/d HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n"}, "HTTP/1.1 400 Bad Request",
         0, 1},
        /* A peer that sends nothing: one wait, which runs out. */
        {{""}, "HTTP/1.1 400 Bad Request", 2.0, 3.5},
    };
    for (const auto& c : cases) {
        // The 50 ms pause keeps the pieces from arriving as one. It also follows the last piece,
        // so two pieces add 100 ms to the measured time, well within the 1 s limit.
        Reply r = raw(port, c.pieces, 50);
        EXPECT_EQ(status(r.text), c.status) << c.pieces[0].substr(0, 60);
        EXPECT_GE(r.seconds, c.min_s) << c.pieces[0].substr(0, 60);
        EXPECT_LT(r.seconds, c.max_s) << c.pieces[0].substr(0, 60);
        // A refusal is exactly the status line and a blank line, with no headers or body. It must
        // arrive without a reset even where the server leaves bytes unread.
        if (c.status != "HTTP/1.1 200 OK") {
            EXPECT_EQ(r.text, c.status + "\r\n\r\n");
        EXPECT_FALSE(r.reset);
        }
    }
    // Counted over all cases together, as the log is not emptied between them.
    EXPECT_EQ(with("Too many (").size(), 2u);
    EXPECT_EQ(with("Too many (0)").size(), 0u) << "the idle peer waited once";
}

TEST_F(Listeners, CurlBodiesArriveByteForByte) {
    start(2);
    ASSERT_TRUE(all_active());
    TempDir d;
    // Bare LF, CRLF and control bytes together show that no line end or byte is converted on the
    // way.
    std::string data = "[sect]\nkey=value\r\nbin\x01\x7f\n";
    write_file(d.path + "/data.txt", data);
    write_file(d.path + "/a.conf", std::string(3000, 'c'));
    ASSERT_EQ(run_program({"/usr/bin/tar", "czf", d.path + "/defaults.tgz", "-C", d.path,
                           "a.conf", "data.txt"})
                  .status,
              0);
    ASSERT_EQ(run_program({"/usr/bin/tar", "czf", d.path + "/cfgbackup.tgz", "-C", d.path,
                           "a.conf"})
                  .status,
              0);
    std::string tgz = read_file(d.path + "/defaults.tgz");
    std::string backup = read_file(d.path + "/cfgbackup.tgz");
    // 1f 8b opens every gzip file, which makes sure that real binary data is sent.
    ASSERT_EQ(tgz.substr(0, 2), "\x1f\x8b");

    const std::vector<std::pair<std::string, std::string>> plain = {
        {"device_type", "RUT9"}, {"protocol_version", "2"}, {"machine_id", "m-1"},
        {"device_id", "ABCD"},   {"device_token", "0123456789abcdef0123456789abcdef"},
        {"server_id", "srv"}};
    // Six rounds, with one to six plain fields ahead of the same three files, so the files are
    // parsed at different positions.
    for (size_t n = 1; n <= plain.size(); n++) {
        std::vector<std::string> args;
        std::string want = "type:2\n";
        for (size_t i = 0; i < n; i++) {
            args.push_back("-F");
            args.push_back(plain[i].first + "=" + plain[i].second);
            // The index comes from the daemon's own table. A name in plain must exist there,
            // because the search has no other end.
            int t = 0;
            while (supported_fields[t] != plain[i].first)
                t++;
            want += std::to_string(t) + "/3/" + std::to_string(plain[i].second.size()) + "\n" +
                    plain[i].second + "\n";
        }
        args.insert(args.end(),
                    {"-F", "filedata=@" + d.path + "/data.txt;type=text/plain", "-F",
                     "defdata=@" + d.path + "/defaults.tgz;type=application/octet-stream", "-F",
                     "cfgdata=@" + d.path + "/cfgbackup.tgz;type=application/octet-stream",
                     url("/p/d/d")});
        // The files are expected after the plain fields, in the order sent, as kinds 0, 1 and 2.
        // data has 24 bytes (7 + 11 + 6), so its line reads "5/0/24".
        want += "5/0/" + std::to_string(data.size()) + "\n" + data + "\n";
        want += "6/1/" + std::to_string(tgz.size()) + "\n" + tgz + "\n";
        want += "7/2/" + std::to_string(backup.size()) + "\n" + backup + "\n";
        RunResult r = curl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(status(r.out), "HTTP/1.1 200 OK");
        EXPECT_EQ(body(r.out), want) << n;
    }
}

TEST_F(Listeners, AnswersSlowReadersAndPeersWithUnreadHeaders) {
    start(2);
    ASSERT_TRUE(all_active());
    /* 1 MiB to a reader that takes its time. */
    std::string big =
        "--XyZ\r\nContent-Disposition: form-data; name=\"requested_file\"\r\n\r\nbig:1048576\r\n"
        "--XyZ--\r\n";
    // At most 8192 bytes per read make at least 128 reads for 1 MiB. With 5 ms after each, the
    // transfer takes 0.64 s or more.
    Reply r = raw(port, {mp_request("/d/f", big)}, 0, 5);
    EXPECT_EQ(status(r.text), "HTTP/1.1 200 OK");
    ASSERT_EQ(body(r.text).size(), 1048576u);
    // The alphabet repeats after 26 letters, so bytes 26 to 29 are "abcd" again.
    EXPECT_EQ(body(r.text).substr(0, 30), "abcdefghijklmnopqrstuvwxyzabcd");
    EXPECT_FALSE(r.reset);

    /* The health check is answered from its first line; the headers behind it
     * stay unread, and the answer must still arrive, without a reset. */
    std::string headers;
    // About 3 KB in all: 10 headers of 104 bytes and 20 of 105.
    for (int i = 0; i < 30; i++)
        headers += "X-Header-" + std::to_string(i) + ": " + std::string(90, 'h') + "\r\n";
    // Closing a socket with unread input can make the kernel send a reset that discards the
    // answer. Whether that happens depends on timing, hence 20 attempts.
    for (int i = 0; i < 20; i++) {
        Reply h = raw(port, {"GET /d/h HTTP/1.1\r\n" + headers + "\r\n"});
        EXPECT_FALSE(h.reset);
        // The 2 added to the length are the ":0" behind the text.
        EXPECT_EQ(h.text, "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(strlen(healthcheck_text()) + 2) +
                              "\r\nContent-Type: text/plain\r\n\r\n" + healthcheck_text() + ":0");
    }
    RunResult c = curl({url("/d/h")});
    EXPECT_EQ(body(c.out), std::string(healthcheck_text()) + ":0");
}

TEST_F(Listeners, SlowClientIsRefusedAtTheDeadlineWhileOthersAreServed) {
    start(2);
    ASSERT_TRUE(all_active());
    std::string req = mp_request("/d/d", one_field);
    std::vector<std::string> bytes;
    // One byte per piece. At 300 ms each the whole request would take over 30 s, so it cannot be
    // complete before the deadline.
    for (char ch : req)
        bytes.emplace_back(1, ch);
    Reply slow;
    std::thread t([&] { slow = raw(port, bytes, 300); });
    // Gives the slow client time to occupy one of the two listeners first.
    usleep(200000);
    /* The free listener takes every connection while the other waits. */
    int quick = 0;
    std::vector<std::thread> others;
    // Sized before the threads start: each writes only its own element, and the vector never
    // moves.
    std::vector<Reply> replies(8);
    for (int i = 0; i < 8; i++)
        others.emplace_back([&, i] { replies[i] = raw(port, {"GET /d/h HTTP/1.1\r\n\r\n"}); });
    for (auto& o : others)
        o.join();
    for (const Reply& r : replies) {
        EXPECT_EQ(status(r.text), "HTTP/1.1 200 OK");
        quick += r.seconds < 1.0;
    }
    EXPECT_EQ(quick, 8);
    t.join();
    EXPECT_EQ(slow.text, "HTTP/1.1 400 Bad Request\r\n\r\n");
    // The gaps of 300 ms are far shorter than the wait for a silent peer, so the refusal has to
    // come from a limit on the whole request, not on a single wait.
    EXPECT_GE(slow.seconds, 2.1);
    EXPECT_LT(slow.seconds, 4.0);
}

TEST_F(Listeners, EightShareThePortAndAllEndAtShutdown) {
    start(8);
    ASSERT_TRUE(all_active());
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 64; i++)
        clients.emplace_back([&] {
            Reply r = raw(port, {mp_request("/d/j", one_field)});
            ok += status(r.text) == "HTTP/1.1 200 OK";
        });
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(ok.load(), 64);
    // Called here rather than left to TearDown, so the shutdown follows directly on the 64
    // answered requests.
    EXPECT_EQ(finish(), std::vector<int>(8, 0));
}

TEST_F(Listeners, SetUpFailuresStopTheDaemon) {
    /* The port held by a socket that does not share it. */
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (struct sockaddr*)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    start(1);
    // No all_active() first, as this listener never gets active. finish() returns its error code
    // and clears count, so TearDown does not expect a 0.
    std::vector<int> r = finish();
    EXPECT_EQ(r, std::vector<int>{QRV_EINIT});
    EXPECT_EQ(listener_threads[0].error, QRV_EINIT);
    EXPECT_EQ(listener_threads[0].active, 0);
    // Frees the port, so that the next listener can fail only at the database.
    close(holder);
    EXPECT_EQ(with("Error setting up listening socket: 98 (Address already in use).").size(), 1u);

    stop.store(0);
    // The wrong password stays in the settings until the next SetUp puts the right one back.
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=wrong"), 0);
    start(1);
    // Up to 5 s for the listener to raise stop by itself. This is checked before finish(), which
    // ends listeners on its own and would hide who asked for the stop.
    for (int i = 0; i < 500 && !stop.load(); i++)
        usleep(10000);
    EXPECT_EQ(stop.load(), 1);
    r = finish();
    EXPECT_EQ(r, std::vector<int>{QRV_EDBQ});
    EXPECT_EQ(listener_threads[0].error, QRV_EDBQ);
    EXPECT_EQ(with("Error setting up DB connection").size(), 1u);
}
