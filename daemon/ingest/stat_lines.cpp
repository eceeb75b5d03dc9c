/* stat_lines.cpp -- status lines of the system, mobile WAN, module and mobile subsections.
 * Not written yet: each handler here skips its line (QRV_ENOTIMPLEMENTED). */
#include "handlers.h"

int phel_stat_sys(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                  T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_stat_mwan(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                   T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_stat_module(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                     T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_stat_mobile(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                     T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}
