/* startup.cpp -- start-up, shutdown and teardown of the daemon: from a bare
 * process to a configured one running as the application user, and back. */
#include <grp.h>
#include <mysql.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/time.h>

#include <cstdlib>
#include <string>

#include "alerteval.h"
#include "datafile.h"
#include "dcl.h"
#include "fwdown.h"
#include "intake.h"
#include "leftover.h"
#include "lifecycle.h"
#include "request.h"
#include "sanity.h"
#include "stats.h"
#include "tunmgr.h"
#include "tunslots.h"
#include "ws_actions.h"

// Takes the process from launch to a serving daemon and back. quvex_init does what needs no
// database: seeding, paths, the change of user, the configuration checks and the clearing of the
// device arrays. It then opens the connection and passes it to init_with_db, which loads the
// tables, starts the workers and starts the listeners last. Errors of identity or configuration
// abort on the spot, while a failed connection, replay or required table read comes back as a
// code. quvex_teardown serves both ends and reads pid_path and the connection pointer to see how
// far the start got.
#define SECTNAME_MINLEN 3 /* section and subsection names are at least this long */

// Static, so empty until make_pid_path fills it; quvex_teardown takes an empty path to mean that
// no PID file was stored.
static char pid_path[QUV_PATH_LEN];
int port_offset = 0;

/* "%s/%s" of LOGDIR and PIDLOG. */
static void make_pid_path() {
    snprintf(pid_path, sizeof pid_path, "%s/%s",
             get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_LOGDIR),
             get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_PIDLOG));
}

/* Runs as APPUSER, with WMGROUP as its only group; aborts when that cannot be. */
static void switch_user() {
    const char* user = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_APPUSER);
    const char* group = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_WMGROUP);
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr)
        quvlib_abort("Unable to get correct user entry for app user.", QRV_EINIT);
    // A process already running as the user, by both its real and its effective id, keeps the
    // groups it was started with.
    if (getuid() == pw->pw_uid && geteuid() == pw->pw_uid)
        return;
    struct group* gr = getgrnam(group);
    if (gr == nullptr)
        quvlib_abort("Unable to get correct group entry for group.", QRV_EINIT);
    char msg[512];
    // The groups are set while the process still has its privileges: after setuid to an ordinary
    // user, setgroups and setgid would be refused.
    if (setgroups(1, &gr->gr_gid) != 0 || setgid(gr->gr_gid) != 0) {
        snprintf(msg, sizeof msg, "Unable to set GID to match configured group (%s) error was: %s",
                 group, strerror(errno));
        quvlib_abort(msg, QRV_EINIT);
    }
    // Called with root's privileges, setuid replaces the real, effective and saved ids together,
    // so there is no way back to root afterwards.
    if (setuid(pw->pw_uid) != 0) {
        snprintf(msg, sizeof msg,
                 "Unable to set UID to match configured user (%s) error was: %s, bailing out.\n",
                 user, strerror(errno));
        quvlib_abort(msg, QRV_EINIT);
    }
}

/* Every legacy variable present, section names long enough, VERSION ours. */
static void check_config() {
    for (int i = 0; i < QD_MAX; i++) {
        // A null name marks an index without a variable, so no value is demanded for it.
        if (qd_varnames[i] == nullptr)
            continue;
        if (get_config_constvalue(QOPT_LEGACY_QD_OPTION, (T_qd_varnames)i)->type == TVT_NONE) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Critical config value missing: %s.",
                              qd_varnames[i]);
            quvlib_abort("Critical configuration value missing - see log for more.", QRV_EINIT);
        }
    }
    // The presence check comes first, so a named variable missing altogether is reported as
    // missing and not as a short name. With the minimum of 3, a name of two characters aborts and
    // one of three passes.
    for (int s = SECT_VARS; s < SECT_MAX; s++) {
        T_qd_varnames var = convert_sect_to_qd((T_sections)s);
        if (strlen(get_config_conststring(QOPT_LEGACY_QD_OPTION, var)) < SECTNAME_MINLEN) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Invalid value for section string %d:%s", s,
                              qd_varnames[var]);
            quvlib_abort("Critical configuration data missing (sect string, see log for more).",
                         QRV_EINIT);
        }
    }
    for (int s = SUBSECT_C_UPTIME; s < SUBSECT_MAX; s++) {
        T_qd_varnames var = convert_subsect_to_qd((T_subsections)s);
        if (strlen(get_config_conststring(QOPT_LEGACY_QD_OPTION, var)) < SECTNAME_MINLEN) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Invalid value for subsection string %d:%s",
                              s, qd_varnames[var]);
            quvlib_abort("Critical configuration data missing (subsect string, see log for more).",
                         QRV_EINIT);
        }
    }
    T_ver_mmp defs;
    if (create_ver_mmp(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_VERSION), &defs, 0, nullptr,
                       1) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT,
                          "Unable to parse Tavikwatch version from base_defs.");
        quvlib_abort("Unable to parse Tavikwatch version from base_defs.", QRV_EINIT);
    }
    // Any difference aborts, whether base_defs is older or newer than the daemon; both versions
    // are logged first, as the abort message names neither.
    if (vmmpcmp(defs, quvex_version) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT,
                          "Version of Tavikwatch daemon (%d.%d.%d.%d) differs from version in "
                          "base_defs (%d.%d.%d.%d).",
                          quvex_version[0], quvex_version[1], quvex_version[2], quvex_version[3],
                          defs[0], defs[1], defs[2], defs[3]);
        quvlib_abort("Tavikwatch daemon/defs version mismatch.", QRV_EINIT);
    }
}

/* Seeded once from the clock: microseconds times seconds, neither 0. */
static void seed_random() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // A factor of 0 would make the seed 0 whatever the other one held, hence the substitutes: 0
    // microseconds at second 1000 gives 100 * 1000 = 100000. The product is unsigned, so a large
    // one wraps instead of overflowing.
    unsigned us = tv.tv_usec ? (unsigned)tv.tv_usec : 100, sec = tv.tv_sec ? (unsigned)tv.tv_sec : 10;
    srandom(us * sec);
}

// The outcome goes to the log alone: neither an empty table nor a failed read stops the start.
static void read_os_versions_logged(MYSQL* db) {
    int n = read_os_versions(db);
    if (n == 0)
        quvlib_debug_area(0, QDA_FWUPD, QDL_WARN | QDL_NOTHROTTLE,
                          "Read 0 OS versions from DB - initial read!");
    else if (n < 0)
        quvlib_debug_area(0, QDA_FWUPD | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Error %d reading OS versions from DB.", n);
    else
        quvlib_debug_area(0, QDA_FWUPD, QDL_NOTE | QDL_NOTHROTTLE, "Read %d OS versions from DB.",
                          n);
}

/* Every step from the connection on; the result of quvex_init. */
static int init_with_db(void* stack_top, MYSQL* db) {
    // The clean-up leads, so that the repair and the reads after it work on tables from which the
    // rows marked deleted have been removed.
    startup_cleanup(db);
    if (dcl_init(db) != 0)
        quvlib_abort("Unable to initialize DCL", QRV_EFAIL);
    sanity_repair(stack_top, db);
    // Writes listen_port, which quvex_init has to set from the configuration before it calls this
    // function.
    startup_store_port(db);
    read_os_versions_logged(db);
    if (startup_read_mongrps(db) != 0)
        return QRV_EFAIL;
    read_user_events(stack_top, db, 1);
    int rv = startup_read_tables(stack_top, db);
    if (rv != 0)
        return rv;
    if (upg_packages_initialized == 0)
        read_upg_packages();
    // Needs the profiles that startup_read_tables has just loaded, so it cannot move above that
    // call.
    startup_recompute_profiles();
    update_alerts_config(db, 0, 1, 0);
    quvlib_debug_area(0, QDA_APPSYS, QDL_DEBUG | QDL_NOTHROTTLE, "Initializing locks... ");
    init_device_locks();
    /* The tunnel settings are read once, here, before any thread can race
     * for their first read. */
    tunnel_slots_configured();
    // Threads run from here on. The device locks and tunnel settings must be ready by now, since a
    // worker may need them at once.
    if ((rv = start_workers()) != 0)
        return rv;
    if ((rv = wait_initial_read()) != 0)
        return rv;
    startup_read_simcards(stack_top, db);
    restore_pending_reboots();
    // Started after the initial read has been waited for and the SIM cards and pending reboots are
    // loaded, so that no request is taken while these are still being filled.
    start_listeners();
    taviklib_stackcheck(stack_top, QDL_DEBUG, "quvex_init", __LINE__, 1);
    return QRV_OK;
}

// Returns QRV_OK or the code of the step that failed. When a step after the connection fails,
// *out_db_conn stays open and belongs to the caller, who passes it to quvex_teardown.
// debug_level_allareas may be null, which leaves the levels of the areas as configured.
int quvex_init(void* stack_top, T_qdl* debug_level, T_qdl* debug_level_allareas,
               MYSQL** out_db_conn) {
    seed_random();
    umask(007); /* nothing the daemon creates is open to others */
    cfg_notifier[0] = cfg_fwdc[0] = '\0';
    char version[12];
    snprintf(version, sizeof version, "%hu.%hu.%hu.%hu", quvex_version[0], quvex_version[1],
             quvex_version[2], quvex_version[3]);

    /* Big and dynamic buffers, no memory instrumentation, verbose, log on, throttle 300 s.
     * A missing base_defs shows as an empty home directory below. */
    quvlib_init(debug_level, debug_level_allareas, 1, 1, 0, 1, 1, 1, 300);
    memset(agent_profiles, 0, sizeof agent_profiles);
    if (g_quvpath[0] == '\0')
        quvlib_abort("Unable to determine Tavikwatch path.", QRV_ETEXEC);
    /* Cut to 4095 characters. */
    std::string home(g_quvpath);
    snprintf(cfg_notifier, 4096, "%s", (home + "/notifier/bin/console").c_str());
    snprintf(cfg_fwdc, 4096, "%s", (home + "/download_fw_advantech.sh").c_str());

    // Comes before the PID file, the connection and the threads, so that all of these are made
    // under the application user.
    switch_user();
    /* -a overrides the debug configuration file for the 14 areas. */
    if (debug_level_allareas != nullptr)
        quvlib_debug_area_set_level(QDA_ALL, *debug_level_allareas);
    quvlib_debug_area(0, QDA_DBGSYS | QDA_APPSYS, QDL_WARN,
                      "Tavikwatch version %s is starting up...", version);
    check_config();
    ws_secret_leftovers_remove();
    datafile_names_init();
    listen_port = get_config_int(QOPT_LEGACY_QD_OPTION, QD_LISTENPORT, 0);

    // mysql_library_init is not thread-safe, so it runs here, ahead of start_workers, and not
    // implicitly at the first connection.
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Could not initialize MySQL client library\n");
        quvlib_abort("Could not initialize MySQL client library", QRV_EINIT);
    }
    port_offset = get_config_int(QOPT_LEGACY_QD_OPTION, QD_OFFSET, 0);
    // Cleared before the replay and the table reads, which may fill them; clearing any later would
    // wipe loaded state.
    memset(a_devices, 0, sizeof a_devices);
    memset(d_devices, 0, sizeof d_devices);
    memset(a_upflags, 0, sizeof a_upflags);
    memset(s_devices, 0, sizeof s_devices);
    memset(tunnels, 0, sizeof tunnels);

    make_pid_path();
    quvlib_store_pid(pid_path, -1);

    *out_db_conn = open_db("quvex_init", "Unable to init DB, bailing out.", QDL_CRIT, 0);
    if (*out_db_conn == nullptr)
        return QRV_EFAIL;
    /* What the last stop could not write goes first: everything after reads
     * the database back. */
    int rv = leftover_replay(stack_top, *out_db_conn);
    // A failed replay ends the start here: loading the tables regardless would bring up rows that
    // lack the last run's changes.
    if (rv == 0)
        rv = init_with_db(stack_top, *out_db_conn);
    quvlib_debug_retval(QDL_DEBUG, "quvex_init", rv);
    return rv;
}

/* On both paths: after the shutdown, and after a start-up failure. */
void quvex_teardown(MYSQL** db_conn) {
    initcounter_add(INIT_INIT);
    initcounter_add(INIT_DBREAD);
    initcounter_add(INIT_TUNNELS);
    if (pid_path[0] != '\0')
        quvlib_store_pid(pid_path, 0);
    if (*db_conn != nullptr) {
        // The connection is closed before the library is ended, as closing it still uses the
        // client library.
        close_db("quvex_teardown", nullptr, db_conn);
        mysql_library_end();
    }
    quvlib_teardown();
}
