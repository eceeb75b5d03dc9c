/* ldtest.h -- linked-data items of plain columns (named by altname), as the
 * SQL builder's tests write their vectors. */
#pragma once

#include "linked_data.h"

inline T_linked_data col(const char* name, T_valtype type = TVT_NUM, uint16_t flags = 0) {
    T_linked_data ld{};
    ld.key = KEY_NONE;
    ld.altname = name;
    ld.value.type = type;
    ld.value.flags = flags;
    return ld;
}

inline T_linked_data num(const char* name, int v, uint16_t flags = 0) {
    T_linked_data ld = col(name, TVT_NUM, flags);
    ld.value.num = v;
    return ld;
}

/* The text is borrowed (VFLAG_STATIC). */
inline T_linked_data text(const char* name, const char* s) {
    T_linked_data ld = col(name, TVT_STR, VFLAG_STATIC);
    ld.value.str = const_cast<char*>(s);
    return ld;
}
