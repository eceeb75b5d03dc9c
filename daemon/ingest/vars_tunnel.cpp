/* vars_tunnel.cpp -- the tunnel status the agent reports, judged against its
 * tunnel slot and turned into a command for the tunnel manager. The slot
 * table is read without a lock, field by field. */
#include <cstring>

#include "handlers.h"
#include "tunmgr.h"
#include "tunslots.h"

/* The device's log line before a post, by a cell's note. */
enum T_tunrep_note : int {
    TN_NONE = 0,
    TN_UNEXPECTED, /* with the report and the slot state; throttled */
    TN_SETUP_ERR,
    TN_NO_TUNNEL,
    TN_ERROR,
    TN_STOPPED,
    TN_MISMATCH, /* with the report */
};
static const char* const tunrep_notes[] = {
    nullptr,
    "Unexpected agent X device status: %d/%d. [%d:%s]",
    "Device reports tunnel setup error. [%d:%s]",
    "Device reports there is no tunnel. [%d:%s]",
    "Device reports tunnel error. [%d:%s]",
    "Device reports tunnel stopped. [%d:%s]",
    "Mismatched tunnel status %d from device. [%d:%s]",
};

/* What a report does for a slot in one state. */
struct T_tunrep_cell {
    T_tunnel_cmd cmd;    /* TUNCMD_NONE: nothing is sent */
    T_tunrep_note note;
    int needs_pending;   /* sent only while the device has not confirmed the command */
};

#define C_(cmd, note) {cmd, note, 0}
#define NONE_(note) {TUNCMD_NONE, note, 0}

// clang-format off
/* By slot state (rows) and reported T_tunnel_agent_status (columns). */
static const T_tunrep_cell tunrep[TUN_ERR + 1][TUN_AG_STOPPED + 1] = {
    /* TUN_NOTUSED: the slot names the device but holds no tunnel */
    {NONE_(TN_NONE), NONE_(TN_UNEXPECTED), NONE_(TN_UNEXPECTED), NONE_(TN_UNEXPECTED),
     NONE_(TN_UNEXPECTED)},
    /* TUN_PREP: waiting for the device */
    {NONE_(TN_NONE), C_(TUNCMD_WEB_DEVCON, TN_NONE), C_(TUNCMD_WEB_DEVCON, TN_NONE),
     C_(TUNCMD_WEB_DEVERR, TN_SETUP_ERR), NONE_(TN_NONE)},
    /* TUN_READY: a running tunnel is confirmed only while the command waits */
    {C_(TUNCMD_WEB_DEVOFF, TN_NO_TUNNEL), {TUNCMD_WEB_DEVCON, TN_NONE, 1},
     {TUNCMD_WEB_DEVCON, TN_NONE, 1}, C_(TUNCMD_WEB_DEVERR, TN_ERROR),
     C_(TUNCMD_WEB_DEVOFF, TN_STOPPED)},
    /* TUN_NOTAVAIL: only a fresh start brings it back */
    {NONE_(TN_NONE), NONE_(TN_MISMATCH), C_(TUNCMD_WEB_DEVCON, TN_NONE), NONE_(TN_NONE),
     NONE_(TN_MISMATCH)},
    /* TUN_WAITSTOP: any sign of the tunnel's end finishes the stop */
    {C_(TUNCMD_WEB_DEVOFF, TN_NONE), NONE_(TN_MISMATCH), NONE_(TN_MISMATCH),
     C_(TUNCMD_WEB_DEVOFF, TN_ERROR), C_(TUNCMD_WEB_DEVOFF, TN_NONE)},
    /* TUN_ERR: left to the user */
    {NONE_(TN_NONE), NONE_(TN_MISMATCH), NONE_(TN_MISMATCH), NONE_(TN_NONE), NONE_(TN_NONE)},
};
// clang-format on

#define LOG_TUN(dev, level, ...) quvlib_debug_area(dev, QDA_TUNN, level, __VA_ARGS__)

static void post(int slot, T_tunnel_cmd cmd, T_devid devid, const char* fail) {
    if (tunnel_post(slot, cmd, devid, 1) != 0)
        LOG_TUN(0, QDL_ERR | QDL_NOTHROTTLE, "%s", fail);
}

/* The failure text of a post from a slot in state st. */
static const char* post_failure(T_tunnel_status st, T_tunnel_cmd cmd) {
    if (st == TUN_WAITSTOP)
        return "Unable to send request to tunnelar on device disconnection.";
    if (cmd == TUNCMD_WEB_DEVCON && st != TUN_READY)
        return "Unable to send request to tunnelar on device first connection.";
    return "Unable to send request to tunnelar on device error.";
}

int phand_tunnel(T_devid devid, int, char**, const T_parsed_line*, const char**, int, char** key,
                 T_var_value* value, T_linked_data**, int*, int, T_upd_source from) {
    const int pending = (a_upflags[devid].ff_exporter >> (KEY_TUNNEL - 1)) & 1;
    if (!key || !*key || !value || value->type != TVT_NUM)
        return QRV_EINVAL;
    if (from != US_DEVICE)
        return QRV_EINAPPR;
    if (match_key_on_keyval_str(*key) != KEY_TUNNEL) {
        char esc[DEVTEXT_LOGSIZE];
        LOG_TUN(0, QDL_ERR, "Misplaced tunnel handler call - not a tunnel key: %s",
                log_text(esc, sizeof esc, *key));
        return QRV_EINVDATA;
    }
    T_devid_str ids;
    didstr_fast(ids, devid);
    const int s = value->num;
    if (!(device_flags(devid).load(std::memory_order_relaxed) & WEBTUNNEL)) {
        if (s == TUN_AG_NONE) {
            int slot = find_device_tunnel(devid, TUNNEL_NONE);
            if (slot >= 0) {
                LOG_TUN(devid, QDL_INFO,
                        "Device reports no tunnel while there should be one. [%d:%s]", (int)devid,
                        ids);
                post(slot, TUNCMD_WEB_DEVOFF, devid,
                     "Unable to send request to tunnelar on device notunnel.");
            }
            return 0;
        }
        if (s != TUN_AG_ERROR && s != TUN_AG_STOPPED) {
            LOG_TUN(devid, QDL_ERR | QDL_NOTHROTTLE,
                    "Device reports tunnel status %d while there should be none! [%d:%s]", s,
                    (int)devid, ids);
            return 0;
        }
    }
    int slot = find_device_tunnel(devid, TUNNEL_NONE);
    if (slot < 0) {
        LOG_TUN(devid, QDL_ERR | QDL_NOTHROTTLE,
                "Supposed webtunnel for device does not exist. Skipping tunnel status uppdate "
                "from this device. [%d:%s]",
                (int)devid, ids);
        return 0;
    }
    T_tunnel_status st = tunnel_status(slot).load();
    T_tunnel_type type = tunnel_type(slot).load();
    if (st > TUN_PREP && type != (T_tunnel_type)d_devices[devid].tuntype_reported) {
        LOG_TUN(devid, QDL_WARN,
                "Device reports different tunnel type (%d) than the one that is requested (%d). "
                "[%d:%s]",
                (int)d_devices[devid].tuntype_reported, (int)type, (int)devid, ids);
        return 0;
    }
    if (s < TUN_AG_NONE || s > TUN_AG_STOPPED) {
        LOG_TUN(devid, QDL_WARN, "Not understood TUNSTAT value: %d from device. [%d:%s]", s,
                (int)devid, ids);
        return 0;
    }
    if (st < TUN_NOTUSED || st > TUN_ERR)
        return 0;
    const T_tunrep_cell* c = &tunrep[st][s];
    const char* note = tunrep_notes[c->note];
    if (c->note == TN_UNEXPECTED)
        LOG_TUN(devid, QDL_WARN, note, s, (int)st, (int)devid, ids);
    else if (c->note == TN_MISMATCH)
        LOG_TUN(devid, QDL_WARN | QDL_NOTHROTTLE, note, s, (int)devid, ids);
    else if (note)
        LOG_TUN(devid, QDL_WARN | QDL_NOTHROTTLE, note, (int)devid, ids);
    if (c->cmd != TUNCMD_NONE && (!c->needs_pending || pending))
        post(slot, c->cmd, devid, post_failure(st, c->cmd));
    return 0;
}
