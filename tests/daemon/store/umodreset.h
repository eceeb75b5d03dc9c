/* umodreset.h -- the user-module registry emptied between tests. */
#pragma once

#include "simpletables.h"
#include "usermods.h"

/* Entries own their name and version texts, so those go before the array; the count is zeroed last
   because the loop reads it. */
inline void reset_user_modules() {
    for (int i = 0; i < simpletable_elems(DT_UMS); i++) {
        quvlib_free(user_modules[i].name, nullptr);
        quvlib_free(user_modules[i].version, nullptr);
    }
    quvlib_free(user_modules, nullptr);
    user_modules = nullptr;
    umod_map.clear();
    simpletable_elems(DT_UMS, 0, 0);
}
