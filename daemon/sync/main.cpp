/* main.cpp -- process entry of tavikwd: command line, start-up, the main loop
 * (one cycle every 512 ms), shutdown and teardown. */
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "leftover.h"
#include "lifecycle.h"

const T_ver_mmp quvex_version = {2, 0, 2, 0};

#define CYCLE_PAUSE_NS 512000000L
#define CYCLE_WRAP 80000 /* counter runs 0, 1..80000, 1..80000, ... */

static void render_version(char* out, size_t size, const T_ver_mmp v) {
    snprintf(out, size, "%hu.%hu.%hu.%hu", v[0], v[1], v[2], v[3]);
}

/* -d and -a take a level 0..6 that must start with a digit. */
static T_qdl parse_level(const char* arg) {
    if (arg[0] < '0' || arg[0] > '9')
        quvlib_abort("Debug option requires a number as argument", QRV_EINVAL);
    /* Read as long and clamped: a number beyond int must not wrap into range. */
    long parsed = strtol(arg, nullptr, 10);
    int level = parsed > INT_MAX ? INT_MAX : (int)parsed;
    if (level < QDL_CRIT || level > QDL_SUPERDEBUG) {
        fprintf(stderr,
                "Debug value out of useful values (%d). Use %d ... %d (QDL_CRIT is %d, "
                "QDL_SUPERDEBUG is %d)\n",
                level, QDL_CRIT, QDL_SUPERDEBUG, QDL_CRIT, QDL_SUPERDEBUG);
        quvlib_abort("Invalid debug level.", QRV_EINVAL);
    }
    return (T_qdl)level;
}

/* Signal flags, handled in this order after the cycle's duties. */
static void handle_flags() {
    if (reload) {
        quvlib_debug_area(0, QDA_DBGSYS | QDA_APPSYS | QDA_USERACT, QDL_WARN | QDL_NOTHROTTLE,
                          "Reloading DBG config based on signal received...");
        reload = 0;
        quvlib_read_cfg(nullptr, 1);
        quvlib_dump_levels();
        quvlib_debug_area(0, QDA_DBGSYS | QDA_APPSYS | QDA_USERACT, QDL_WARN | QDL_NOTHROTTLE,
                          "DBG config reload completed.");
    }
    if (reopen_log) {
        reopen_log = 0;
        quvlib_reopen();
    }
    if (throttle_flush) {
        flush_throttled(0);
        throttle_flush = 0;
    }
    if (instrum) {
        quvlib_debug_area(0, QDA_MEMIN | QDA_DBGSYS | QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                          "Instrumentation statistics dump requested.");
        instrum = 0;
        quvlib_dump_memstats();
        quvlib_debug_area(0, QDA_MEMIN | QDA_DBGSYS | QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                          "Instrumentation statistics dump completed.");
    }
}

int main(int argc, char** argv) {
    time_t started = time(nullptr);
    int stack_anchor = 0;
    void* stack_top = &stack_anchor;

    install_signal_handlers();

    char daemon_ver[12] = "Undefined", agent_ver[12] = "Undefined";
    render_version(daemon_ver, sizeof daemon_ver, quvex_version);
    render_version(agent_ver, sizeof agent_ver, agent_version);

    T_qdl dbglevel = QDL_NOTE, arealevel = QDL_CRIT;
    bool have_dbglevel = false, have_arealevel = false;
    int opt;
    opterr = 0; /* our own message, not getopt's */
    while ((opt = getopt(argc, argv, "d:a:vV")) != -1) {
        switch (opt) {
        case 'd':
            dbglevel = parse_level(optarg);
            have_dbglevel = true;
            break;
        case 'a':
            arealevel = parse_level(optarg);
            have_arealevel = true;
            break;
        case 'v':
            printf("Tavikwatch versions (complete):\n\tdaemon version: %s\n\tagent version: "
                   "%s\n\tbuild tag: %s\n",
                   daemon_ver, agent_ver, BUILD_TAG);
            exit(0);
        case 'V':
            printf("%s\n", BUILD_TAG);
            exit(0);
        default:
            fprintf(stderr, "Fatal error: unknown command-line option.\n");
            quvlib_abort("Unsupported command line option", QRV_EINVAL);
        }
    }
    if (optind < argc)
        quvlib_abort("Unhandled command line option, bailing out", QRV_EINVAL);

    printf("Tavikwatch version %s starting...\n", daemon_ver);
    fflush(stdout);

    MYSQL* db = nullptr;
    int rv = quvex_init(stack_top, have_dbglevel ? &dbglevel : nullptr,
                        have_arealevel ? &arealevel : nullptr, &db);
    if (rv != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT,
                          "Initialization error: %d (%s). See above errors for details.", rv,
                          quvlib_retval_string(rv));
        /* Nothing keeps running under the teardown. */
        stop_threads(stack_top, db);
        quvex_teardown(&db);
        /* A failed start is reported to the service manager as a failure. */
        return EXIT_FAILURE;
    }

    start_stop_watch();
    save_event(db, EVENT_START);
    taviklib_stackcheck(stack_top, QDL_DEBUG, "main", __LINE__, 1);

    for (int c = 0; !stop; c++) {
        if (c > CYCLE_WRAP)
            c = 1;
        if (main_loop_duties(stack_top, db, c, started))
            break;
        handle_flags();
        struct timespec pause = {0, CYCLE_PAUSE_NS};
        /* Cut short by a signal: pause a further second, unless told to stop. */
        if (nanosleep(&pause, nullptr) != 0 && !stop)
            sleep(1);
    }

    quvex_shutdown(stack_top, db);
    quvex_teardown(&db);
    /* Values answered for but left unwritten (kept or lost): a failed stop. */
    return leftover_unwritten() ? EXIT_FAILURE : 0;
}
