/* cmdwriters.h -- the command writers: each makes the text of one command a
 * device is sent in the answer to its data push. Eight are the export
 * handlers the conversion table names; the two resend requests are called
 * by the device export directly.
 *
 * Common contract: the text goes into a new allocation in *ddstr, which the
 * caller owns; a text already there is freed first. 0 when the text was
 * made; a negative code refuses the command for now and leaves no new text
 * (the key stays pending). QRV_EINVAL without ddstr, and, for writers that
 * need a live device, for a slot not in use. */
#pragma once

#include "ingest/convtable.h"

/* Command words, indexed by T_dev_cmds. */
enum T_dev_cmds : int {
    CMD_EMPTY = 0,
    CMD_UPDATE = 1,
    CMD_CONFIG = 2,
    CMD_WEBTUNN = 3,
    CMD_WEBTUNN_STOP = 4,
    CMD_UPGRADE = 5,
    CMD_TIMESET = 6,
    CMD_CUSTADD = 7,
    CMD_CUSTDEL = 8,
    CMD_REBOOT = 9,
    CMD_CFGRESEND = 10,
    CMD_DEFCFGRESEND = 11,
    CMD_INDEX = 12,
};
extern const char* const dev_cmds[CMD_INDEX];

/* The agent version that goes with this daemon; devices on an older one are
 * sent the upgrade. */
extern const T_ver_mmp agent_version;

/* "UPDATE <version>" (ICR OS) or "UPDATE <version>/<file>" (RutOS, ZT-Veka)
 * for the desired firmware, the database id in the one data item. Source
 * US_USER or US_AUTO. QRV_EINAPPR wrong source; QRV_ENOTIMPLEMENTED family
 * without firmware; QRV_ENOMATCH version unknown; QRV_ENOTUNIQUE already
 * current; QRV_EINVDATA other family; QRV_EAUTH not approved; QRV_ENOTEXIST
 * not available; QRV_ENOTREADY the device's file is not in the store. */
T_convhandler_fn phel_fwupgver;
T_convhandler_fn phel_cfgupd;  /* "UPDATE <FN_BACKARCH>"; no device check */
/* "TUNNEL" or "TUNNELSTOP" with type, server SSH port, device port, the
 * agent's one-time password and the key file. QRV_EINVDATA without a server
 * SSH port (silently), without a slot or its port, for a family without
 * tunnels or without the password; QRV_EFAIL without key file names. The
 * password never reaches the log. */
T_convhandler_fn phel_tunnel;
/* "UPGRADE atavikw_upgrade.tgz" for an agent older than agent_version;
 * QRV_ENOMATCH for one as new or newer. */
T_convhandler_fn phel_agupg;
/* "name=value\n" per exposed agent option of the device's agent profile;
 * QRV_EINAPPR for a source other than US_USER. */
T_convhandler_fn phel_apset;
T_convhandler_fn phel_timeupd; /* "TIMESET <now + 1>" */
/* One line per queued custom-script operation, joined by newlines (no text
 * when none came out, still 0); empties the queue. Holds
 * map_custscripts_lock. */
T_convhandler_fn phel_custupd;
/* "REBOOT", marking the device rebooting; QRV_ENOTREADY while the reported
 * uptime is 60 s or less. */
T_convhandler_fn phel_reboot;
T_convhandler_fn phel_cfgresend;    /* "SENDCFG"; no device check */
T_convhandler_fn phel_defcfgresend; /* "SENDCFGDEF"; no device check */
