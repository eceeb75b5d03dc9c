/* aprof.cpp -- the agent-profile slots: creation, look-up, the lock-free
 * value read, and the rows of agent_profiles. */
#include "aprof.h"

#include <cstdio>
#include <cstring>

#include "dberr.h"
#include "devices.h"
#include "simpletables.h"
#include "sqlbuild.h"

// Keeps agent profiles in a fixed array of slots whose numbers are read and written atomically, so
// look-ups need no lock. aprof_create claims a free slot under the DT_APROF lock and publishes it;
// the look-ups turn a database id into a slot, and get_apval goes from a device to a single value,
// with slot 0 as the fallback. agent_profile_dbsave and agent_profile_dbdel carry a slot's state
// to the database, where a db_id of 0 marks a profile that has no row yet.
T_agent_profile agent_profiles[AGENT_PROFILE_SLOTS];
// Highest slot filled so far, as an index and not a count. It bounds the scans and is only raised
// here, even when a lower slot is filled.
int agent_profiles_maxindex;

#define APROF_IN_USE 1

// Indexed by the APR_ values, so the row order must follow that enum. Rows with 0 in the second
// field have an empty third field.
const T_agent_option agent_options[APR_MAX] = {
    {"INT_PING", 1, "g_time_ping"},         /* APR_INT_PING */
    {"INT_DATA", 1, "g_time_reg"},          /* APR_INT_REG */
    {"INT_DEBUG", 0, ""},                   /* APR_INT_DEBUG: the agent's own */
    {"INT_FALLBACK", 1, "g_time_fall"},     /* APR_INT_FALLBACK */
    {"INT_FBDEBUG", 0, ""},                 /* APR_INT_FBDEBUG: the agent's own */
    {"SMALLCYCLES", 1, "g_num_smallcycles"}, /* APR_SMALLCYCLES */
    {"CONN_FAIL_TOL", 1, "g_num_conntol"},  /* APR_CONNFAILT */
    {"NONE", 0, ""},                        /* APR_SYSTEM: not an option */
};

// The acquire here pairs with the release in store: a reader that sees a published word also sees
// what the writer stored before it.
static int load(int& word) {
    return aprof_word(word).load(std::memory_order_acquire);
}
static void store(int& word, int value) {
    aprof_word(word).store(value, std::memory_order_release);
}

/* Copies name into the slot, cut to fit without splitting a UTF-8 character:
 * the column would refuse the broken byte along with the whole row. */
static void aprof_set_name(T_agent_profile* p, const char* name) {
    size_t n = strnlen(name, sizeof p->name - 1);
    // If the cut falls inside a character, n moves back to its first byte, which is then left out.
    // With C3 A9 split so that name[n] is A9, n steps back to C3 and both bytes go.
    if (name[n] != '\0')
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80)
            n--;
    memcpy(p->name, name, n);
    p->name[n] = '\0';
}

// Returns the slot index, or QRV_EFULL when none is free. A nonzero locked_already means the
// caller holds the DT_APROF lock and keeps it afterwards. A dbid of 0 makes the first save insert
// a row.
int aprof_create(int dbid, const char* name, unsigned int_ping, unsigned int_reg,
                 unsigned int_debug, unsigned int_fallb, unsigned int_fbdebug, unsigned smallcycles,
                 unsigned connftol, unsigned system, int locked_already) {
    const unsigned values[APR_MAX] = {int_ping,    int_reg,     int_debug, int_fallb,
                                      int_fbdebug, smallcycles, connftol,  system};
    if (!locked_already)
        simpletable_lock(DT_APROF);
    int slot = 0;
    // Flags of 0 mean a free slot. The lock keeps two creators from choosing the same one.
    while (slot < AGENT_PROFILE_SLOTS && load(agent_profiles[slot].flags) != 0)
        slot++;
    if (slot == AGENT_PROFILE_SLOTS) {
        if (!locked_already)
            simpletable_unlock(DT_APROF);
        return QRV_EFULL;
    }
    T_agent_profile* p = &agent_profiles[slot];
    aprof_set_name(p, name ? name : APROF_DEFAULT_NAME);
    p->version_synced_to_db = 1;
    p->version = 1;
    for (int e = 0; e < APR_MAX; e++)
        store(p->numeric_elems[e], (int)values[e]);
    // The values are stored before the id and the id before the flags, because lock-free readers
    // accept a slot by its id or flags and would otherwise read half-filled values.
    store(p->db_id, dbid);
    store(p->flags, APROF_IN_USE);
    // Raised after the slot is complete, since get_apval and get_agent_profile_index use it as
    // their upper bound.
    if (load(agent_profiles_maxindex) < slot)
        store(agent_profiles_maxindex, slot);
    simpletable_elems_inc(DT_APROF, 1, 1);
    if (!locked_already)
        simpletable_unlock(DT_APROF);
    return slot;
}

// Compares ids only, over all slots and without looking at flags; -1 means not found.
int aprof_get(int db_id) {
    /* Ids are auto-increment: any positive id can be in a slot. */
    if (db_id < 1)
        return -1;
    for (int slot = 0; slot < AGENT_PROFILE_SLOTS; slot++)
        if (load(agent_profiles[slot].db_id) == db_id)
            return slot;
    return -1;
}

// Falls back to slot 0 when no slot in use has the id, so a result of 0 does not prove a match.
// Use aprof_get where that matters.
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
    // An index past the last filled slot, or a slot without a database id, uses slot 0 instead:
    // index 5 with a highest slot of 3 reads slot 0.
    if (slot > load(agent_profiles_maxindex) || load(agent_profiles[slot].db_id) == 0)
        slot = 0;
    return load(agent_profiles[slot].numeric_elems[elem]);
}

/* The columns a save writes, in the order of numeric_elems; system is left out. */
static const char* const aprof_save_columns[APR_SYSTEM] = {
    "int_ping",           "int_regular", "int_debug",          "int_fallback",
    "int_fallback_debug", "smallcycles", "connfail_tolerance",
};

// The slot's db_id picks the statement: nonzero updates that row, 0 inserts a new one.
int agent_profile_dbsave(int slot, MYSQL* db) {
    if (!db) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR | QDL_NOTHROTTLE, "%s: Invalid DB connection!",
                          "agent_profile_dbsave");
        return QRV_EFAIL;
    }
    if (slot < 0 || slot >= AGENT_PROFILE_SLOTS ||
        !(load(agent_profiles[slot].flags) & APROF_IN_USE))
        return QRV_EFAIL;
    T_agent_profile* p = &agent_profiles[slot];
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
    // The text belongs to the slot, and the flag marks it as not to be freed with the value.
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
        // The new row's id is kept in the slot; without it the next save would insert a second
        // row.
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

// Refuses unused slots and profiles whose system value is nonzero. Only the database changes; the
// slot in memory stays as it is.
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
    // Devices move to profile 1 before the row goes. For id 7 this sets agent_profile to 1
    // wherever it is 7. If the later DELETE fails, the devices stay on profile 1.
    snprintf(sql, sizeof sql, "UPDATE %s SET %s=1 WHERE %s=%d;", G_dbtbl[DT_DEVICES],
             "agent_profile", "agent_profile", id);
    int rv = aprof_run(db, sql);
    if (rv != 0)
        return rv; /* the profile's devices would point to a missing row */
    snprintf(sql, sizeof sql, "DELETE FROM %s WHERE %s=%d;", G_dbtbl[DT_APROF], "id", id);
    return aprof_run(db, sql);
}
