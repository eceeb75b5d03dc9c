/* loopback_server.h -- a service on a free loopback port that answers every
 * connection with one fixed text and closes it: the far end of a test's
 * forward or proxy. Header only. */
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "loopback.h"

struct LoopbackServer {
    int fd = socket(AF_INET, SOCK_STREAM, 0), port = 0;
    std::atomic<bool> done{false};
    std::thread th;
    /* read_first: the answer follows the first bytes the client sends (an
     * HTTP client must not see its request refused by a reset). */
    explicit LoopbackServer(std::string answer, bool read_first = false) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, (sockaddr*)&a, sizeof a);
        listen(fd, 8);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        th = std::thread([this, answer, read_first] {
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[4096];
                pollfd q{c, POLLIN, 0};
                if (!read_first || (poll(&q, 1, 2000) > 0 && read(c, buf, sizeof buf) > 0))
                    (void)!write(c, answer.data(), answer.size());
                close(c);
            }
        });
    }
    ~LoopbackServer() {
        done = true;
        th.join();
        close(fd);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
};
