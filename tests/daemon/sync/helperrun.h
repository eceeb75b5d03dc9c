/* helperrun.h -- runs a test helper program as a fresh process and collects
 * its standard output. */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/* The output of path run with args; its wait status in *status. */
inline std::string run_helper(const char* path, const std::vector<std::string>& args,
                              int* status) {
    int fd[2];
    if (pipe(fd) != 0) {
        *status = -1;
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        std::vector<char*> argv{const_cast<char*>(path)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path, argv.data());
        _exit(127);
    }
    close(fd[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(fd[0]);
    waitpid(pid, status, 0);
    return out;
}
