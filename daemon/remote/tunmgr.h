/* tunmgr.h -- the tunnel manager thread and the reading of tunnel slots from
 * the tunnels table, as far as the rest of the daemon starts and calls them. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include "tw_common.h"

/* Commands of a tunnel command message (MSGT_TUNCMD): content = slot * 256 +
 * command, content2 = the device, no text. 1 to 8 are sent by nobody. */
enum T_tunnel_cmd : int {
    TUNCMD_NONE = 0,
    TUNCMD_SSH_BLOCK = 1,
    TUNCMD_SSH_ALLOW = 2,
    TUNCMD_SSH_SHUTALL = 3,
    TUNCMD_SSH_UREQ = 4,
    TUNCMD_SSH_DEVCON = 5,
    TUNCMD_WEB_BLOCK = 6,
    TUNCMD_WEB_ALLOW = 7,
    TUNCMD_WEB_SHUTALL = 8,
    TUNCMD_WEB_DEVCON = 9,               /* device reports its tunnel up */
    TUNCMD_WEB_DEVOFF = 10,              /* device reports its tunnel down or absent */
    TUNCMD_WEB_DEVERR = 11,              /* device reports an error; failed key fetch */
    TUNCMD_WEB_UREQ_SETUP = 12,          /* user request 1 */
    TUNCMD_WEB_UREQ_SHUT = 13,           /* user request 2; device deletion */
    TUNCMD_WEB_UREQ_RESTART = 14,        /* user request 3 */
    TUNCMD_WEB_AREQ_PUSHDEVICE_ON = 15,  /* restored slot in set-up or ready */
    TUNCMD_WEB_AREQ_PUSHDEVICE_OFF = 16, /* restored slot waiting for its stop */
};

/* Serialises the writers of tun_thread's queue; held around the write only,
 * nothing is taken inside it. */
extern pthread_mutex_t tun_queue_lock;
/* Guards writes to the tunnel slot table; innermost. */
extern pthread_mutex_t tunnels_lock;

/* Web and SSH tunnel slots together (TUN_WEB_SLOTS + TUN_SSH_SLOTS, at most 20);
 * the first call reads the tunnel settings. */
int tunnel_slots_configured();

/* Posts command cmd for slot and device to the tunnel manager without
 * waiting, under tun_queue_lock; with wake, a successful post then wakes the
 * manager (STT_WORKREADY). Every writer of the queue uses it; only the row
 * read of tunnel_dbread passes wake 0. The caller logs a failure in its own
 * words. 0; QRV_EFULL queue full (23 waiting); QRV_EINIT no manager queue;
 * the queue's other codes. */
int tunnel_post(int slot, int cmd, T_devid device, int wake);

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
