/* stall_e2e_test.cpp -- the real tavikwd on the fixture configuration keeps
 * answering and storing agents' pushes while something else stalls or
 * steps: one of its two listeners held by a client that sent half a
 * request; an agent profile's row locked in another connection while the
 * profile is edited; its wall clock set back (through a preloaded clock). */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agentsim.h"
#include "ids.h"
#include "agentdaemon.h"
#include "testdb.h"
#include "wscurl.h"

namespace {

using agentsim::Agent;
using agentsim::Answer;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Stall : public AgentDaemon {};

/* A client that sends half a request keeps one listener until the read
 * deadline (2.2 s); meanwhile every push goes to the other one at once. */
/* Each push's bound: a push that waits behind the held listener takes its
 * 2.2 s read deadline; the sanitizers slow a sound one down several times. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const double push_bound = 0.5;
#else
const double push_bound = 0.1;
#endif

TEST_F(Stall, HeldListenerDelaysNoPush) {
    RunDaemon d;
    start(d);
    Agent a(cfg, "ztveka", "stall-held");
    ASSERT_TRUE(a.register_device());
    ASSERT_TRUE(a.push().ok());

    int held = loopback_connect(d.port);
    ASSERT_GE(held, 0);
    const std::string half = "POST /p/d/d HTTP/1.1\r\nContent-Length: 900\r\n\r\n--";
    ASSERT_EQ(send(held, half.data(), half.size(), MSG_NOSIGNAL), (ssize_t)half.size());
    usleep(300000); /* taken by a listener, which now waits for the rest */

    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) {
        const auto t = std::chrono::steady_clock::now();
        Answer r = a.push();
        EXPECT_TRUE(r.ok()) << i << ": " << r.body;
        EXPECT_LT(since(t), push_bound) << "push " << i;
    }
    /* The pushes ran while the listener was still held. */
    struct pollfd pf = {held, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "answered after " << since(t0) << " s";
    std::string rest;
    char b[256];
    for (ssize_t n; poll(&pf, 1, 5000) == 1 && (n = recv(held, b, sizeof b, 0)) > 0;)
        rest.append(b, (size_t)n);
    close(held);
    EXPECT_EQ(rest, "HTTP/1.1 400 Bad Request\r\n\r\n");

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

/* An edit of an agent profile waits for its row, locked by another
 * connection; pushes, which read profiles under the table's lock, are
 * answered meanwhile, and the edit lands once the row is free. */
TEST_F(Stall, PushAnsweredWhileAProfileRowIsLocked) {
    RunDaemon d;
    start(d);
    Agent a(cfg, "ztveka", "stall-aprof");
    ASSERT_TRUE(a.register_device());
    ASSERT_TRUE(a.push().ok());
    WsReply made = ws_get(d.port, "apset?apid=0");
    ASSERT_EQ(made.status, 200);
    size_t colon = made.body.find("\"Code\":");
    ASSERT_NE(colon, std::string::npos) << made.body;
    const std::string id = std::to_string(atoi(made.body.c_str() + colon + 7));
    ASSERT_NE(id, "0") << made.body;

    MYSQL* other = testdb_connect();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(testdb_exec(other, "START TRANSACTION"));
    ASSERT_EQ(
        testdb_value(other, "SELECT id FROM agent_profiles WHERE id = " + id + " FOR UPDATE"), id);
    WsReply edit;
    std::thread editor(
        [&] { edit = ws_get(d.port, "apset?apid=" + id + "&optid=INT_PING&apval=30"); });
    usleep(500000); /* the edit's UPDATE now waits for the row */
    const auto t0 = std::chrono::steady_clock::now();
    Answer r = a.push();
    const double took = since(t0);
    ASSERT_TRUE(testdb_exec(other, "ROLLBACK"));
    editor.join();
    mysql_close(other);
    EXPECT_TRUE(r.ok()) << r.body;
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(edit.status, 200);
    EXPECT_NE(edit.body.find("Updated: 1,"), std::string::npos) << edit.body;
    EXPECT_EQ(q("SELECT int_ping FROM agent_profiles WHERE id = " + id), "30");

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

/* The wall clock steps back 600 s between two pushes: the pushes after the
 * step are applied and reach the database as those before it. */
TEST_F(Stall, PushesStoredAcrossAClockSteppedBack) {
    RunDaemon d;
    const std::string shift = d.conf.path + "/clockshift";
    long zero = 0;
    write_file(shift, std::string((const char*)&zero, sizeof zero));
    d.env["LD_PRELOAD"] = CLOCKSHIFT;
    d.env["TAVIK_CLOCK_SHIFT"] = shift;
    /* The preloaded library comes before the sanitizer's run-time, if any. */
    const char* asan = getenv("ASAN_OPTIONS");
    d.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    start(d);
    Agent a(cfg, "ztveka", "stall-clock");
    ASSERT_TRUE(a.register_device());
    ASSERT_TRUE(a.push().ok());
    const std::string dev = std::to_string(agent_num(a));
    const std::string sql = "SELECT num1 FROM device_custom_fields WHERE id_device = " + dev;
    ASSERT_EQ(testdb_wait_value(db, sql, "1", 15), "1");

    const long back = -600;
    int fd = open(shift.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &back, sizeof back, 0), (ssize_t)sizeof back);
    close(fd);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(a.push().ok()) << i;
    EXPECT_EQ(testdb_wait_value(db, sql, "4", 15), "4");
    EXPECT_EQ(q("SELECT txt1 FROM device_custom_fields WHERE id_device = " + dev), "push-4");
    EXPECT_EQ(d.log().find("Push older than"), std::string::npos);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

} // namespace
