/* benchconf.h -- a private copy of the test configuration for a benchmark
 * that keeps a log of its own: made under /tmp with extra base_defs lines,
 * removed with what the benchmark wrote into it. */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

inline const char* const bench_conf_files[] = {"base_defs", "tavikw.ini", "tavikw_debug.cfg"};

/* Fills dir (a mkdtemp template) with the configuration and points
 * TAVIKPATH at it; false when the directory cannot be made. */
inline bool bench_conf_make(char* dir, const std::string& extra_defs = "") {
    if (mkdtemp(dir) == nullptr)
        return false;
    for (const char* f : bench_conf_files) {
        std::ifstream src(std::string(TAVIK_FIXTURE_CONF) + "/" + f);
        std::ofstream dst(std::string(dir) + "/" + f);
        dst << src.rdbuf();
        if (std::string(f) == "base_defs")
            dst << extra_defs;
    }
    setenv("TAVIKPATH", dir, 1);
    return true;
}

/* Removes the configuration, the named file written beside it, and dir. */
inline void bench_conf_remove(const char* dir, const std::string& written) {
    unlink(written.c_str());
    for (const char* f : bench_conf_files)
        unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
}
