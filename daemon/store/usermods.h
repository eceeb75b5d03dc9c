/* usermods.h -- the user modules devices report, with their approval state.
 * Only ever appended; element 0 is a placeholder made at start-up. */
#pragma once

#include <cstdint>

struct T_user_module {
    char* name;    /* owned */
    char* version; /* owned; may be NULL */
    int16_t internal, available, approved, hidden;
    uint16_t dbidx; /* database id */
};

/* Count: elems of DT_UMS. Guarded by the DT_UMS row lock. */
extern T_user_module* user_modules;
