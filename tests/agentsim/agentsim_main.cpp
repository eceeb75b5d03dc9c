/* agentsim_main.cpp -- the simulator as a program: registers a number of
 * devices and pushes for each of them, round after round, then prints
 * what was answered. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agentsim.h"

// Drives simulated agents from the command line. The options fill one Config used for the whole
// fleet; devices register one after another, and those accepted push once per round in the order
// they registered. The totals are printed at the end, and the exit status is 0 when nothing was
// refused or failed, 1 otherwise and 2 for a bad command line.
static void usage() {
    fprintf(stderr, "usage: agentsim --port N --server-id ID [--devices N] [--rounds N] "
                    "[--interval-ms N] [--family NAME] [--prefix TEXT]\n");
    exit(2);
}

int main(int argc, char** argv) {
    agentsim::Config cfg;
    int devices = 1, rounds = 1, interval = 0;
    std::string family = "ztveka", prefix = "sim";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options come in pairs; usage() exits, so argv[++i] below stays within the arguments.
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (a == "--port")
            cfg.port = atoi(v);
        else if (a == "--server-id")
            cfg.server_id = v;
        else if (a == "--devices")
            devices = atoi(v);
        else if (a == "--rounds")
            rounds = atoi(v);
        else if (a == "--interval-ms")
            interval = atoi(v);
        else if (a == "--family")
            family = v;
        else if (a == "--prefix")
            prefix = v;
        else
            usage();
    }
    // atoi() gives 0 for text without digits, so a port of "x" ends here too.
    if (cfg.port <= 0 || cfg.server_id.empty() || devices < 1)
        usage();
    std::vector<std::unique_ptr<agentsim::Agent>> fleet;
    int refused = 0;
    for (int d = 0; d < devices; d++) {
        auto a = std::make_unique<agentsim::Agent>(cfg, family, prefix + "-" + std::to_string(d));
        if (a->register_device())
            fleet.push_back(std::move(a));
        else
            refused++;
    }
    long ok = 0, failed = 0;
    for (int r = 0; r < rounds; r++) {
        for (auto& a : fleet)
            (a->push().ok() ? ok : failed)++;
        // No pause after the last round: three rounds sleep twice.
        if (interval > 0 && r + 1 < rounds)
            usleep((useconds_t)interval * 1000);
    }
    printf("registered %zu refused %d pushes answered %ld failed %ld\n", fleet.size(), refused, ok,
           failed);
    return failed || refused ? 1 : 0;
}
