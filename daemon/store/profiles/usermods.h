/* usermods.h -- the user modules devices report, with their approval state.
 * Only ever appended; element 0 is a placeholder made at start-up. */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

struct T_user_module {
    char* name;    /* owned */
    char* version; /* owned; may be NULL */
    int16_t internal, available, approved, hidden;
    uint16_t dbidx; /* database id */
};

/* Count: elems of DT_UMS. Guarded by the DT_UMS row lock: an append may move
 * the array, so readers hold the lock too. */
extern T_user_module* user_modules;

/* (name, has a version, version) -> the first element with them; kept with
 * the array under the same lock. */
typedef std::map<std::tuple<std::string, bool, std::string>, int, std::less<>> T_umod_map;
extern T_umod_map& umod_map;

/* The first element named name with the same version (both NULL, or equal
 * texts); with create, appended when missing. QRV_EINVAL for a NULL name,
 * QRV_ENOMATCH when missing and not created, QRV_EFULL when no 16-bit index
 * is left. locked_already: the caller holds the DT_UMS lock. */
int umod_getcreate(const char* name, const char* version, int16_t internal, int16_t available,
                   int16_t approved, int16_t hidden, int create, int locked_already,
                   uint16_t dbidx);

/* A device's modules (T_umod_memory) are declared with its custom data. */
#include "devcustom.h"
