/* aprof.h -- agent profiles: the contact intervals and tolerances an agent is
 * told to use. Slot 0 is the default profile. */
#pragma once

#include <cstdint>

#define AGENT_PROFILE_SLOTS 1024
#define APROF_CUSTSCRIPTS 9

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

/* Guarded by the DT_APROF simple-table lock; single fields are read without it. */
extern T_agent_profile agent_profiles[AGENT_PROFILE_SLOTS];
extern int agent_profiles_maxindex; /* highest slot ever used */
