/* httpserve.h -- Python's http.server on a free loopback port, serving a
 * directory for as long as the object lives: the mirror that firmware
 * downloads fetch from in tests, never the network. */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"

struct HttpServe {
    int port = free_port();
    pid_t pid = -1;
    explicit HttpServe(const std::string& dir) {
        const std::string p = std::to_string(port);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2); /* its request log is noise */
            execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                  "--directory", dir.c_str(), p.c_str(), (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && !port_accepts(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~HttpServe() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port);
    }
    HttpServe(const HttpServe&) = delete;
    HttpServe& operator=(const HttpServe&) = delete;
};
