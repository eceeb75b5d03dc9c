/* sect_cust.cpp -- the custom section and the user-modules subsection.
 * Not written yet: each handler here skips its line (QRV_ENOTIMPLEMENTED). */
#include "handlers.h"

int phand_sect_cust(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                    T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phand_stat_umod(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                    T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}
