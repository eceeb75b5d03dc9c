/* stat_whole.cpp -- whole status subsections: LAN, network interfaces, various values, PPP address.
 * Not written yet: each handler here skips its line (QRV_ENOTIMPLEMENTED). */
#include "handlers.h"

int phand_stat_lan(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                   T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phand_stat_net(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                   T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phand_stat_vari(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                    T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phand_file_pppip(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                     T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}
