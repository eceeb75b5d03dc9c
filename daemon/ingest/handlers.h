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

/* Sub-handlers of the variables section, called by phand_sect_vars for one
 * item each: they use the device, the key, the value, the source, and
 * phand_agupg the change-log token, phand_fwfname the vector. */
T_convhandler_fn phand_agupg;   /* "g_appversion" */
T_convhandler_fn phand_fwfname; /* "g_fwfname" */
T_convhandler_fn phand_tunnel;  /* "g_tunstat" */

/* Tunnel state an agent reports ("g_tunstat"). */
enum T_tunnel_agent_status : int {
    TUN_AG_NONE = 0,    /* no tunnel */
    TUN_AG_ALREADY = 1, /* tunnel already running */
    TUN_AG_STARTED = 2, /* tunnel started */
    TUN_AG_ERROR = 3,
    TUN_AG_STOPPED = 4,
};
