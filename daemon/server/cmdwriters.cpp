/* cmdwriters.cpp -- the command writers: one command line for a key a device must be sent.
 * Not written yet: each handler here skips its line (QRV_ENOTIMPLEMENTED). */
#include "cmdwriters.h"

int phel_fwupgver(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                  T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_cfgupd(T_devid, int, char**, const T_parsed_line*, const char**, int, char**, T_var_value*,
                T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_tunnel(T_devid, int, char**, const T_parsed_line*, const char**, int, char**, T_var_value*,
                T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_agupg(T_devid, int, char**, const T_parsed_line*, const char**, int, char**, T_var_value*,
               T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_apset(T_devid, int, char**, const T_parsed_line*, const char**, int, char**, T_var_value*,
               T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_timeupd(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                 T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_custupd(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                 T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

int phel_reboot(T_devid, int, char**, const T_parsed_line*, const char**, int, char**, T_var_value*,
                T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}
