/* tunmgr.h -- the tunnel manager thread and the reading of tunnel slots from
 * the tunnels table, as far as the rest of the daemon starts and calls them. */
#pragma once

#include <mysql.h>
#include <pthread.h>

/* Commands of a tunnel command message: content = slot * 256 + command,
 * content2 = the device. */
enum T_tunnel_cmd : int {
    TUNCMD_WEB_UREQ_SETUP = 12,          /* user request 1 */
    TUNCMD_WEB_UREQ_SHUT = 13,           /* user request 2; device deletion */
    TUNCMD_WEB_UREQ_RESTART = 14,        /* user request 3 */
    TUNCMD_WEB_AREQ_PUSHDEVICE_ON = 15,  /* restored slot in set-up */
    TUNCMD_WEB_AREQ_PUSHDEVICE_OFF = 16, /* restored slot waiting for its stop */
};

/* Guards writes to the tunnel slot table; innermost. */
extern pthread_mutex_t tunnels_lock;

/* Web and SSH tunnel slots together (TUN_WEB_SLOTS + TUN_SSH_SLOTS, at most 20);
 * the first call reads the tunnel settings. */
int tunnel_slots_configured();

/* Thread entry; your_info is tun_thread (with its queue). Restores the slots,
 * raises INIT_TUNNELS, then takes commands until told to stop. Ends with a
 * heap int: 0, QRV_EINIT when its connection cannot be opened (through
 * thread_die, stopping the daemon), or the failed fetch's code. */
void* tunnelar(void* your_info);
/* Reads the tunnels row of slot (id slot + 1) into the slot and posts the
 * request left in its requested_op to the manager's queue without waking it.
 * 0; QRV_EDBQ; QRV_EINVAL for a slot outside the configured ones;
 * QRV_ENOMATCH no row; QRV_ENOTEXIST no device or one not in use; QRV_ERANGE;
 * QRV_EINVDATA the slot serves another device. */
int tunnel_dbread(MYSQL* db, int web, int slot, int init);
