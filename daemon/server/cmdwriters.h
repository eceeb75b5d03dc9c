/* cmdwriters.h -- the export handlers the conversion table names: each
 * writes the command line of one key for a device. */
#pragma once

#include "ingest/convtable.h"

T_convhandler_fn phel_fwupgver; /* firmware upgrade */
T_convhandler_fn phel_cfgupd;   /* configuration update */
T_convhandler_fn phel_tunnel;   /* tunnel start and stop */
T_convhandler_fn phel_agupg;    /* agent upgrade */
T_convhandler_fn phel_apset;    /* agent-profile values */
T_convhandler_fn phel_timeupd;  /* time setting */
T_convhandler_fn phel_custupd;  /* custom-script operations */
T_convhandler_fn phel_reboot;   /* reboot */
