/* handlers.h -- the import handlers the conversion table names: status
 * lines and subsections, the variables section and the custom section. */
#pragma once

#include "convtable.h"

T_convhandler_fn phel_stat_sys;    /* one line of the system subsection */
T_convhandler_fn phel_stat_mwan;   /* one line of the mobile WAN subsection */
T_convhandler_fn phel_stat_module; /* one line of the module subsection */
T_convhandler_fn phel_stat_mobile; /* one line of the mobile subsection */
T_convhandler_fn phand_stat_lan;   /* the LAN subsection */
T_convhandler_fn phand_stat_net;   /* the network-interfaces subsection */
T_convhandler_fn phand_stat_vari;  /* the various-values subsection */
T_convhandler_fn phand_file_pppip; /* the PPP address subsection */
T_convhandler_fn phand_sect_vars;  /* the variables section */
T_convhandler_fn phand_sect_cust;  /* the custom section */
T_convhandler_fn phand_stat_umod;  /* the user-modules subsection */
