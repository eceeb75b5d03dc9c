/* frontend_bench.cpp -- requests per second of a 2 KB multipart data push
 * answered by the front end alone (the test stand-in behind it), at 2 and 8
 * listener threads, one connection per request; in the same run the same
 * requests against Debian's nginx (as many workers, a fixed text) on a port
 * of its own. wrk drives both. Prints both rates, their ratio and the target.
 *
 * Needs the private MariaDB (the listeners open their connections):
 *   eval "$(bash scripts/mariadb.sh start $PWD/build/mariadb)"
 *   build/bench/frontend_bench [seconds per run, default 5] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/server/listeners.h"
#include "nginx_fixed.h"
#include "progrun.h"

static const double target_ratio = 0.8;

static void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

/* The 2 KB push every request carries; "Connection: close" makes wrk open
 * one connection per request against both servers. */
static std::string wrk_script() {
    std::string data(1800, 'v');
    for (size_t i = 60; i < data.size(); i += 61)
        data[i] = '\n';
    std::string body = "--XyZ\\r\\nContent-Disposition: form-data; name=\\\"device_id\\\"\\r\\n\\r\\n"
                       "ABCD\\r\\n--XyZ\\r\\nContent-Disposition: form-data; "
                       "name=\\\"filedata\\\"; filename=\\\"data.txt\\\"\\r\\nContent-Type: "
                       "text/plain\\r\\n\\r\\n";
    for (char c : data)
        body += c == '\n' ? std::string("\\n") : std::string(1, c);
    body += "\\r\\n--XyZ--\\r\\n";
    return "wrk.method = \"POST\"\n"
           "wrk.path = \"/p/d/d\"\n"
           "wrk.headers[\"Connection\"] = \"close\"\n"
           "wrk.headers[\"Content-Type\"] = \"multipart/form-data; boundary=XyZ\"\n"
           "wrk.body = \"" + body + "\"\n";
}

/* Requests per second that wrk reached against the port. */
static double drive(int port, const std::string& script, int seconds, int connections) {
    std::string c = std::to_string(connections), d = std::to_string(seconds) + "s",
                url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const char* argv[] = {"/usr/bin/wrk", "-t", "4", "-c", c.c_str(), "-d", d.c_str(),
                          "-s", script.c_str(), url.c_str(), nullptr};
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    pid_t pid = quvlib_spawn_start(argv, nullptr, fds[1]);
    close(fds[1]);
    FILE* p = pid > 0 ? fdopen(fds[0], "r") : nullptr;
    if (!p) {
        close(fds[0]);
        return 0;
    }
    char line[512];
    double rate = 0;
    long non2xx = 0;
    while (fgets(line, sizeof line, p)) {
        if (getenv("BENCH_VERBOSE"))
            fputs(line, stderr);
        sscanf(line, "Requests/sec: %lf", &rate);
        sscanf(line, "  Non-2xx or 3xx responses: %ld", &non2xx);
    }
    fclose(p);
    quvlib_spawn_wait(pid, "wrk", seconds + 30);
    if (non2xx)
        fprintf(stderr, "frontend_bench: %ld answers were not 200\n", non2xx);
    return rate;
}

static double run_frontend(int threads, const std::string& script, int seconds) {
    stop.store(0);
    listen_port = free_port();
    listeners_start(threads);
    for (int i = 0; i < threads; i++)
        while (!std::atomic_ref<int>(listener_threads[i].active).load() && !stop.load())
            usleep(10000);
    usleep(200000); /* database connections */
    if (stop.load())
        fprintf(stderr, "frontend_bench: a listener did not start\n");
    double rate = stop.load() ? 0 : drive(listen_port, script, seconds, 4 * threads);
    listeners_finish(threads);
    return rate;
}

static double run_nginx(int workers, const std::string& dir, const std::string& script,
                        int seconds) {
    FixedNginx n = nginx_start(workers, dir);
    double rate = n.pid > 0 ? drive(n.port, script, seconds, 4 * workers) : 0;
    nginx_stop(&n);
    return rate;
}

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    char tmpl[] = "/tmp/frontend_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    quvlib_debug_init((dir + "/tavikw.log").c_str(), QDL_ERR, 0, 0, 300);
    g_config_legacy_read = 1;
    process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=tavikw");
    process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=tavikw-test");
    for (int f = 0; f <= INIT_ALLGREEN; f++)
        initcounter_add(f);
    MYSQL* db = open_db("frontend_bench", "setup", QDL_ERR, 0);
    if (!db || dcl_init(db) != 0) {
        fprintf(stderr, "frontend_bench: no database (is MYSQL_UNIX_PORT set?)\n");
        return 1;
    }
    close_db("frontend_bench", "setup", &db);
    std::string script = dir + "/push.lua";
    write_text(script, wrk_script());

    int status = 0;
    for (int threads : {2, 8}) {
        double ours = run_frontend(threads, script, seconds);
        double theirs = run_nginx(threads, dir, script, seconds);
        double ratio = theirs > 0 ? ours / theirs : 0;
        printf("front end, %d listener threads: %.0f requests/s; nginx, %d workers: %.0f "
               "requests/s; ratio %.2f",
               threads, ours, threads, theirs, ratio);
        if (threads == 8) {
            printf(" (target >= %.1f)", target_ratio);
            status = ratio >= target_ratio ? 0 : 1;
        }
        printf("\n");
    }
    quvlib_debug_close();
    const char* rm[] = {"/bin/rm", "-rf", dir.c_str(), nullptr};
    return quvlib_run(rm, 30) == 0 ? status : 1;
}
