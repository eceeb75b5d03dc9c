/* aprof.h -- agent profiles: the contact intervals and tolerances an agent is
 * told to use, and the custom scripts assigned to them. Slot 0 is the
 * default profile. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "config.h"
#include "tw_common.h"

#define AGENT_PROFILE_SLOTS 1024
#define APROF_CUSTSCRIPTS 9
#define APROF_DEFAULT_NAME "New profile"

/* Index into numeric_elems. */
enum T_aprof_nsi_elems : int {
    APR_INT_PING = 0,     /* ping interval, seconds */
    APR_INT_REG = 1,      /* regular contact interval, seconds (0 possible) */
    APR_INT_DEBUG = 2,    /* contact interval in debug mode */
    APR_INT_FALLBACK = 3, /* interval after an error */
    APR_INT_FBDEBUG = 4,  /* interval after an error in debug mode */
    APR_SMALLCYCLES = 5,  /* small cycles per big data cycle */
    APR_CONNFAILT = 6,    /* connection failures tolerated */
    APR_SYSTEM = 7,       /* non-zero: built in, cannot be deleted */
    APR_MAX = 8,
};

struct T_agent_profile {
    int db_id; /* agent_profiles.id; 0 until the row exists */
    char name[64];
    int numeric_elems[APR_MAX];
    int version_synced_to_db;
    int flags; /* bit 0: slot in use */
    uint16_t version;
    int custom_scripts[APROF_CUSTSCRIPTS]; /* assigned script ids; unused places 0 */
    uint8_t custom_scripts_assigned;
};

/* One agent option, by T_aprof_nsi_elems: how the user interface shows and
 * bounds it, whether agents are sent it and under which variable name. */
struct T_agent_option {
    const char* txtkey;  /* key of the profile webservices */
    const char* caption; /* user interface texts */
    const char* webdesc;
    uint16_t exposed; /* non-zero: sent to agents and shown to the user interface */
    T_valtype type;
    T_quvex_option_id governing_option; /* whose built-in default and limits apply */
    const char* devkey;                 /* the agent's variable; "" when not exposed */
};
extern const T_agent_option agent_options[APR_MAX];

/* Guarded by the DT_APROF simple-table lock. db_id, flags, numeric_elems and
 * agent_profiles_maxindex are also read without it, so every write of them
 * goes through aprof_word(). */
extern T_agent_profile agent_profiles[AGENT_PROFILE_SLOTS];
extern int agent_profiles_maxindex; /* highest slot ever used */

inline std::atomic_ref<int> aprof_word(int& word) {
    return std::atomic_ref<int>(word);
}

/* Serialises the profile webservices across their statements, so that the
 * slot they copied and its row stay theirs while DT_APROF is held around
 * memory only: pushes take DT_APROF, never this. Taken before DT_APROF. */
extern pthread_mutex_t aprof_edit_lock;

/* The first free slot, or QRV_EFULL; the caller holds the DT_APROF lock. */
int aprof_free_slot();

/* Fills the first free slot with a new profile (dbid 0: no row yet; name
 * NULL: APROF_DEFAULT_NAME; longer names are cut to 63 bytes on a character
 * boundary) and counts it in DT_APROF. locked_already: the caller holds the
 * DT_APROF lock. The slot, or QRV_EFULL. */
int aprof_create(int dbid, const char* name, unsigned int_ping, unsigned int_reg,
                 unsigned int_debug, unsigned int_fallb, unsigned int_fbdebug, unsigned smallcycles,
                 unsigned connftol, unsigned system, int locked_already);
/* Copies name into the slot, cut to 63 bytes without splitting a UTF-8
 * character (the column would refuse the broken byte with the whole row). */
void aprof_set_name(T_agent_profile* p, const char* name);
/* Empties a slot in use, so that no look-up finds it; the caller holds the
 * DT_APROF lock. */
void aprof_release(int slot);
/* The first slot holding database id db_id (any id above 0), or -1. */
int aprof_get(int db_id);
/* The slot in use holding dbid, or 0 (the default profile). */
int get_agent_profile_index(int dbid);
/* The value elem of the device's profile: slot 0's when the device's slot is
 * above agent_profiles_maxindex or has no database id. Takes no lock. */
int get_apval(T_devid device, T_aprof_nsi_elems elem);

/* Writes the row of agent_profiles of slot from p, the slot's profile or a
 * private copy of it (or of the profile to be made there), so that no lock
 * need be held across the statement: updated by db_id, or inserted and p's
 * db_id set to the new id; the system column is never written. 0, QRV_EFAIL
 * (no connection, slot out of range, p not in use, no statement) or
 * QRV_EDBQ. */
int agent_profile_dbsave(int slot, T_agent_profile* p, MYSQL* db);
/* Moves the profile's devices to the profile with id 1, then deletes its row;
 * no delete after a failed move. The slot itself is left to the caller, who
 * keeps it from changing meanwhile (aprof_edit_lock).
 * 0, QRV_ENOMATCH (slot not in use), QRV_EDISCARD (built in), QRV_EFAIL (no
 * connection) or QRV_EDBQ. */
int agent_profile_dbdel(int slot, MYSQL* db);
