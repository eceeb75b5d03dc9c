/* aprof.cpp -- the agent-profile slots: creation, look-up, the lock-free
 * value read, and the rows of agent_profiles. */
#include "aprof.h"

#include <cstdio>
#include <cstring>

#include "dberr.h"
#include "devices.h"
#include "simpletables.h"
#include "sqlbuild.h"

// Holds the agent profiles in a fixed array of slots, serves their numeric settings to readers
// that take no lock, and writes them to the database or deletes them there. Writers fill a slot's
// values first and its id and in-use flag last, so a reader that sees the id also sees the values.
// A profile created with id 0 gets its real id from its first successful save. Slot 0 is the
// fallback when a look-up by device or id finds nothing. Deleting the row and releasing the slot
// are separate steps.
T_agent_profile agent_profiles[AGENT_PROFILE_SLOTS];
// The highest slot ever filled, not a count: aprof_release leaves it alone, so scans up to it must
// still skip free slots.
int agent_profiles_maxindex;
pthread_mutex_t aprof_edit_lock = PTHREAD_MUTEX_INITIALIZER;

#define APROF_IN_USE 1

// Rows follow the order of numeric_elems, so a new setting needs the same position here, in the
// values array of aprof_create and, if it is saved, in aprof_save_columns.
const T_agent_option agent_options[APR_MAX] = {
    /* APR_INT_PING */
    {"INT_PING", "Ping interval", "Interval (in seconds) for agent to ping server.", 1, TVT_NUM,
     QOPT_APR_INT_PING, "g_time_ping"},
    /* APR_INT_REG */
    {"INT_DATA", "Data interval",
     "Interval (in seconds) between data updates from agent to server.", 1, TVT_NUM,
     QOPT_DEVDATA_DEFINTERVAL, "g_time_reg"},
    /* APR_INT_DEBUG: the agent's own */
    {"INT_DEBUG", "Data interval if debug",
     "Interval (in seconds) between data pushes when debug on agent enabled.", 0, TVT_NUM,
     QOPT_APR_INT_DEBUG, ""},
    /* APR_INT_FALLBACK */
    {"INT_FALLBACK", "Fallback interval",
     "Interval (in seconds) between data pushes in case of connection error.", 1, TVT_NUM,
     QOPT_APR_INT_FALLBACK, "g_time_fall"},
    /* APR_INT_FBDEBUG: the agent's own */
    {"INT_FBDEBUG", "Fallback interval if debug",
     "Interval (in seconds) between data pushes on error when debugging.", 0, TVT_NUM,
     QOPT_APR_INT_FBDEBUG, ""},
    /* APR_SMALLCYCLES */
    {"SMALLCYCLES", "Number of smallcycles",
     "How many small data pushes are there between big data pushes.", 1, TVT_NUM,
     QOPT_APR_SMALLCYCLES, "g_num_smallcycles"},
    /* APR_CONNFAILT */
    {"CONN_FAIL_TOL", "Failure tolerance",
     "Max number of failed data pushes between data on agent are recollected.", 1, TVT_NUM,
     QOPT_APR_CONNFAILTOL, "g_num_conntol"},
    /* APR_SYSTEM: not an option */
    {"NONE", "", "", 0, TVT_NUM, QOPT_LEGACY_QD_OPTION, ""},
};

// Acquire here pairs with the release in store(): whoever reads a word written by store() also
// sees what the writer wrote before it. The publishing order in aprof_create depends on this.
static int load(int& word) {
    return aprof_word(word).load(std::memory_order_acquire);
}
static void store(int& word, int value) {
    aprof_word(word).store(value, std::memory_order_release);
}

// Copies as much of name as fits with its terminator. The name must not be null; aprof_create puts
// in the default name before calling.
void aprof_set_name(T_agent_profile* p, const char* name) {
    size_t n = strnlen(name, sizeof p->name - 1);
    // A non-zero byte here means the name is cut. If the cut falls inside a UTF-8 character, n
    // moves back to that character's first byte: with room for 4 bytes, "abc" plus the two-byte C3
    // A9 stops at A9, steps back to C3 and keeps "abc".
    if (name[n] != '\0')
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80)
            n--;
    memcpy(p->name, name, n);
    p->name[n] = '\0';
}

// Returns the lowest slot whose flags are 0, released ones included. The slot is not reserved, so
// the caller must hold the DT_APROF lock until it has set the flags, or two creators could pick
// the same one.
int aprof_free_slot() {
    for (int slot = 0; slot < AGENT_PROFILE_SLOTS; slot++)
        if (load(agent_profiles[slot].flags) == 0)
            return slot;
    return QRV_EFULL;
}

int aprof_create(int dbid, const char* name, unsigned int_ping, unsigned int_reg,
                 unsigned int_debug, unsigned int_fallb, unsigned int_fbdebug, unsigned smallcycles,
                 unsigned connftol, unsigned system, int locked_already) {
    const unsigned values[APR_MAX] = {int_ping,    int_reg,     int_debug, int_fallb,
                                      int_fbdebug, smallcycles, connftol,  system};
    if (!locked_already)
        simpletable_lock(DT_APROF);
    int slot = aprof_free_slot();
    if (slot < 0) {
        if (!locked_already)
            simpletable_unlock(DT_APROF);
        return slot;
    }
    T_agent_profile* p = &agent_profiles[slot];
    aprof_set_name(p, name ? name : APROF_DEFAULT_NAME);
    p->version_synced_to_db = 1;
    p->version = 1;
    // The values go in before the id because get_apval checks only the id: once it sees a non-zero
    // id, the settings behind it are complete.
    for (int e = 0; e < APR_MAX; e++)
        store(p->numeric_elems[e], (int)values[e]);
    store(p->db_id, dbid);
    store(p->flags, APROF_IN_USE);
    // Raised last, and only upwards, so a scan that reaches the new slot finds it filled. Reusing
    // a lower slot leaves it unchanged.
    if (load(agent_profiles_maxindex) < slot)
        store(agent_profiles_maxindex, slot);
    simpletable_elems_inc(DT_APROF, 1, 1);
    if (!locked_already)
        simpletable_unlock(DT_APROF);
    return slot;
}

// Frees the slot in memory only and takes no lock itself; a slot that is out of range or not in
// use is ignored. The database row is the business of agent_profile_dbdel.
void aprof_release(int slot) {
    if (slot < 0 || slot >= AGENT_PROFILE_SLOTS ||
        !(load(agent_profiles[slot].flags) & APROF_IN_USE))
        return;
    T_agent_profile* p = &agent_profiles[slot];
    /* Lock-free readers test the flag and the id first: those go first. */
    store(p->flags, 0);
    store(p->db_id, 0);
    for (int e = 0; e < APR_MAX; e++)
        store(p->numeric_elems[e], 0);
    memset(p->name, 0, sizeof p->name);
    p->version = 0;
    p->version_synced_to_db = 0;
    memset(p->custom_scripts, 0, sizeof p->custom_scripts);
    p->custom_scripts_assigned = 0;
    simpletable_elems_inc(DT_APROF, -1, 1);
}

// Tests ids without the in-use flag. Free slots hold id 0, which is why ids below 1 are refused
// first. Unlike get_agent_profile_index, it returns -1 when nothing matches.
int aprof_get(int db_id) {
    /* Ids are auto-increment: any positive id can be in a slot. */
    if (db_id < 1)
        return -1;
    for (int slot = 0; slot < AGENT_PROFILE_SLOTS; slot++)
        if (load(agent_profiles[slot].db_id) == db_id)
            return slot;
    return -1;
}

// An unknown id yields slot 0, so the caller cannot tell a miss from a real match there.
int get_agent_profile_index(int dbid) {
    int last = load(agent_profiles_maxindex);
    for (int slot = 0; slot <= last && slot < AGENT_PROFILE_SLOTS; slot++)
        if ((load(agent_profiles[slot].flags) & APROF_IN_USE) &&
            load(agent_profiles[slot].db_id) == dbid)
            return slot;
    return 0;
}

int get_apval(T_devid device, T_aprof_nsi_elems elem) {
    if (elem < 0 || elem >= APR_MAX)
        return 0;
    int slot =
        device < DEVID_SLOTS
            ? std::atomic_ref<int32_t>(d_devices[device].aprof_idx).load(std::memory_order_relaxed)
            : 0;
    // Falls back to slot 0 when the device's index is above the highest filled slot, or its slot
    // was released or has no id yet. With a highest slot of 4, index 7 reads slot 0. The range
    // test comes first so that the id is not read beyond the array.
    if (slot > load(agent_profiles_maxindex) || load(agent_profiles[slot].db_id) == 0)
        slot = 0;
    return load(agent_profiles[slot].numeric_elems[elem]);
}

/* The columns a save writes, in the order of numeric_elems; system is left out. */
static const char* const aprof_save_columns[APR_SYSTEM] = {
    "int_ping",           "int_regular", "int_debug",          "int_fallback",
    "int_fallback_debug", "smallcycles", "connfail_tolerance",
};

// Inserts a row when the id is still 0 and updates the row with that id otherwise. The settings
// are loaded one by one, so a concurrent edit can leave old and new values mixed in one save.
int agent_profile_dbsave(int slot, T_agent_profile* p, MYSQL* db) {
    if (!db) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR | QDL_NOTHROTTLE, "%s: Invalid DB connection!",
                          "agent_profile_dbsave");
        return QRV_EFAIL;
    }
    if (slot < 0 || slot >= AGENT_PROFILE_SLOTS || !(load(p->flags) & APROF_IN_USE))
        return QRV_EFAIL;
    T_linked_data cols[APR_SYSTEM + 1] = {};
    for (int e = 0; e < APR_SYSTEM; e++) {
        cols[e].key = KEY_NONE;
        cols[e].altname = aprof_save_columns[e];
        cols[e].value.type = TVT_NUM;
        cols[e].value.num = load(p->numeric_elems[e]);
    }
    cols[APR_SYSTEM].key = KEY_NONE;
    cols[APR_SYSTEM].altname = "profile_name";
    cols[APR_SYSTEM].value.type = TVT_STR;
    cols[APR_SYSTEM].value.str = p->name;
    cols[APR_SYSTEM].value.flags = VFLAG_STATIC;

    int id = load(p->db_id);
    T_linked_data where{};
    where.key = KEY_NONE;
    where.altname = "id";
    where.value.type = TVT_NUM;
    where.value.num = id;
    char* sql = id ? buildsql(db, SC_UPDATE, DT_APROF, cols, APR_SYSTEM + 1, 1, 0, &where, 1,
                              nullptr, 1, nullptr, 0, 1, nullptr, 0)
                   : buildsql(db, SC_INSERT_ONEVALS, DT_APROF, cols, APR_SYSTEM + 1, 1, 0, nullptr,
                              0, nullptr, 1, nullptr, 0, 1, nullptr, 0);
    if (!sql)
        return QRV_EFAIL;
    int rv = 0;
    if (mysql_real_query(db, sql, strlen(sql)) != 0) {
        mysql_err(nullptr, db, sql, nullptr);
        rv = QRV_EDBQ;
    } else {
        // The generated id must be fetched before another statement runs on this connection.
        // Storing it makes later saves updates and lets get_apval use the slot; after a failed
        // insert it stays 0, so a retry inserts again.
        if (!id)
            store(p->db_id, (int)mysql_insert_id(db));
        quvlib_debug_area(0, QDA_PROF, QDL_INFO | QDL_NOTHROTTLE,
                          "Updated agent profile with id %d", slot);
    }
    quvlib_free(sql, nullptr);
    return rv;
}

/* One statement of at most 499 characters; QRV_EDBQ (logged) when it fails. */
static int aprof_run(MYSQL* db, const char* sql) {
    if (mysql_real_query(db, sql, strlen(sql)) == 0)
        return 0;
    mysql_err(nullptr, db, sql, nullptr);
    return QRV_EDBQ;
}

// Deletes only the database row, after moving its devices to profile 1. The slot and the devices'
// aprof_idx stay as they are, so the caller has to deal with both. A system profile is refused
// with QRV_EDISCARD before the connection is even checked.
int agent_profile_dbdel(int slot, MYSQL* db) {
    if (slot < 0 || slot > load(agent_profiles_maxindex) || slot >= AGENT_PROFILE_SLOTS ||
        !(load(agent_profiles[slot].flags) & APROF_IN_USE))
        return QRV_ENOMATCH;
    T_agent_profile* p = &agent_profiles[slot];
    if (load(p->numeric_elems[APR_SYSTEM]) != 0)
        return QRV_EDISCARD;
    if (!db) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR | QDL_NOTHROTTLE, "%s: Invalid DB connection!",
                          "agent_profile_dbdel");
        return QRV_EFAIL;
    }
    int id = load(p->db_id);
    char sql[500];
    // For id 7 this sets agent_profile=1 wherever it was 7, and the row with id 7 goes next. If
    // that second statement fails, the devices stay on profile 1 and the profile row remains.
    snprintf(sql, sizeof sql, "UPDATE %s SET %s=1 WHERE %s=%d;", G_dbtbl[DT_DEVICES],
             "agent_profile", "agent_profile", id);
    int rv = aprof_run(db, sql);
    if (rv != 0)
        return rv; /* the profile's devices would point to a missing row */
    snprintf(sql, sizeof sql, "DELETE FROM %s WHERE %s=%d;", G_dbtbl[DT_APROF], "id", id);
    return aprof_run(db, sql);
}
