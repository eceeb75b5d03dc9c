/* datafile_bench.cpp -- data-file lines read and matched per second, for a
 * typical push of about 30 values, against the rate the fleet needs. */
#include <chrono>
#include <cstdio>
#include <string>

#include "config.h"
#include "convtable.h"

/* 65534 devices each pushing every 260 s (the default interval), taken by
 * one listener thread with a tenfold margin. */
static const double target_pushes = 65534.0 / 260.0 * 10.0;

static const char* const push =
    "<<< VARS|6 >>>\n"
    "g_machid=3f1c9a7e5b2d4c6f8a0e1b3d5c7f9a01\ng_appversion=2.0.1.0\ng_fwfname=RUT9XX\n"
    "g_tunstat=0\ng_time_ping=60\ng_num_conntol=3\n"
    "<<< STAT|28 >>>\n"
    "<<- HOSTNAME|1 ->>\nrouter-lab-17\n"
    "<<- SYS|6 ->>\nserial: ACZ1234567890\nfirmware: RUT9XX_R_00.07.04.2\nmodel: RUT955\n"
    "temperature: 43\nvoltage: 12.45\nuptime: 1234567\n"
    "<<- NET|4 ->>\neth0 aa:bb:cc:dd:ee:01 192.168.1.1/24\nwwan0 aa:bb:cc:dd:ee:02 10.0.0.7/32\n"
    "br-lan aa:bb:cc:dd:ee:03 192.168.2.1/24\nlo 00:00:00:00:00:00 127.0.0.1/8\n"
    "<<- VARIOUS|8 ->>\nmem_total=262144\nmem_avail=131072\nprocesses=87\nrootavail=4096000\n"
    "load=0.12 0.08 0.05\nreboots=4\nlast_uptime=1234567\nrx_tx=123456 654321\n"
    "<<- MOBILE|5 ->>\nsim: 1\niccid: 8944500102198304826\nsignal: -71\nquality: -9\n"
    "operator: Lab\n"
    "<<< CUSTOM|2 >>>\nc1=5\nc2=7.5\n";

int main() {
    if (read_cfg_file(TAVIK_BASE_DEFS, QOF_LVL_DEFS, 0) != 0) {
        fprintf(stderr, "cannot read %s\n", TAVIK_BASE_DEFS);
        return 1;
    }
    g_config_legacy_read = 1;
    datafile_names_init();

    const std::string file = push;
    long pushes = 0, lines_total = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Starting at zero makes the loop run at least one batch, so neither `pushes` nor `secs` is
    // zero in the divisions below.
    double secs = 0;
    while (secs < 2.0) {
        // The clock is read once per 1000 pushes, which keeps its cost out of the rate. The run
        // may pass 2 s by up to one batch, but `secs` covers that batch too.
        for (int k = 0; k < 1000; k++) {
            // The parser gets a writable buffer, so each push starts from a fresh copy of the
            // text; the copying counts in the measured time.
            std::string work = file;
            char** lines = nullptr;
            int n = 0, stored = 0, content = 0;
            T_parsed_line* store = nullptr;
            linestore_parse(work.data(), work.size(), &lines, &n, &store, &stored, &content);
            match_device_data((const char**)lines, store, stored, 1, DEVT_TELTO, 0);
            // Freeing is part of the timed work, and `work` outlives both the store and the line
            // array.
            linestore_free(store, stored);
            quvlib_free(lines, nullptr);
            lines_total += n;
            pushes++;
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double per_push = (double)lines_total / pushes;
    printf("data-file push of %.0f lines (about 30 values), read and matched, one thread\n",
           per_push);
    printf("pushes per second: %.0f (target >= %.0f)\n", pushes / secs, target_pushes);
    // Both sides are the push figures times the same lines per push, so this line passes or misses
    // together with the one above.
    printf("lines per second: %.0f (target >= %.0f)\n", lines_total / secs,
           target_pushes * per_push);
    // The target is 65534 / 260 * 10, about 2520 pushes/s: five batches in 2.0 s give 2500 and
    // fail, six give 3000 and pass.
    return pushes / secs >= target_pushes ? 0 : 1;
}
