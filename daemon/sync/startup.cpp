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

#include "datafile.h"
#include "lifecycle.h"

#define SECTNAME_MINLEN 3 /* section and subsection names are at least this long */

static char pid_path[QUV_PATH_LEN];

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
    if (getuid() == pw->pw_uid && geteuid() == pw->pw_uid)
        return;
    struct group* gr = getgrnam(group);
    if (gr == nullptr)
        quvlib_abort("Unable to get correct group entry for group.", QRV_EINIT);
    char msg[512];
    if (setgroups(1, &gr->gr_gid) != 0 || setgid(gr->gr_gid) != 0) {
        snprintf(msg, sizeof msg, "Unable to set GID to match configured group (%s) error was: %s",
                 group, strerror(errno));
        quvlib_abort(msg, QRV_EINIT);
    }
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
        if (qd_varnames[i] == nullptr)
            continue;
        if (get_config_constvalue(QOPT_LEGACY_QD_OPTION, (T_qd_varnames)i)->type == TVT_NONE) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Critical config value missing: %s.",
                              qd_varnames[i]);
            quvlib_abort("Critical configuration value missing - see log for more.", QRV_EINIT);
        }
    }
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
    if (vmmpcmp(defs, quvex_version) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT,
                          "Version of Tavikwatch daemon (%d.%d.%d.%d) differs from version in "
                          "base_defs (%d.%d.%d.%d).",
                          quvex_version[0], quvex_version[1], quvex_version[2], quvex_version[3],
                          defs[0], defs[1], defs[2], defs[3]);
        quvlib_abort("Tavikwatch daemon/defs version mismatch.", QRV_EINIT);
    }
}

int quvex_init(void* stack_top, T_qdl* debug_level, T_qdl* debug_level_allareas,
               MYSQL** out_db_conn) {
    umask(007); /* nothing the daemon creates is open to others */
    char version[12];
    snprintf(version, sizeof version, "%hu.%hu.%hu.%hu", quvex_version[0], quvex_version[1],
             quvex_version[2], quvex_version[3]);

    /* Big and dynamic buffers, no memory instrumentation, verbose, log on, throttle 300 s.
     * A missing base_defs shows as an empty home directory below. */
    quvlib_init(debug_level, debug_level_allareas, 1, 1, 0, 1, 1, 1, 300);
    if (g_quvpath[0] == '\0')
        quvlib_abort("Unable to determine Tavikwatch path.", QRV_ETEXEC);

    switch_user();
    /* -a overrides the debug configuration file for the 14 areas. */
    if (debug_level_allareas != nullptr)
        quvlib_debug_area_set_level(QDA_ALL, *debug_level_allareas);
    quvlib_debug_area(0, QDA_DBGSYS | QDA_APPSYS, QDL_WARN,
                      "Tavikwatch version %s is starting up...", version);
    check_config();
    datafile_names_init();

    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Could not initialize MySQL client library\n");
        quvlib_abort("Could not initialize MySQL client library", QRV_EINIT);
    }

    make_pid_path();
    quvlib_store_pid(pid_path, -1);

    *out_db_conn = open_db("quvex_init", "Unable to init DB, bailing out.", QDL_CRIT, 0);
    if (*out_db_conn == nullptr)
        return QRV_EFAIL;
    taviklib_stackcheck(stack_top, QDL_DEBUG, "quvex_init", __LINE__, 1);
    return QRV_OK;
}

/* Raises every start flag, so that no thread stays blocked on them. */
static void release_start_flags() {
    initcounter_add(INIT_INIT);
    initcounter_add(INIT_DBREAD);
    initcounter_add(INIT_TUNNELS);
}

void quvex_shutdown(MYSQL* db) {
    release_start_flags();
    quvlib_debug_area(0, QDA_DBGSYS | QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                      "Tavikwatch is shutting down...");
    printf("Tavikwatch bailing out (stop was: %d).\n", (int)stop);
    fflush(stdout);
    save_event(db, EVENT_SHUT);
}

/* On both paths: after the shutdown, and after a start-up failure. */
void quvex_teardown(MYSQL** db_conn) {
    release_start_flags();
    if (pid_path[0] != '\0')
        quvlib_store_pid(pid_path, 0);
    if (*db_conn != nullptr) {
        close_db("quvex_teardown", nullptr, db_conn);
        mysql_library_end();
    }
    quvlib_teardown();
}
