/* testutil.h -- temporary directories, whole files, running programs and
 * repeated texts. */
#pragma once

#include <string>
#include <vector>

/* A new empty directory (mode 0700) under the build tree's Testing/tmp, or
 * under base, removed by its destructor. A child that drops to another user
 * may not reach the build tree (a clone under /root): such tests take one
 * under /tmp. */
struct TempDir {
    std::string path;
    TempDir();
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

struct RunResult {
    int status = -1; /* exit status, or 128 + signal */
    std::string out;
    std::string err;
};

/* Runs argv[0] with the arguments (no shell), with extra "K=V" environment
 * entries, and collects its output. */
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {});

/* s written n times. */
std::string repeat(const std::string& s, int n);
