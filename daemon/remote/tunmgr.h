/* tunmgr.h -- the tunnel manager: its commands and the one way to post them,
 * the thread, one command's handling and the destroy pass, the (re)creation
 * of a slot, and the rows of the tunnels table.
 *
 * Locks: a command is handled under the device's update lock, then
 * tunnels_lock; tun_queue_lock and tunnels_lock are innermost. The command
 * lets tunnels_lock go (not the update lock) while an outside program or a
 * statement runs, its slot marked busy. Readers of single slot fields take
 * no lock (tunslots.h); a reader of a slot's texts holds the update lock of
 * the slot's device. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <ctime>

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

/* The command this thread handles holds tunnels_lock for slot (-1: none);
 * set right after taking it and cleared before letting it go. */
void tunnel_hold(int slot);
/* Within a held command: marks its slot busy and lets tunnels_lock go
 * (tunnel_let_go), then takes it back and clears the mark. Nothing outside
 * a command. Between the two the command reads no slot text that a row read
 * may replace and writes nothing of the slot. */
void tunnel_let_go();
void tunnel_take_back();
/* Holding tunnels_lock: waits (letting it go) while slot is free and busy,
 * so that a row read does not take a slot that a command is working on. */
void tunnel_wait_untaken(int slot);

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

/* Thread entry; your_info is tun_thread (with its queue). Restores the slots
 * from the tunnels table, adds the missing rows, raises INIT_TUNNELS, then
 * handles commands until told to stop (STT_TERMINATE), with a destroy pass
 * after each and after each idle of up to 12 s. Ends with a heap int: 0 when
 * told to stop (also while its connection is waited for, thread_open_db),
 * or the failed fetch's code. */
void* tunnelar(void* your_info);

/* Start-up: reads every row with a device into its slot (posting its
 * command), reloads the slot's public key, then adds the rows missing for
 * the configured slots and deletes those beyond. tunnel_dbsave's result. */
int tunnel_restore(MYSQL* db);
/* One command as the manager handles it: content = slot * 256 + command,
 * device = the message's device. Takes the device's update lock and
 * tunnels_lock for the whole command, letting tunnels_lock go while a
 * program or a statement runs; writes events and rows on db. */
void tunnel_command(MYSQL* db, int content, int device);
/* Cleans every configured slot in TUN_WAITSTOP whose destroy_time lies
 * before now, clearing its device's tunnel export bit and fail counter, and
 * saves its row. */
void tunnel_destroy_pass(MYSQL* db, time_t now);
/* The manager's clock (time(nullptr)); a test may point it elsewhere. */
extern time_t (*tunnel_clock)();

/* (Re)initialises slot for device: port (kept unless hard or none), the
 * three random texts (kept unless hard or no otp), a new key pair. The slot
 * is TUN_ERR on failure, TUN_PREP on success. 0; QRV_EINVAL bad slot;
 * QRV_EAUTH key pair failed. The caller holds the device's update lock and
 * tunnels_lock (let go while ssh-keygen runs, within a command). */
int webt_create(int slot, T_devid device, int hard);

/* Reads the tunnels row of slot (id slot + 1) into the slot and posts the
 * resulting command without waking the manager (web: no effect; init: at
 * start-up, also takes destroy_time). A restored slot gets its otp back from
 * the row's url, otp_pwd from its password, and a new otp_ag. 0; QRV_EDBQ;
 * QRV_EINVAL for a slot outside the configured ones; QRV_ENOMATCH no row;
 * QRV_ENOTEXIST no device or one not in use; QRV_ERANGE a device outside
 * 0..65534 or another column out of its range (nothing changed);
 * QRV_EINVDATA the slot serves another device or another port;
 * the post's code (QRV_EFULL) when the command could not be queued: the
 * row's request is still there for a retry. A free slot that a command is
 * working on is waited for, not taken (tunnel_wait_untaken). Never called
 * holding tunnels_lock. */
int tunnel_dbread(MYSQL* db, int web, int slot, int init);
/* Writes the row of slot (insert or update of every column, requested_op 0;
 * expected_time the device's next contact + 50 s with exptime), or with all
 * the rows missing for the configured slots, then deletes the rows beyond
 * them. Memory is never changed. Each row is built under tunnels_lock, which
 * the caller does not hold, and written after letting it go. 0; QRV_EDBQ. */
int tunnel_dbsave(MYSQL* db, int web, int slot, int exptime, int all);
/* User request 1, 2, 3 -> command 12, 13, 14; anything else 0 (logged). */
int translate_tunnel_request(int web, int requested_op);
