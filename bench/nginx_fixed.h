/* nginx_fixed.h -- Debian's nginx answering every request with a fixed text
 * on a loopback port of its own: the yardstick the front-end and fleet
 * benchmarks measure the daemon's rate against. */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/loopback.h"

struct FixedNginx {
    pid_t pid = -1;
    int port = 0;
};

/* Starts nginx with workers worker processes, its files under dir; pid -1
 * when it could not be started. Give it half a second before driving it. */
inline FixedNginx nginx_start(int workers, const std::string& dir) {
    FixedNginx n;
    n.port = free_port();
    std::string conf = dir + "/nginx.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f)
        return n;
    fprintf(f,
            "daemon off;\nmaster_process on;\nworker_processes %d;\npid %s/nginx.pid;\n"
            "error_log %s/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
            "  access_log off;\n  keepalive_timeout 0;\n  client_body_temp_path %s/body;\n"
            "  server {\n    listen 127.0.0.1:%d;\n"
            "    location / { return 200 \"fixed answer\\n\"; }\n  }\n}\n",
            workers, dir.c_str(), dir.c_str(), dir.c_str(), n.port);
    fclose(f);
    n.pid = fork();
    if (n.pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), (char*)nullptr);
        _exit(127);
    }
    usleep(500000);
    return n;
}

inline void nginx_stop(FixedNginx* n) {
    if (n->pid > 0) {
        kill(n->pid, SIGTERM);
        waitpid(n->pid, nullptr, 0);
    }
    n->pid = -1;
}
