/* tuncmd.cpp -- one tunnel command: the state machine over the slot's state
 * and the action blocks it runs (server-side work, the device's tunnel
 * export bit, fail counter and sync status, the event row and the saved
 * row). Runs on the manager thread holding the device's update lock for
 * the whole command, and tunnels_lock except while an outside program or a
 * statement runs (the slot is busy then). */
#include <cstdio>

#include "tavikw.h"
#include "tunmgr.h"
#include "tunnels.h"

// Carries out one queued tunnel command and, separately, frees stopped slots whose waiting time
// has run out. tunnel_command unpacks the message, takes the locks and checks slot and device;
// run_command then picks a handler, which chooses its action block by the slot's state. The blocks
// change the slot, the export bit, the fail counter and the sync status, and most of them also
// write an event and the saved row. A normal stop takes two steps: the slot waits in TUN_WAITSTOP
// until the device reports off or tunnel_destroy_pass finds it overdue.
#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define WARNLVL (QDL_WARN | QDL_NOTHROTTLE)
#define NOTELVL (QDL_NOTE | QDL_NOTHROTTLE)
#define INFOLVL (QDL_INFO | QDL_NOTHROTTLE)
#define TUN_DESTROY_DELAY 600 /* seconds a stopped slot waits for the device */
#define STOP_SCRIPT_LIMIT 60  /* seconds */
// Keys count from 1 and bits from 0, so key 1 would be bit 0 and key 3 would be bit 2, value 4.
#define TUNNEL_BIT (1u << (KEY_TUNNEL - 1))
#define ET_BOTH (ET_DATA | ET_RCFG)

static time_t wall_clock() {
    return time(nullptr);
}
// The source of destroy_time in stop_block. tunnel_destroy_pass compares that with the time its
// caller passes in, so both have to come from the same clock.
time_t (*tunnel_clock)() = wall_clock;

/* The command being handled. */
struct T_tuncmd {
    MYSQL* db;
    int slot;
    T_devid dev;
    T_devid_str ids;
};

static T_tunnel_status state(const T_tuncmd* c) {
    return tunnel_status(c->slot).load(std::memory_order_relaxed);
}
static void set_state(const T_tuncmd* c, T_tunnel_status s) {
    tunnel_status(c->slot).store(s, std::memory_order_relaxed);
}

// The lock is let go for the statement, so code after an event must not rely on slot values read
// before it, unless the busy mark or the device's update lock protects them. The event row numbers
// slots from 1: slot 0 is written as 1.
static void event(const T_tuncmd* c, const char* text) {
    tunnel_let_go();
    save_event_data(c->db, EVENT_TUNUPD, c->slot + 1, (int)c->dev, text);
    tunnel_take_back();
}

/* tunnel_dbsave takes tunnels_lock itself to build the row. */
static void save(const T_tuncmd* c, int exptime) {
    tunnel_let_go();
    tunnel_dbsave(c->db, 1, c->slot, exptime, 0);
    tunnel_take_back();
}

static void tunnel_export_bit(T_devid dev, int set) {
    uint32_t& word = a_upflags[dev].ff_exporter;
    // Both sides are reduced to true or false, so a call that would change nothing returns without
    // a log line. The word is changed by a plain read and write; the callers here hold the
    // device's update lock, which keeps two changes from losing one another.
    if (((word & TUNNEL_BIT) != 0) == (set != 0))
        return;
    T_devid_str ids;
    didstr_fast(ids, dev);
    quvlib_debug_area(dev, QDA_DEVSYNC, QDL_DEBUG,
                      set ? "%s: setting FF exporter flag: %d [%d:%s]"
                          : "%s: unsetting FF exporter flag: %d [%d:%s]",
                      "tunnelar", (int)KEY_TUNNEL, (int)dev, ids);
    word = set ? word | TUNNEL_BIT : word & ~TUNNEL_BIT;
}

/* Key line, links (and gateway), the forwarding session; each failure is
 * only logged. */
static void server_side_stop(const T_tuncmd* c) {
    // The key line and the port below are taken from the slot, so this has to run before
    // tunn_cleanup wipes them.
    int rv = manage_auth_key(&tunnels[c->slot], 0);
    if (rv != 0)
        quvlib_debug_area(c->dev, QDA_TUNN, ERRLVL,
                          "Unable to remove public key from authorized keys for a tunnel. Error "
                          "was: %d. [%d:%s]",
                          rv, (int)c->dev, c->ids);
    rv = webt_disable(c->slot);
    if (rv != 0)
        quvlib_debug_area(c->dev, QDA_TUNN, WARNLVL,
                          "Error %d when disabling webtunnel (apache). [%d:%s]", rv, (int)c->dev,
                          c->ids);
    else
        quvlib_debug_area(c->dev, QDA_TUNN, INFOLVL, "Disabling webtunnel. [%d:%s]", (int)c->dev,
                          c->ids);
    char script[QUV_PATH_LEN + 32], port[16];
    snprintf(script, sizeof script, "%s/stop_tunnel_serverside.sh", tunnel_conf()->bindir);
    // The port is copied to a local text first, as tunnel_run gives up tunnels_lock while the
    // script runs.
    snprintf(port, sizeof port, "%d", tunnel_port(c->slot).load(std::memory_order_relaxed));
    const char* argv[] = {script, port, nullptr};
    if (tunnel_run(argv, STOP_SCRIPT_LIMIT) != 0)
        quvlib_debug_area(c->dev, QDA_TUNN, WARNLVL,
                          "Unable to force-quit webtunnel on server side or tunnel dead "
                          "already... [%d:%s]",
                          (int)c->dev, c->ids);
}

// Sets the bit that has the tunnel command sent, starts the fail counter afresh so that old
// failures do not count against this command, and marks the device as not in sync.
static void export_setup(const T_tuncmd* c) {
    tunnel_export_bit(c->dev, 1);
    set_failcounter(KEY_TUNNEL, c->dev, 0);
    sync_status_process(c->dev, SA_DBUPD, SD_NOSYNC, "Exporting tunnel setup cmd to device.",
                        ET_DATA);
}

// Each step runs only if the one before returned 0, and the first error skips the rest. Only when
// all four succeed is anything exported to the device, so it is not told of a tunnel the server
// could not prepare.
static void set_up(const T_tuncmd* c) {
    int rv = webt_create(c->slot, c->dev, 0);
    if (rv == 0)
        rv = webt_cfgupdate(c->slot);
    if (rv == 0)
        rv = webt_start(c->slot);
    if (rv == 0)
        rv = manage_auth_key(&tunnels[c->slot], 1);
    if (rv != 0) {
        // Steps that did succeed are not undone here. The slot stays in TUN_ERR, from which a
        // shutdown command runs server_side_stop and then waits in TUN_WAITSTOP.
        set_state(c, TUN_ERR);
        event(c, "Tunnel preparation failed on server side.");
        save(c, 1);
        return;
    }
    export_setup(c);
    set_state(c, TUN_PREP);
    event(c, "Tunnel is prepared.");
    deviceflag_add(c->dev, WEBTUNNEL);
    save(c, 1);
}

static void stop_block(const T_tuncmd* c) {
    // Looks at the state before it is overwritten below. After TUN_ERR the export bit is left as
    // it was, since a failed set_up ends before it exports anything.
    if (state(c) != TUN_ERR)
        tunnel_export_bit(c->dev, 1);
    set_failcounter(KEY_TUNNEL, c->dev, 0);
    sync_status_process(c->dev, SA_DBUPD, SD_NOSYNC, "Exporting tunnel stop cmd to device.",
                        ET_DATA);
    quvlib_debug_area(c->dev, QDA_TUNN, INFOLVL, "Issued STOP command for webtunnel. [%d:%s]",
                      (int)c->dev, c->ids);
    set_state(c, TUN_WAITSTOP);
    deviceflag_sub(c->dev, WEBTUNNEL);
    // The latest time to wait for the device's answer: a stop at 1000 gives 1600, and the first
    // pass with a later time, such as 1601, frees the slot.
    tunnels[c->slot].destroy_time = tunnel_clock() + TUN_DESTROY_DELAY;
}

/* From TUN_PREP (early) or TUN_NOTAVAIL (fast): the slot is freed at once.
 * The fail counter goes with the export bit, so that a later push cannot
 * count a command that is no longer sent. */
static void early_fast_shutdown(const T_tuncmd* c) {
    // Remembered now because tunn_cleanup sets the state to TUN_NOTUSED, after which the two cases
    // could not be told apart.
    const bool early = state(c) == TUN_PREP;
    tunnel_export_bit(c->dev, 0);
    set_failcounter(KEY_TUNNEL, c->dev, 0);
    sync_status_process(c->dev, SA_DBUPD, SD_SYNC, "Tunnel early/fast shutdown.", ET_BOTH);
    tunn_cleanup(c->slot, 1);
    if (early) {
        quvlib_debug_area(c->dev, QDA_TUNN, NOTELVL, "Early webtunnel shutdown executed. [%d:%s]",
                          (int)c->dev, c->ids);
        // The event still names the device: c holds its own copy, while the slot's device is
        // already 0.
        event(c, "Tunnel is empty (early shutdown).");
    } else {
        quvlib_debug_area(c->dev, QDA_TUNN, NOTELVL,
                          "Fast shutdown (tunnel already non-avail) executed. [%d:%s]", (int)c->dev,
                          c->ids);
        event(c, "Tunnel is empty (fast shutdown).");
    }
    deviceflag_sub(c->dev, WEBTUNNEL);
    save(c, 0);
}

// Also reached from TUN_READY and TUN_NOTAVAIL, so a device that comes back after a disconnect
// makes the same slot ready again. The setup command has done its work, so its export bit and fail
// counter are cleared.
static void connect_block(const T_tuncmd* c) {
    quvlib_debug_area(c->dev, QDA_TUNN, NOTELVL, "Device connected to the webtunnel %d.", c->slot);
    event(c, "Device connected.");
    set_state(c, TUN_READY);
    tunnel_export_bit(c->dev, 0);
    set_failcounter(KEY_TUNNEL, c->dev, 0);
    sync_status_process(c->dev, SA_DEVUPD, SD_SYNC, "Device connected to tunnel.", ET_BOTH);
    save(c, 0);
}

static void disconnect(const T_tuncmd* c) {
    quvlib_debug_area(c->dev, QDA_TUNN, WARNLVL, "%s %d. [%d:%s]",
                      state(c) == TUN_READY ? "Unexpected device tunnel shutdown on tunnel"
                                            : "Device not starting tunnel as requested",
                      c->slot, (int)c->dev, c->ids);
    // Set only after the log line above, which words itself by the old state. The slot keeps its
    // texts and its device, so a later connect can still succeed; a shutdown from here frees it
    // without waiting for the device.
    set_state(c, TUN_NOTAVAIL);
    event(c, "Device disconnect/error/not connecting.");
    save(c, 0);
}

static void stop_finished(const T_tuncmd* c) {
    // The device has confirmed the stop, so the command is withdrawn before the slot is emptied;
    // these calls use the device kept in c.
    tunnel_export_bit(c->dev, 0);
    set_failcounter(KEY_TUNNEL, c->dev, 0);
    sync_status_process(c->dev, SA_DEVUPD, SD_SYNC, "Tunnel stopped.", ET_BOTH);
    // Called without force: a slot that was in TUN_READY would be kept, and neither the state nor
    // the event would be written. From device_off the state is TUN_WAITSTOP, which passes.
    if (tunn_cleanup(c->slot, 0) == 0) {
        set_state(c, TUN_NOTUSED);
        event(c, "Tunnel stop finished.");
    }
    save(c, 0);
}

static void invalid(const T_tuncmd* c) {
    quvlib_debug_area(c->dev, QDA_TUNN, ERRLVL,
                      "Invalid device tunnel shutdown received (improper state %d) on tunnel %d. "
                      "[%d:%s]",
                      (int)state(c), c->slot, (int)c->dev, c->ids);
    // Reached when a device reports off for a slot in a state device_off does not list, such as
    // TUN_NOTUSED or TUN_ERR. The log line comes first because it prints the state being replaced.
    set_state(c, TUN_ERR);
    event(c, "Invalid tunnel/device state.");
    save(c, 0);
}

static void double_shutdown(const T_tuncmd* c) {
    quvlib_debug_area(c->dev, QDA_TUNN, WARNLVL, "Double shutdown... ignoring the double. [%d:%s]",
                      (int)c->dev, c->ids);
}

/* Command 13. */
static void shut_down(const T_tuncmd* c) {
    // The state decides whether the device's answer is needed. In TUN_PREP and TUN_NOTAVAIL no
    // tunnel is up, so the slot is freed at once; a stop already under way is not repeated, which
    // also keeps its destroy_time from being pushed back.
    switch (state(c)) {
    case TUN_WAITSTOP:
        double_shutdown(c);
        return;
    case TUN_PREP:
    case TUN_NOTAVAIL:
        server_side_stop(c);
        early_fast_shutdown(c);
        return;
    // Takes in TUN_READY and TUN_ERR. The slot is kept, since the device has yet to fetch the stop
    // command and answer it; device_off or tunnel_destroy_pass frees it later.
    default:
        server_side_stop(c);
        stop_block(c);
        event(c, "Tunnel stop command waiting for device.");
        save(c, 1);
        return;
    }
}

/* Commands 10 and 11. */
static void device_off(const T_tuncmd* c) {
    switch (state(c)) {
    case TUN_PREP:
        // With a fail counter other than 0 the report is ignored and the slot stays in TUN_PREP.
        if (get_failcounter(KEY_TUNNEL, c->dev) == 0)
            disconnect(c);
        return;
    case TUN_READY:
        disconnect(c);
        return;
    // The disconnect was already recorded, so a repeated report adds no second event or save.
    case TUN_NOTAVAIL:
        return;
    case TUN_WAITSTOP:
        stop_finished(c);
        return;
    default:
        invalid(c);
        return;
    }
}

static void device_connected(const T_tuncmd* c) {
    // Read once, so that the test and the log lines speak of the same state.
    const T_tunnel_status s = state(c);
    if (tunnel_device(c->slot).load(std::memory_order_relaxed) == 0)
        quvlib_debug_area(c->dev, QDA_TUNN, WARNLVL,
                          "Ignoring device connect on tunnel with device-id 0 - tunnel %d, state "
                          "%d.",
                          c->slot, (int)s);
    else if (s == TUN_PREP || s == TUN_READY || s == TUN_NOTAVAIL)
        connect_block(c);
    else
        quvlib_debug_area(c->dev, QDA_TUNN, ERRLVL,
                          "Device connection when not expected on tunnel %d.", c->slot);
}

/* Command 15 for a slot restored from its row. A restored slot without its
 * otp (a row without a usable url) cannot be sent to the device again: it is
 * shut down instead. */
static void push_on(const T_tuncmd* c) {
    if (tunnel_device(c->slot).load(std::memory_order_relaxed) != 0 &&
        tunnels[c->slot].otp == nullptr) {
        quvlib_debug_area(c->dev, QDA_TUNN, ERRLVL,
                          "Restored tunnel %d has no host name, shutting it down. [%d:%s]", c->slot,
                          (int)c->dev, c->ids);
        shut_down(c);
        return;
    }
    // Only the device side is exported again: nothing is created on the server, and the slot's
    // state is left as it is.
    export_setup(c);
    deviceflag_add(c->dev, WEBTUNNEL);
}

static void run_command(const T_tuncmd* c, int cmd) {
    switch (cmd) {
    case TUNCMD_WEB_DEVCON:
        device_connected(c);
        return;
    case TUNCMD_WEB_DEVOFF:
    case TUNCMD_WEB_DEVERR:
        device_off(c);
        return;
    case TUNCMD_WEB_UREQ_SETUP:
        // A setup is taken only by an unused slot, so a repeated request cannot overwrite a tunnel
        // that is prepared or running.
        if (state(c) != TUN_NOTUSED)
            quvlib_debug_area(c->dev, QDA_TUNN, WARNLVL,
                              "Ignoring SETUP operation on tunnel %d as the actual state is %d.",
                              c->slot, (int)state(c));
        else
            set_up(c);
        return;
    case TUNCMD_WEB_UREQ_SHUT:
        shut_down(c);
        return;
    case TUNCMD_WEB_UREQ_RESTART:
        // A slot waiting for its stop cannot be restarted, as the device may still have to fetch
        // the stop command. In other states the server side is taken down and set up again in the
        // same slot, without going through TUN_NOTUSED.
        if (state(c) == TUN_WAITSTOP) {
            double_shutdown(c);
            return;
        }
        server_side_stop(c);
        set_up(c);
        return;
    case TUNCMD_WEB_AREQ_PUSHDEVICE_ON:
        push_on(c);
        return;
    case TUNCMD_WEB_AREQ_PUSHDEVICE_OFF:
        // Device side only: unlike a shutdown command, this runs no server_side_stop and writes no
        // event or saved row.
        stop_block(c);
        return;
    default:
        quvlib_debug_area(c->dev, QDA_TUNN, ERRLVL, "Unknown operation %d received on tunnel %d",
                          cmd, c->slot);
        return;
    }
}

void tunnel_command(MYSQL* db, int content, int device) {
    // The low 8 bits are the command and the rest is the slot: 781 is 3 * 256 + 13, so command 13
    // for slot 3. The slot is not yet checked here.
    const int cmd = content & 255, slot = content >> 8;
    if (device <= 0 || device >= DEVID_SLOTS) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Ignoring tunnel command as device id (%d) is invalid.", device);
        return;
    }
    T_tuncmd c = {db, slot, (T_devid)device, {}};
    didstr_fast(c.ids, device);
    // The device's lock comes before tunnels_lock, here and in tunnel_destroy_pass. The order
    // matters because tunnel_take_back takes tunnels_lock again while the device's lock is still
    // held; the opposite order elsewhere could deadlock.
    lock_deviceupd(c.dev, LCK_NOLOCKER, 0);
    pthread_mutex_lock(&tunnels_lock);
    // Lets event, save and tunnel_run give up the lock during this command. A slot out of range is
    // stored as -1, so calling this before the check below does no harm.
    tunnel_hold(slot);
    quvlib_debug_area(c.dev, QDA_TUNN, INFOLVL,
                      "Read tunnel message with op: %d, tunid: %d, devid: %d.", cmd, slot, device);
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED) {
        quvlib_debug_area(c.dev, QDA_TUNN, ERRLVL,
                          "Ignoring tunnel command as tunnel id (%d) is invalid.", slot);
    } else if (T_devid held = tunnel_device(slot).load(std::memory_order_relaxed);
               held != 0 && held != c.dev) {
        /* Posted before the slot changed hands: acting on it would touch
         * another device's tunnel under the wrong device's lock. */
        quvlib_debug_area(c.dev, QDA_TUNN, ERRLVL,
                          "Dropping tunnel command %d for tunnel %d, which serves device %d. "
                          "[%d:%s]",
                          cmd, slot, (int)held, device, c.ids);
    } else if (uint16_t fl = device_flags(c.dev).load(std::memory_order_relaxed);
               !(fl & POS_USED) || (fl & DELETED)) {
        quvlib_debug_area(c.dev, QDA_TUNN, ERRLVL,
                          "Got command for non-existing device, forcing fast tunnel %d shutdown. "
                          "[%d:%s]",
                          slot, device, c.ids);
        // Puts the slot in the state from which shut_down frees it at once. From TUN_READY it
        // would wait for an answer from a device that is no longer there. The command that was
        // received is replaced by the shutdown.
        set_state(&c, TUN_NOTAVAIL);
        run_command(&c, TUNCMD_WEB_UREQ_SHUT);
    } else {
        run_command(&c, cmd);
    }
    // Cleared while the lock is still held, so that a later tunnel_let_go on this thread does not
    // release a lock it does not have.
    tunnel_hold(-1);
    pthread_mutex_unlock(&tunnels_lock);
    unlock_deviceupd(c.dev);
}

void tunnel_destroy_pass(MYSQL* db, time_t now) {
    const int configured = tunnel_slots_configured();
    for (int slot = 0; slot < configured; slot++) {
        // A cheap first look without the lock, to pass over most slots; it is repeated under the
        // lock before anything is freed.
        if (tunnel_status(slot).load(std::memory_order_relaxed) != TUN_WAITSTOP)
            continue;
        const T_devid dev = tunnel_device(slot).load(std::memory_order_relaxed);
        // A slot without a usable device has no update lock to take, so it is cleaned under
        // tunnels_lock alone and the device steps are left out.
        const bool locked = dev > 0 && dev < DEVID_SLOTS;
        if (locked)
            lock_deviceupd(dev, LCK_NOLOCKER, 0);
        pthread_mutex_lock(&tunnels_lock);
        const time_t at = tunnels[slot].destroy_time;
        // The state may have changed while the locks were awaited. A destroy_time of 0 means no
        // limit was set, and such a slot is left waiting; a time equal to now is not yet due.
        const bool due = tunnel_status(slot).load(std::memory_order_relaxed) == TUN_WAITSTOP &&
                         at != 0 && at < now;
        if (due) {
            tunn_cleanup(slot, 1);
            /* The stop is no longer sent: a push must neither count it as
             * refused nor look for the slot to render it. */
            if (locked && find_device_tunnel(dev, TUNNEL_NONE) < 0) {
                // This follows the cleanup, which has taken the device out of this slot, so the
                // lookup no longer finds the tunnel just destroyed. If it finds another one, the
                // bit and counter are left alone for that tunnel.
                tunnel_export_bit(dev, 0);
                set_failcounter(KEY_TUNNEL, dev, 0);
                sync_status_process(dev, SA_DBUPD, SD_SYNC, "Tunnel destroyed.", ET_BOTH);
            }
            quvlib_debug_area(0, QDA_TUNN, WARNLVL, "Tunnel %d was destroyed.", slot);
        }
        // Released before the save at the end of the loop, because tunnel_dbsave takes
        // tunnels_lock itself and no slot is registered with tunnel_hold here.
        pthread_mutex_unlock(&tunnels_lock);
        if (locked)
            unlock_deviceupd(dev);
        /* The slot is free: a row read may take it before the save, which
         * then writes what the slot holds. */
        if (due)
            tunnel_dbsave(db, 1, slot, 0, 0);
    }
}
