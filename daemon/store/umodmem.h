/* umodmem.h -- one user module installed on a device, as held in the
 * device's user_modules array (user_modules_elems entries) under its update
 * lock. */
#pragma once

#include <cstdint>

enum T_umod_oper : int {
    UMOD_NOOP = 0,
    UMOD_ADD = 1,      /* the row is still to be added */
    UMOD_REMOVE = 2,   /* the row is still to be removed */
    UMOD_SKIPDEAD = 3, /* the entry no longer counts */
};

struct T_umod_memory {
    uint16_t index; /* position in the registry user_modules */
    T_umod_oper db_operation_todo;
    T_umod_oper matching; /* mark used while a report is processed */
};
