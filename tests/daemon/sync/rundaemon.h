/* rundaemon.h -- the real tavikwd started by a test: the fixture
 * configuration copied with a free listening port (and any other changed
 * lines), standard output kept in a file, the log read from where it stood
 * at the start. */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "testdb.h"
#include "testutil.h"

/* The tables a start-up reads, emptied of what other tests left, down to
 * the rows of the schema itself (agent profile 1, monitoring group 1). */
inline void daemon_db_reset(MYSQL* db) {
    for (const char* t :
         {"devices", "device_stats", "device_notes", "device_custom_fields",
          "monitoring_group_device_map", "device_history", "device_netdevs",
          "netdevs_daily_traffic", "device_user_modules", "system_labels_map", "alerts",
          "fw_firmware_names", "device_models", "config_key_groups", "config_keys",
          "config_profiles", "config_values", "custom_scripts", "custom_scripts_aprof_map",
          "custom_scripts_devtype_map", "agent_versions", "user_modules", "sim_cards",
          "device_os_versions", "tunnels"})
        testdb_exec(db, std::string("DELETE FROM ") + t);
    testdb_exec(db, "DELETE FROM agent_profiles WHERE id <> 1");
    testdb_exec(db, "DELETE FROM monitoring_groups WHERE id <> 1");
    testdb_exec(db, "INSERT IGNORE INTO monitoring_groups (id, name) VALUES (1, 'All devices')");
    testdb_exec(db, "UPDATE product_flags SET version = 0");
}

struct RunDaemon {
    TempDir conf;
    int port = free_port();
    pid_t pid = -1;
    size_t log_from = 0;
    std::map<std::string, std::string> env; /* set in the daemon's environment */
    std::string logfile = TAVIK_FIXTURE_STATE "/log/tavikw.log";

    /* Copies the fixture configuration; base_defs lines KEY=... are replaced
     * by the given ones (TAVIKW_PORT always). */
    explicit RunDaemon(std::map<std::string, std::string> set = {}) {
        set.emplace("TAVIKW_PORT", std::to_string(port));
        for (const auto& e : std::filesystem::directory_iterator(TAVIK_FIXTURE_CONF))
            std::filesystem::copy(e.path(), conf.path + "/" + e.path().filename().string());
        std::string defs = read_file(conf.path + "/base_defs"), out;
        size_t at = 0;
        while (at < defs.size()) {
            size_t nl = defs.find('\n', at);
            std::string line = defs.substr(at, nl == std::string::npos ? nl : nl - at);
            at = nl == std::string::npos ? defs.size() : nl + 1;
            size_t eq = line.find('=');
            if (eq != std::string::npos && set.count(line.substr(0, eq)))
                continue;
            out += line + "\n";
        }
        for (const auto& [k, v] : set)
            out += k + "=" + v + "\n";
        write_file(conf.path + "/base_defs", out);
    }
    ~RunDaemon() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void start(const std::vector<std::string>& args = {}) {
        log_from = read_file(logfile).size();
        pid = fork();
        if (pid == 0) {
            if (freopen((conf.path + "/stdout").c_str(), "w", stdout) == nullptr)
                _exit(127);
            setenv("TAVIKPATH", conf.path.c_str(), 1);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(TAVIKWD_PATH)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    std::string out() const { return read_file(conf.path + "/stdout"); }
    std::string log() const {
        std::string all = read_file(logfile);
        return all.size() > log_from ? all.substr(log_from) : "";
    }
    /* Waits up to seconds for text in the log. */
    bool wait_log(const std::string& text, int seconds) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    /* Sends sig to the daemon while it runs; -1 once it has been reaped (pid
     * -1 then: kill(-1, sig) would reach every process of the machine). */
    int signal(int sig) const {
        return pid > 0 ? kill(pid, sig) : -1;
    }
    /* The exit status within seconds, or -1 when still running. */
    int wait_exit(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};
