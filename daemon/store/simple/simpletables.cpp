/* simpletables.cpp -- the registry of the small mirrored tables, its
 * counters, the two string tables and the marking of written elements. */
#include "simpletables.h"

#include <atomic>
#include <cstring>

#include "agentver.h"
#include "confprof.h"
#include "dcl.h"
#include "registry.h"
#include "usermods.h"

/* ---- Registry ---- */

/* Column flags of the registry below. */
enum : int {
    COL_ZN = 1,  /* zero or empty is NULL, both ways */
    COL_ZNW = 2, /* zero or empty is NULL when writing only */
    COL_DB = 4,  /* only read, never written */
    COL_UT = 8,  /* a Unix time: UNIX_TIMESTAMP() / FROM_UNIXTIME() */
};

// One description per column, from which both the read form and the write form are derived, so the
// two cannot disagree on a column's name or type.
struct T_column_desc {
    const char* name;
    T_valtype type;
    int flags;
};

// The read form of a column. COL_ZNW is not carried over, so a column marked with it, such as
// extra_txt, has no zero-is-NULL flag for reading while write_column gives it one.
static constexpr T_linked_data read_column(const T_column_desc& c) {
    T_linked_data ld{};
    ld.key = KEY_NONE;
    ld.altname = c.name;
    ld.value.type = c.type;
    // Flags add up: COL_ZN | COL_UT, as on change_timestamp, gives VFLAG_ZERO_IS_NULL and
    // VFLAG_UNIXTIME together.
    ld.value.flags = (uint16_t)(((c.flags & COL_ZN) ? VFLAG_ZERO_IS_NULL : 0) |
                                ((c.flags & COL_DB) ? VFLAG_FROMDB_ONLY : 0) |
                                ((c.flags & COL_UT) ? VFLAG_UNIXTIME : 0));
    return ld;
}

// The write form of a column. array_start stays null here, since the registry knows the layout but
// not the rows; each write supplies its own array.
static constexpr T_stuff_db_columndata write_column(const T_column_desc& c) {
    T_stuff_db_columndata cd{};
    cd.valtype = c.type;
    // The step from one row to the next, which st_cell multiplies by the row number. A filler must
    // use the matching C type: int for TVT_NUM, long for TVT_LONG, and a pointer for text, since
    // the array holds pointers and not the characters.
    cd.element_size = c.type == TVT_NUM    ? sizeof(int)
                      : c.type == TVT_LONG ? sizeof(long)
                                           : sizeof(char*);
    // Texts are bound as nul-terminated strings, so no length is given, and every text a filler
    // points at must end in a nul.
    cd.indicator = c.type == TVT_STR ? (char)STMT_INDICATOR_NTS : 0;
    cd.columnname = c.name;
    // Either zero flag sets PSF_ZERO_IS_NULL, as the difference between them matters to reading
    // alone.
    cd.flags = ((c.flags & (COL_ZN | COL_ZNW)) ? PSF_ZERO_IS_NULL : 0) |
               ((c.flags & COL_DB) ? PSF_FROMDB_ONLY : 0) | ((c.flags & COL_UT) ? PSF_UNIXTIME : 0);
    cd.key = KEY_NONE;
    return cd;
}

template <size_t N>
static constexpr T_sql_simpletable table_row(T_sqltable table, int flags, int min_unsynced,
                                             int memonly, int fatal, int reset_when,
                                             const T_column_desc (&cols)[N]) {
    // A table with more columns than the row's arrays hold fails to compile instead of writing
    // past them.
    static_assert(N <= SIMPLETABLE_COLS);
    // Zero-initialised, so both counters start at 0 and the column slots after the last used one
    // stay empty.
    T_sql_simpletable r{};
    r.tablename = table;
    r.minimal_unsynced_index = (int16_t)min_unsynced;
    r.memonly_elems = (int16_t)memonly;
    r.dbsync_flags = (int16_t)flags;
    r.fatal = (int16_t)fatal;
    r.reset_when = (int16_t)reset_when;
    r.cols_elems = (int)N;
    // PTHREAD_MUTEX_INITIALIZER is meant for initialising a mutex, not for assignment, so it goes
    // through a local that is then copied into the row. This is fine here because the mutex has
    // not been used yet.
    pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    r.lock = unlocked;
    // cols[i] and columns[i] describe the same column i, so one position serves reading and
    // writing.
    for (size_t i = 0; i < N; i++) {
        r.cols[i] = read_column(cols[i]);
        r.columns[i] = write_column(cols[i]);
    }
    return r;
}

// The order of each list below is a contract with the code that fills the rows: the fillers' C_
// enumerators are positions in it. Moving or inserting a column here without changing the
// enumerator puts values into the wrong column.
static constexpr T_column_desc fwfnames_cols[] = {{"id", TVT_NUM, 0}, {"fwfname", TVT_STR, 0}};
// Despite its name, group_name is a number here: simpletable_fill_keys stores the group's dbidx in
// it.
static constexpr T_column_desc confkeys_cols[] = {
    {"id", TVT_NUM, 0}, {"key_name", TVT_STR, 0}, {"group_name", TVT_NUM, 0}};
static constexpr T_column_desc confgroups_cols[] = {{"id", TVT_NUM, 0}, {"group_name", TVT_STR, 0}};
// The id is given by the database on insert, hence COL_DB. simpletable_write_profiles picks
// columns 1 to 6 by position, so their order must match its calls of prof_col.
static constexpr T_column_desc confprofiles_cols[] = {
    {"id", TVT_NUM, COL_DB},        {"automatic", TVT_NUM, COL_ZN}, {"defaults", TVT_NUM, COL_ZN},
    {"directive", TVT_NUM, COL_ZN}, {"master", TVT_NUM, COL_ZN},    {"os_version", TVT_NUM, COL_ZN},
    {"fwfname", TVT_NUM, COL_ZN}};
static constexpr T_column_desc agentversions_cols[] = {{"id", TVT_NUM, 0},
                                                       {"dev_type", TVT_NUM, COL_ZN},
                                                       {"version_major", TVT_NUM, 0},
                                                       {"version_minor", TVT_NUM, 0},
                                                       {"version_patchlevel", TVT_NUM, 0},
                                                       {"actual", TVT_NUM, 0}};
// There is no id column, and the filler leaves ids untouched. A record without a device has
// id_device 0 and is written with NULL there.
static constexpr T_column_desc dcl_cols[] = {{"source", TVT_NUM, 0},
                                             {"atom", TVT_NUM, 0},
                                             {"id_device", TVT_NUM, COL_ZN},
                                             {"extra_id", TVT_NUM, COL_ZN},
                                             {"extra_txt", TVT_STR, COL_ZNW},
                                             {"value_txt", TVT_STR, 0},
                                             {"change_timestamp", TVT_LONG, COL_ZN | COL_UT}};
static constexpr T_column_desc ums_cols[] = {
    {"id", TVT_NUM, 0},       {"name", TVT_STR, 0},      {"versionstring", TVT_STR, 0},
    {"internal", TVT_NUM, 0}, {"available", TVT_NUM, 0}, {"approved", TVT_NUM, 0},
    {"hidden", TVT_NUM, 0}};
static constexpr T_column_desc aprof_cols[] = {{"id", TVT_NUM, COL_DB},
                                               {"profile_name", TVT_STR, COL_DB},
                                               {"int_ping", TVT_NUM, 0},
                                               {"int_regular", TVT_NUM, 0},
                                               {"int_debug", TVT_NUM, 0},
                                               {"int_fallback", TVT_NUM, 0},
                                               {"int_fallback_debug", TVT_NUM, 0},
                                               {"smallcycles", TVT_NUM, 0},
                                               {"connfail_tolerance", TVT_NUM, 0},
                                               {"system", TVT_NUM, COL_DB}};
// The id comes from the database, so the filler sets no cell for it and notes 0 in ids.
static constexpr T_column_desc simcards_cols[] = {{"id", TVT_NUM, COL_DB},
                                                  {"iccid", TVT_STR, 0},
                                                  {"device_last_seen", TVT_NUM, 0},
                                                  {"last_seen_date", TVT_LONG, COL_UT}};
// Every column is COL_DB, in line with the table's registry row, which has no DBSF_TO.
static constexpr T_column_desc custscripts_cols[] = {{"id", TVT_NUM, COL_DB},
                                                     {"code", TVT_STR, COL_DB},
                                                     {"version", TVT_NUM, COL_DB},
                                                     {"deleted", TVT_NUM, COL_DB}};
static constexpr T_column_desc snmpreqs_cols[] = {{"address", TVT_STR, 0},
                                                  {"community_string", TVT_STR, COL_ZNW}};
static constexpr T_column_desc models_cols[] = {{"id", TVT_NUM, 0}, {"model", TVT_STR, 0}};

/* Constant-initialised, so usable before main and from every thread.
 * Arguments: table, flags, minimal unsynced index, memory-only, fatal, reset_when. */
constinit T_sql_simpletable ssqltbl[SIMPLETABLES] = {
    /* 0: firmware file names; id = index + 1 */
    table_row(DT_FWFNAMES, DBSF_TO | DBSF_FROM | DBSF_NOHOLES, 1, 0, 1, 1, fwfnames_cols),
    /* 1: configuration keys; id = the key's dbidx */
    table_row(DT_CONF_KEYS, DBSF_TO | DBSF_FROM | DBSF_NOHOLES, 0, 0, 0, 5, confkeys_cols),
    /* 2: configuration key groups; id = the group's dbidx */
    table_row(DT_CONF_GROUPS, DBSF_TO | DBSF_FROM | DBSF_NOHOLES, 0, 0, 0, 5, confgroups_cols),
    /* 3: configuration profiles; the pointer array under its own lock */
    table_row(DT_CONF_PROFILES, DBSF_TO | DBSF_FROM | DBSF_UPDATE | DBSF_PTRTABLE, 0, 0, 0, 5,
              confprofiles_cols),
    /* 4: agent versions; index 0 memory-only, id = index */
    table_row(DT_AGENT_VERSIONS, DBSF_TO | DBSF_FROM | DBSF_NOHOLES, 3, 1, 1, 1,
              agentversions_cols),
    /* 5: change-log rows; written only */
    table_row(DT_DCL, DBSF_TO | DBSF_NOHOLES, 0, 0, 0, 1, dcl_cols),
    /* 6: user modules; index 0 memory-only, id = index */
    table_row(DT_UMS, DBSF_TO | DBSF_FROM, 1, 1, 1, 1, ums_cols),
    /* 7: agent profiles; saved by their own operations */
    table_row(DT_APROF, DBSF_TO | DBSF_FROM | DBSF_UPDATE, 3, 0, 1, 2, aprof_cols),
    /* 8: SIM cards */
    table_row(DT_SIM_CARDS, DBSF_TO | DBSF_FROM, 0, 0, 1, 1, simcards_cols),
    /* 9: custom scripts; only read */
    table_row(DT_CUSTOM_SCRIPTS, DBSF_FROM | DBSF_UPDATE | DBSF_DBRO | DBSF_ROWVERC | DBSF_TBLUPDC,
              0, 0, 0, 5, custscripts_cols),
    /* 10: SNMP requests */
    table_row(DT_SNMP_REQS, DBSF_TO, 0, 0, 1, 1, snmpreqs_cols),
    /* 11: device model names; id = index + 1 */
    table_row(DT_MODELS, DBSF_TO | DBSF_FROM | DBSF_NOHOLES, 0, 0, 1, 1, models_cols),
};

// Both arrays are grown by reallocation in add_name_in_simpletable_strint and may move, so a
// pointer to an element must not be kept past the row lock. The name texts are separate
// allocations and stay where they are.
T_strint_array* fwfnames = nullptr;
T_strint_array* modelnames = nullptr;
/* Never destroyed: threads that outlive main may still look names up. */
T_map_strint& fwfname_map = *new T_map_strint;
// The maps give the array index of a name, not its database id, which is one higher.
T_map_strint& modelname_map = *new T_map_strint;

/* ---- Accessors ---- */

/* Counters are read without the lock, so every access is atomic. */
static int load_counter(int& counter) {
    // Relaxed order gives an untorn number and nothing more: seeing a raised count does not
    // promise that the new element's contents are visible too. Code that goes on to read the array
    // needs the row lock.
    return std::atomic_ref<int>(counter).load(std::memory_order_relaxed);
}
static void store_counter(int& counter, int value) {
    std::atomic_ref<int>(counter).store(value, std::memory_order_relaxed);
}

// Searches by the tablename field, so callers do not depend on the position in ssqltbl. The rows
// are static, so the pointer stays valid for the whole run; a table without a row gives nullptr.
T_sql_simpletable* simpletable_get(T_sqltable tablename) {
    for (T_sql_simpletable& row : ssqltbl)
        if (row.tablename == tablename)
            return &row;
    return nullptr;
}

// The mutex is not recursive: while it is held, the counter functions must be called with
// locked_already set, or the thread blocks on itself. The result is 0 for a table without a row
// too, where nothing is locked.
int simpletable_lock(T_sqltable tablename) {
    T_sql_simpletable* row = simpletable_get(tablename);
    if (row != nullptr)
        pthread_mutex_lock(&row->lock);
    return 0;
}

// Must be called by the thread that took the lock, with the same table.
int simpletable_unlock(T_sqltable tablename) {
    T_sql_simpletable* row = simpletable_get(tablename);
    if (row != nullptr)
        pthread_mutex_unlock(&row->lock);
    return 0;
}

/* Sets one counter to f(old) under the row lock unless the caller holds it. */
template <typename F>
static void change_counter(T_sqltable tablename, int T_sql_simpletable::*counter,
                           int locked_already, F f) {
    T_sql_simpletable* row = simpletable_get(tablename);
    if (row == nullptr)
        return;
    if (!locked_already)
        pthread_mutex_lock(&row->lock);
    // The load and the store are two separate atomic steps, so it is the row lock that keeps
    // updates from getting lost: without it two increments could both read 5 and both store 6.
    store_counter(row->*counter, f(load_counter(row->*counter)));
    if (!locked_already)
        pthread_mutex_unlock(&row->lock);
}

// A snapshot taken without the lock; it may be out of date on return unless the caller holds the
// row lock. 0 for a table without a row.
int simpletable_elems(T_sqltable tablename) {
    T_sql_simpletable* row = simpletable_get(tablename);
    return row ? load_counter(row->elems) : 0;
}

int simpletable_elems(T_sqltable tablename, int newval, int locked_already) {
    change_counter(tablename, &T_sql_simpletable::elems, locked_already,
                   [newval](int) { return newval; });
    return 0;
}

// The sum is not checked against anything; the caller must have that many elements in place.
int simpletable_elems_inc(T_sqltable tablename, int value, int locked_already) {
    change_counter(tablename, &T_sql_simpletable::elems, locked_already,
                   [value](int old) { return old + value; });
    return 0;
}

// For tables written in index order this count is a boundary as well: simpletable_write_profiles,
// for one, starts its plain pass at this value plus memonly_elems.
int simpletable_elems_dbsynced(T_sqltable tablename) {
    T_sql_simpletable* row = simpletable_get(tablename);
    return row ? load_counter(row->elems_dbsynced) : 0;
}

int simpletable_elems_dbsynced(T_sqltable tablename, int newval, int locked_already) {
    change_counter(tablename, &T_sql_simpletable::elems_dbsynced, locked_already,
                   [newval](int) { return newval; });
    return 0;
}

// The caller's name and line are accepted to match the decrement but not used. simcards_written
// passes locked_already as 1 because it runs under the row lock, while the profile values are
// counted with 0.
int simpletable_elems_dbsynced_inc(const char* caller_name, const char* caller_line,
                                   T_sqltable tablename, int value, int locked_already) {
    (void)caller_name;
    (void)caller_line;
    change_counter(tablename, &T_sql_simpletable::elems_dbsynced, locked_already,
                   [value](int old) { return old + value; });
    return 0;
}

// Never goes below 0: taking 5 from a count of 2 leaves 0 and logs an error with the caller's
// trace.
int simpletable_elems_dbsynced_dec(const char* caller_name, const char* caller_line,
                                   T_sqltable tablename, int value, int locked_already) {
    // Carried out of the lambda so that the log line is made after change_counter has released the
    // lock it took. For a table without a row the lambda does not run and nothing is logged.
    bool clamped = false;
    change_counter(tablename, &T_sql_simpletable::elems_dbsynced, locked_already,
                   [value, &clamped](int old) {
                       clamped = old - value < 0;
                       return clamped ? 0 : old - value;
                   });
    if (clamped) {
        char trace[1024];
        snprintf(trace, sizeof trace, "%s,[%s]:%s", "simpletable_elems_dbsynced_dec",
                 caller_line ? caller_line : "", caller_name ? caller_name : "");
        quvlib_debug_area(0, QDA_PROF, QDL_ERR,
                          "%s: Attempt to decrement below 0, TW callstack: %s.",
                          "simpletable_elems_dbsynced_dec", trace);
    }
    return 0;
}

/* ---- String tables ---- */

int add_name_in_simpletable_strint(T_sqltable tablename, T_strint_array** array, T_map_strint* map,
                                   const char* name, int add_if_not_found, int locked_already,
                                   int synced) {
    // Finds or adds a name and returns its array index, so 0 is a valid result and failures must
    // be told apart by their codes: QRV_EINVAL for missing arguments, QRV_ENOMATCH for an unknown
    // name that is not to be added. Lookup and append share one hold of the row lock, so two
    // threads cannot both add the same name.
    T_sql_simpletable* row = simpletable_get(tablename);
    if (name == nullptr || array == nullptr || map == nullptr || row == nullptr)
        return QRV_EINVAL;
    if (!locked_already)
        pthread_mutex_lock(&row->lock);
    int elems = load_counter(row->elems);
    int rv = QRV_ENOMATCH;
    // With no elements the map is not asked, so an entry in it cannot lead to an index in an empty
    // array.
    auto found = elems > 0 ? map->find(name) : map->end();
    if (found != map->end()) {
        rv = found->second;
    } else if (add_if_not_found) {
        *array = (T_strint_array*)quvlib_realloc(*array, elems * sizeof(T_strint_array),
                                                 (elems + 1) * sizeof(T_strint_array), nullptr, 0);
        (*array)[elems].string = quvlib_strdup(name, nullptr);
        if (synced != 0)
            (*array)[elems].synced = (unsigned)synced;
        // The row lock is held here in either case, so 1 is passed; 0 would lock the same mutex
        // again. The count is raised after the element is filled in.
        simpletable_elems(tablename, elems + 1, 1);
        (*map)[name] = elems;
        // The old count is the new index: with four names stored, the fifth gets index 4 and, once
        // written, database id 5.
        rv = elems;
    }
    if (!locked_already)
        pthread_mutex_unlock(&row->lock);
    return rv;
}

/* ---- Marking written elements ---- */

/* Change-log item: its database export is done; a device's stamp moves when
 * its last forced write is older than the grace period. */
static void dcl_item_synced(int index, int flag, time_t origtime) {
    // Items at or past proc.taken are not in use, so such an index is ignored without a log line.
    if (index < 0 || index >= dcl.proc.taken)
        return;
    T_dcl_logitem_processed* item = &dcl.proc.items[index];
    // The bit is added and others are kept. Once DCL_DB_EXPORT is set, dcl_item_fate passes the
    // item over, so a record is not written twice.
    item->exporter_flags |= (uint16_t)flag;
    T_devid dev = item->content.devid;
    // With a stamp of 1000 and a grace of 100, an origtime of 1100 leaves the stamp alone and 1101
    // moves it.
    if (!valid_devid(dev) ||
        origtime <= d_devices[dev].last_dcl_forced_sync + dcl_unchanged_metric_grace)
        return;
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    // From here on dcl_item_fate passes over this device's unchanged values until the grace period
    // has run out again.
    d_devices[dev].last_dcl_forced_sync = origtime;
    unlock_deviceupd(dev);
}

void simpletable_set_elem_synced(T_sqltable table, int index, int flag_or_val, T_profile* prof,
                                 time_t origtime) {
    // 0 stands for the current time; the value matters to change-log items alone.
    if (origtime == 0)
        origtime = time(nullptr);
    /* The arrays mirrored element for element; profiles and change-log items
     * are bounded by their own stores. */
    bool mirrored = table == DT_FWFNAMES || table == DT_MODELS || table == DT_CONF_KEYS ||
                    table == DT_CONF_GROUPS || table == DT_AGENT_VERSIONS || table == DT_UMS;
    // The cases below index the arrays directly, so an index outside them is logged and dropped
    // here. Reading the count takes no lock, so the check works whether or not the caller holds
    // the row lock.
    if (mirrored && (index < 0 || index >= simpletable_elems(table))) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Element %d of table %d marked as synced does not exist.", index, table);
        return;
    }
    // What flag_or_val means depends on the table: the database id for keys, profiles and user
    // modules, a flag for the others.
    switch (table) {
    case DT_FWFNAMES:
        // fwfname_synced looks at this field: a profile that names this firmware gets no row of
        // its own while it is 0.
        fwfnames[index].synced = (unsigned)flag_or_val;
        break;
    case DT_MODELS:
        modelnames[index].synced = (unsigned)flag_or_val;
        break;
    case DT_CONF_KEYS:
        // A key takes over the id it was written with, and stored tells that the row exists.
        conf_keys[index].dbidx = flag_or_val;
        conf_keys[index].stored = 1;
        break;
    case DT_CONF_GROUPS:
        // Releases the group's keys: simpletable_fill_keys stops at the first key whose group has
        // stored at 0. The group's dbidx is left as it is, since the row was written with it.
        conf_grps[index].stored = flag_or_val;
        break;
    case DT_CONF_PROFILES:
        // The profile write passes the pointer from its own copy of the array; the lookup by index
        // serves callers that have none.
        if (prof == nullptr)
            prof = get_cp_ptr(index, 0);
        conf_profile_set_dbid(prof, flag_or_val);
        break;
    case DT_AGENT_VERSIONS:
        agent_versions[index].synced_to_db = (uint16_t)flag_or_val;
        break;
    case DT_UMS:
        // The id is kept in 16 bits, so it has to stay at or below 65535.
        user_modules[index].dbidx = (uint16_t)flag_or_val;
        break;
    case DT_DCL:
        dcl_item_synced(index, flag_or_val, origtime);
        break;
    // Other tables are not marked here; SIM cards, for example, are handled by simcards_written.
    default:
        break;
    }
}
