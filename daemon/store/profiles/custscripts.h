/* custscripts.h -- the custom-script registry: script code by id with its
 * version, the device families it is for, and the assignment of scripts to
 * agent profiles and families as the user interface stores it. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <cstdint>
#include <map>

struct T_custscript_record {
    int script_id;
    int version;
    char* content; /* the code with LF line ends, owned; may be NULL */
    int deleted;
    uint16_t devt_supported; /* T_devtype bits of the families it is for */
};

/* Script id -> record. map_custscripts_lock guards the map and every record;
 * it comes after any simple table's lock. */
extern std::map<int, T_custscript_record>& map_custscripts;
extern pthread_mutex_t map_custscripts_lock;

/* Stores code under script_id: a new record (result 1), or the new version,
 * code and deleted flag for a known script with a lower version (result 0);
 * a known script at this version or above is left alone (0). */
int cs_updcreate(int script_id, const char* code, int version, int deleted);

/* A new copy of text with every CR LF written as LF (a lone CR stays); NULL
 * for NULL. The caller frees it with quvlib_free. */
char* copy_unix_lineend(const char* text);

/* Reads the assignment of scripts to the agent profiles (read_agent_profiles
 * set) or to the device families again, when forced or when the mapping
 * table changed since the last read (rows added, changed or deleted), and
 * rebuilds it whole: at most APROF_CUSTSCRIPTS known scripts per profile in
 * use, the family bits of every script. locked_already: the caller holds the
 * DT_APROF lock (profiles only). 0, also after a failed query, which keeps
 * the mapping; QRV_EINVAL without a connection. */
int reread_custscript_mapping(MYSQL* db, int16_t read_agent_profiles, int force,
                              int16_t locked_already);
