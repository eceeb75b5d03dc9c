/* taviklib.cpp -- starting and stopping the foundation library: the stack
 * thresholds, the configuration files in their order, the log, libcurl. */
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include <bsd/string.h>

#include "taviklib.h"
#include "values.h"

// Start-up runs in one fixed order through quvlib_init: base_defs first, since it names the log
// and the site configuration, then the log, the two optional files, the evaluation of the options,
// the site file and last libcurl. A missing base_defs or an unnamed site configuration ends the
// start early; other read failures are only reported. The helpers return nothing, so neither the
// log nor an optional file can stop the start. Log lines are written only under init_debug,
// because only then is a log opened.
#define TAVIKLIB_VERSION "0.2.0"
#define DEFAULT_LOG_NAME "./.tavikw_debug.txt"

/* Reads tavikw.ini or user.ini and reports the outcome; neither is required. */
static void read_optional_cfg(T_quvex_option_levels level, int verbose, int init_debug) {
    char path[QUV_PATH_LEN] = "";
    int rc = read_cfg_file_wrapper(level, nullptr, path, verbose);
    // The file has been read by now; only the report is skipped. Without init_debug there is no
    // log to write it to.
    if (!verbose || !init_debug)
        return;
    if (rc == 0)
        quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE,
                          "%s: configuration file '%s' %s%s%s (%d).", "Success",
                          configuration_files[level], "was read from '", path, "'", rc);
    else /* absent is normal; refused or not read whole is an error, logged with its cause */
        quvlib_debug_area(0, QDA_APPSYS,
                          (rc == QRV_ENOTEXIST ? QDL_NOTE : QDL_ERR) | QDL_NOTHROTTLE,
                          "%s: configuration file '%s' %s%s%s (%d).", "Failure",
                          configuration_files[level], "NOT read. Return value follows", "", "", rc);
}

/* Opens the log named by base_defs and reads the debug configuration. */
static void open_log(T_qdl* level, T_qdl* level_allareas, int verbose, unsigned short throttle,
                     unsigned short interval, const char* defs_path) {
    T_quvexopt_str name, dir;
    if (get_config_string(QOPT_LEGACY_QD_OPTION, QD_QUVLOG, name, 0) != 0)
        strlcpy(name, DEFAULT_LOG_NAME, sizeof(name));
    if (get_config_string(QOPT_LEGACY_QD_OPTION, QD_LOGDIR, dir, 0) != 0)
        strlcpy(dir, g_quvpath, sizeof(dir));
    // Holds two full option texts: with n bytes each, n-1 characters, the slash, n-1 characters
    // and the terminator make 2n, which leaves one byte spare.
    char path[2 * sizeof(T_quvexopt_str) + 1];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    int rc = quvlib_debug_init(path, level ? *level : QDL_NOTE, verbose, throttle, interval);
    if (rc != 0) {
        fprintf(stderr, "Taviklib init - cannot initialize debug system (error %d). NO DEBUG!\n",
                rc);
        // Only logging is lost: quvlib_init gets no result from here and carries on.
        return;
    }
    fprintf(stderr, "My logfile is %s\n", path);
    if (level_allareas)
        quvlib_debug_area_set_level(QDA_ALL, *level_allareas);
    // base_defs was read before the log existed, since it names the log, so its reading can be
    // reported only now.
    if (verbose)
        quvlib_debug_area(0, QDA_DBGSYS, QDL_NOTE | QDL_NOTHROTTLE,
                          "Basic definitions file '%s' read from %s.",
                          configuration_files[QOF_LVL_DEFS], defs_path);
    if (read_cfg_file_wrapper(CFG_LEVEL_DEBUG, nullptr, nullptr, verbose) != 0) {
        if (verbose)
            quvlib_debug_area(0, QDA_DBGSYS, QDL_ERR | QDL_NOTHROTTLE,
                              "Unable to read DBG configuration file.");
    } else if (verbose) {
        quvlib_dump_levels();
    }
}

// level and level_allareas may be NULL: the log then starts at QDL_NOTE and the levels of the
// areas are not set here. Both, like throttle and interval, have an effect only with init_debug.
int quvlib_init(T_qdl* level, T_qdl* level_allareas, int allow_bigbuffers,
                int allow_dynamic_debug_buffers, int memory_instrumentation, int verbose,
                int init_debug, unsigned short throttle, unsigned short interval) {
    char stack_top; /* this frame's depth is checked at the end */
    stackcheck_set_thresholds(6291456, 3145728, 1048576, 524288, 102400, 10240);
    if (verbose)
        printf("Tavik library version v.%s\n", TAVIKLIB_VERSION);
    g_quvpath[0] = '\0';
    // Only switched on here: passing 0 leaves memin as it was.
    if (memory_instrumentation)
        memin = 1;

    char defs_path[QUV_PATH_LEN] = "";
    int rc = read_cfg_file_wrapper(QOF_LVL_DEFS, nullptr, defs_path, verbose);
    if (rc == QRV_ENOTEXIST) {
        fprintf(stderr, "Did not find basic " BRAND_PRODUCT " init file %s.\n",
                configuration_files[QOF_LVL_DEFS]);
        return QRV_ENOTEXIST;
    }
    // Errors other than a missing file do not end the start; if the site configuration turns out
    // undefined as a result, the test further down returns QRV_EFAIL.
    if (rc < 0)
        fprintf(stderr, "Unable to read basic " BRAND_PRODUCT " init file %s (error %d).\n",
                defs_path, rc);
    g_config_legacy_read = 1;
    if (init_debug)
        open_log(level, level_allareas, verbose, throttle, interval, defs_path);

    read_optional_cfg(QOF_LVL_CONFIG, verbose, init_debug);
    read_optional_cfg(QOF_LVL_USER, verbose, init_debug);
    // Runs after both optional files, so that each option is evaluated with their settings in
    // place. The legacy id itself is left out; its values are fetched by their QD_ index.
    for (int i = QOPT_LEGACY_QD_OPTION + 1; i < QOPT_MAX; i++)
        evaluate_actual_cfg_val((T_quvex_option_id)i);

    T_quvexopt_str siteconf;
    if (get_config_string(QOPT_LEGACY_QD_OPTION, QD_QUVSITECFG, siteconf, 0) != 0) {
        if (verbose && init_debug)
            quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT,
                              BRAND_PRODUCT " site configuration (%s) is not defined!",
                              qd_varnames[QD_QUVSITECFG]);
        // Returns before g_config_read is set and libcurl is initialised; a log opened above stays
        // open.
        return QRV_EFAIL;
    }
    read_cfg_file_wrapper(QOF_LVL_DEFS, siteconf, nullptr, verbose);

    g_config_read = 1;
    bigbuff_allowed = allow_bigbuffers;
    dbgbuf_allow_dynamic = allow_dynamic_debug_buffers;
    if (memin && verbose && init_debug)
        quvlib_debug_area(0, QDA_MEMIN, QDL_WARN | QDL_NOTHROTTLE,
                          "Memory instrumentation ENABLED!");
    if (init_debug)
        quvlib_debug_flush();
    // Initialises libcurl without its optional parts. Without this call the first curl_easy_init
    // would do the global initialisation itself, with the default flags.
    curl_global_init(CURL_GLOBAL_NOTHING);
    taviklib_stackcheck(&stack_top, QDL_DEBUG, "quvlib_init", __LINE__, 1);
    return 0;
}

void quvlib_teardown() {
    quvlib_debug_close();
}
