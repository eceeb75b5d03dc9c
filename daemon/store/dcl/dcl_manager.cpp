/* dcl_manager.cpp -- the change log's settings and atom bits read from the
 * database, the registry's first initialisation, the final export and the
 * manager thread that drives collection and exports on its ticks. */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dberr.h"
#include "dcl.h"
#include "sqlbuild.h"
#include "startflags.h"
#include "threads.h"

#define DCL_ATOM_ROWS 9 /* rows of data_atom: atoms 1..9 */
#define DCL_TICK_USEC 512000

static const char* const atom_columns[5] = {"id", "name", "log_stream", "log_db", "log_file"};

/* The "DB inconsistence" lines: start-up cannot go on with such a table. */
#define inconsistent(...)                                                                        \
    quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT | QDL_NOTHROTTLE, __VA_ARGS__)

/* 1 when text is completely the decimal number want. */
static bool parses_as(const char* text, long want) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return *end == '\0' && v == want;
}

/* Applies the rows; the caller holds proc.items_lock once the registry runs. */
static int apply_atom_rows(MYSQL_RES* res) {
    for (int i = 1; i <= DCL_ATOM_ROWS; i++) {
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row == nullptr || row[0] == nullptr) {
            inconsistent("DB inconsistence during startup - invalid DCL atom (no content).");
            return QRV_EINVDATA;
        }
        if (!parses_as(row[0], i)) {
            inconsistent("DB inconsistence during startup - invalid DCL atom ID (expected: %d, "
                         "got: %s)",
                         i, row[0]);
            return QRV_EINVDATA;
        }
        if (row[1] == nullptr || strcmp(row[1], dcl_id_str[i]) != 0) {
            inconsistent("DB inconsistence during startup - invalid DCL atom name (expected: %s, "
                         "got: %s)",
                         dcl_id_str[i], row[1] ? row[1] : "Invalid-NULL");
            return QRV_EINVDATA;
        }
        /* Columns stream, database, file: bits 1, 2, 4. A NULL keeps the rest. */
        for (int c = 0; c < 3; c++) {
            const char* v = row[2 + c];
            if (v == nullptr)
                break;
            bool on = parses_as(v, 1);
            if (!on && !parses_as(v, 0)) {
                inconsistent("DB inconsistence during startup - invalid DCL atom log cfg "
                             "(expected valid number (0 or 1))");
                return QRV_EINVDATA;
            }
            uint16_t bit = (uint16_t)(1 << c);
            if (on != ((dcl_id_logcfg[i] & bit) != 0)) {
                quvlib_debug_area(0, QDA_APPSYS, QDL_INFO, "%s DCL log for atom %s for stream %s.",
                                  on ? "Enabling" : "Disabling", dcl_id_str[i], dcl_stream_str[c]);
                if (on)
                    dcl_id_logcfg[i] |= bit;
                else
                    dcl_id_logcfg[i] &= (uint16_t)~bit;
            }
        }
    }
    return 0;
}

static void read_settings() {
    dcl.logfile = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_DCL_FILE);
    dcl.skip_dcl_stream = get_config_int(QOPT_DCL_EXP_STREAM, QD_MAX, 0) ? 0 : 1;
    dcl.skip_dcl_db = get_config_int(QOPT_DCL_EXP_DB, QD_MAX, 0) ? 0 : 1;
    dcl.skip_dcl_file = get_config_int(QOPT_DCL_EXP_FILE, QD_MAX, 0) ? 0 : 1;
    dcl.dcl_shrink_threshold = 100;
    int cap = get_config_named_int(DCL_STREAM_BACKLOG_VAR, DCL_STREAM_BACKLOG_DEFAULT);
    if (cap < DCL_STREAM_BACKLOG_MIN || cap > DCL_STREAM_BACKLOG_MAX) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "%s %d is outside %d to %d records, using %d.", DCL_STREAM_BACKLOG_VAR,
                          cap, DCL_STREAM_BACKLOG_MIN, DCL_STREAM_BACKLOG_MAX,
                          DCL_STREAM_BACKLOG_DEFAULT);
        cap = DCL_STREAM_BACKLOG_DEFAULT;
    }
    dcl_stream_backlog_max = cap;
}

static void init_registry() {
    pthread_mutex_init(&dcl.lock, nullptr);
    pthread_mutex_init(&dcl.proc.items_lock, nullptr);
    memset(dcl.structures, 0, sizeof dcl.structures);
    for (T_dcl_structure& s : dcl.structures)
        pthread_mutex_init(&s.lock, nullptr);
    dcl.proc.taken = dcl.proc.exported = dcl.proc.dbsaved = dcl.proc.fileexported = 0;
    dcl.proc.allocated = DCL_PROC_INITIAL;
    dcl.proc.items = (T_dcl_logitem_processed*)quvlib_alloc(
        DCL_PROC_INITIAL * sizeof(T_dcl_logitem_processed), nullptr);
    std::atomic_ref<uint16_t>(dcl.initialized).store(1, std::memory_order_release);
}

int dcl_init(MYSQL* db) {
    T_linked_data cols[5] = {};
    for (int c = 0; c < 5; c++) {
        cols[c].key = KEY_NONE;
        cols[c].altname = atom_columns[c];
    }
    char* sql = buildsql(db, SC_SELECT, DT_DCL_ATOMS, cols, 5, 0, 0, nullptr, 0, nullptr, 0,
                         nullptr, 0, 0, nullptr, 0);
    MYSQL_RES* res = nullptr;
    if (sql == nullptr || db == nullptr || mysql_real_query(db, sql, strlen(sql)) != 0 ||
        (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to read DCL atom log settings from DB.");
        if (db != nullptr)
            mysql_err(nullptr, db, sql, nullptr);
        quvlib_free(sql, nullptr);
        return QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);

    int rv = 0;
    if (mysql_num_fields(res) != 5) {
        inconsistent("DB inconsistence during startup - invalid number of DCL atoms columns!");
        rv = QRV_EINVDATA;
    } else if (mysql_num_rows(res) != DCL_ATOM_ROWS) {
        inconsistent("DB inconsistence during startup - invalid number of DCL atoms read!");
        rv = QRV_EINVDATA;
    }
    bool running = std::atomic_ref<uint16_t>(dcl.initialized).load(std::memory_order_acquire);
    if (running)
        pthread_mutex_lock(&dcl.proc.items_lock);
    if (rv == 0)
        rv = apply_atom_rows(res);
    /* A failed reload keeps the settings (the bits of the rows before the
     * bad one are changed already). */
    if (rv == 0)
        read_settings();
    if (running)
        pthread_mutex_unlock(&dcl.proc.items_lock);
    mysql_free_result(res);
    if (rv == 0 && !running)
        init_registry();
    return rv;
}

int dcl_final_pass = 0;

/* Records a channel still holds after the final run are lost with the
 * process: say how many. */
static void report_left_behind() {
    const int pos[3] = {dcl.proc.exported, dcl.proc.dbsaved, dcl.proc.fileexported};
    const int skip[3] = {dcl.skip_dcl_stream, dcl.skip_dcl_db, dcl.skip_dcl_file};
    for (int c = 0; c < 3; c++)
        if (!skip[c] && dcl.proc.taken > pos[c])
            quvlib_debug_area(0, QDA_STATIS, QDL_WARN | QDL_NOTHROTTLE,
                              "DCL: %d records not exported to %s at the end.",
                              dcl.proc.taken - pos[c], dcl_stream_str[c]);
}

/* The final pass writes everything pending, within DCL_FINAL_MS. */
int dcl_end(void* stack_top, T_memcaller_source* caller, MYSQL* db) {
    if (!std::atomic_ref<uint16_t>(dcl.initialized).load(std::memory_order_acquire))
        return 0;
    dcl_final_pass = 1;
    dcl_process_data(stack_top, caller, db, 1, DCL_STREAM_EXPORT | DCL_DB_EXPORT | DCL_FILE_EXPORT);
    dcl_final_pass = 0;
    pthread_mutex_lock(&dcl.proc.items_lock);
    report_left_behind();
    dcl_influx_close();
    std::atomic_ref<uint16_t>(dcl.initialized).store(0, std::memory_order_release);
    pthread_mutex_unlock(&dcl.proc.items_lock);
    return 0;
}

void* dcl_manager(void* info) {
    T_thread_info* ti = (T_thread_info*)info;
    int stack_mark_here;
    void* stack_top = &stack_mark_here;
    MYSQL* db = thread_open_db(ti, "dcl_manager", 0);
    if (db == nullptr)
        return nullptr;
    initcounter_check("dcl_manager", INIT_ALLGREEN, 1);

    /* Ticks of 512 ms: the stream is due every 2nd, the database every 10th,
     * the file every 20th, everything forced every 60th (counter 0 included). */
    int counter = 0;
    while (thread_stt(ti) != STT_TERMINATE) {
        int operation = 0, force = 0;
        if (counter % 20 == 0)
            operation |= DCL_FILE_EXPORT;
        if (counter % 10 == 0)
            operation |= DCL_DB_EXPORT;
        if (counter % 2 == 0)
            operation |= DCL_STREAM_EXPORT;
        if (counter % 60 == 0) {
            force = 1;
            counter = 0;
        }
        if (operation || force)
            dcl_process_data(stack_top, nullptr, db, force, operation);
        thread_idlewait(ti, 0, DCL_TICK_USEC);
        counter++;
    }
    /* The final export is dcl_end's, run by the shutdown once no listener
     * appends any more. */
    close_db("dcl_manager", "end", &db);
    return nullptr;
}
