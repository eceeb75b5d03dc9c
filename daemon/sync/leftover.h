/* leftover.h -- what a stop could not write to the database, kept in an
 * owner-only file of the daemon's home directory ("unwritten_writeback")
 * and written at the next start before anything is read back, then
 * removed: registration rows, changed key, custom and statistics values,
 * interfaces, user-module changes, SIM cards and the values of stored
 * profiles. */
#pragma once

#include <mysql.h>

#include "netdev.h"
#include "taviklib.h"
#include "todb_cols.h"

#include <string>
#include <vector>

/* One record of the file. Texts are the values as written to their
 * column; has is 0 for NULL. */
struct T_lo_text {
    int has;
    std::string s;
};
struct T_lo_reg { /* a device not yet registered */
    int id, dev_type;
    int agent_profile, config_profile; /* database ids; 0 for none */
    std::string devid, dev_token, cert_token;
    T_lo_text machine_id;
};
enum { LO_KEY = 0, LO_CUSTOM = 1, LO_STAT = 2 };
struct T_lo_val { /* LO_KEY: the key's number; LO_CUSTOM: type * 9 + slot;
                   * LO_STAT: the column's index in vstat_cols */
    int id, kind, key;
    T_lo_text value;
};
struct T_lo_iface { /* an interface whose row is not up to date; id 0: no row yet */
    int dev, id;
    T_lo_text label, mac, ipv4, ipv6;
    int mask, pref, cellular, active;
    unsigned long long stats[NDS_MAX]; /* by T_netdev's ndstat index */
};
struct T_lo_umod { /* a module added to (add 1) or removed from a device */
    int dev, module, add;
};
struct T_lo_sim {
    std::string iccid;
    int dev;
    long long seen;
};
struct T_lo_prof { /* all values of a stored profile, by key database id */
    int id;
    std::vector<std::pair<int, std::string>> values;
};
struct T_leftover {
    std::vector<T_lo_reg> regs;
    std::vector<T_lo_val> vals;
    std::vector<T_lo_iface> ifaces;
    std::vector<T_lo_umod> umods;
    std::vector<T_lo_sim> sims;
    std::vector<T_lo_prof> profs;
};

/* The file's form (leftover_file.cpp). A first line naming the form and the
 * daemon's version, one record per line, a last line with their count. */
std::string leftover_render(const T_leftover& lo, const char* version);
/* 0 with *out filled; -1 for another form or version, -2 for a text that is
 * not a whole file of this form. Only the form is checked here. */
int leftover_parse(const char* text, size_t len, const char* version, T_leftover* out);

/* The stop (leftover_keep.cpp). */
/* A device's flags: its changes or its registration wait for the write-back
 * (what the drain waits for and the file keeps). */
inline int device_writeback_waits(uint16_t f) {
    return (f & POS_USED) && !(f & (DELETED | DB_DIRTY)) && ((f & MEM_DIRTY) || !(f & REG_IN_DB));
}
/* SIM cards changed since the last write whose device is or will be in the
 * database. */
int leftover_simcards_pending();
/* After a drain that gave up: everything still pending kept in the file,
 * counts logged at CRIT. Marks the stop as incomplete. */
void leftover_keep();
/* 1 when the stop left anything unwritten (the exit status). */
int leftover_unwritten();

/* The start (leftover_replay.cpp): the kept file written to the database
 * and removed. A file that cannot be used is renamed aside, one with rows
 * the server refused is renamed aside after the rest was written (logged
 * either way). 0, or QRV_EDBQ when the connection failed: the file stays
 * for the next start and this one must not go on; QRV_EFAIL when a file
 * written cannot be removed or moved aside (logged), since the next start
 * would write it again over newer values. */
int leftover_replay(void* stack_top, MYSQL* db);
/* The file's path; "" when the home directory is unknown. */
std::string leftover_path();
