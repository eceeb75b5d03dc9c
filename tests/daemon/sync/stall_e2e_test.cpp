/* stall_e2e_test.cpp -- the real tavikwd on the fixture configuration keeps
 * answering agents while something else stalls: one of its two listeners
 * held by a client that sent half a request. */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agentsim.h"
#include "rundaemon.h"
#include "testdb.h"

namespace {

using agentsim::Agent;
using agentsim::Answer;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Stall : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    agentsim::Config cfg;
    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
    }
    void start(RunDaemon& d) {
        d.start();
        ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
        cfg.port = d.port;
        cfg.server_id = "tavikw-local-0001";
    }
};

/* A client that sends half a request keeps one listener until the read
 * deadline (2.2 s); meanwhile every push goes to the other one at once. */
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
        EXPECT_LT(since(t), 0.1) << "push " << i;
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

    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
}

} // namespace
