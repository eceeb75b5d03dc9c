/* cmdtunnel.cpp -- the tunnel command: start or stop the device's side of
 * its tunnel slot. The line carries the agent's one-time password, which
 * must never reach the log. */
#include <atomic>
#include <cstring>

#include "cmdtext.h"
#include "cmdwriters.h"
#include "tunnels.h"

// Builds the one-line command that makes a device open or close its tunnel, from the configured
// SSH port, the device's tunnel slot and its key file. The slot's status picks the start or the
// stop word; both forms carry the same arguments, so a stop also needs the password and the key
// name. The caller must hold the device's update lock. The old command text is dropped early,
// after the port check, so a later failure leaves the slot empty.
int phel_tunnel(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    const int sshport = get_config_int(QOPT_LEGACY_QD_OPTION, QD_SERVSSHPORT, -1);
    if (sshport <= 0)
        return QRV_EINVDATA;
    if (cmd_device_slot(devid, ddstr) != 0)
        return QRV_EINVAL;
    T_devid_str ids;
    didstr_fast(ids, devid);

    /* Single fields of the slot; its texts stay put while we hold the
     * device's update lock. */
    const int slot = find_device_tunnel(devid, TUNNEL_NONE);
    // A missing slot is turned into port 0, so one test below covers both no slot and a slot
    // without a port. It also keeps tunnels from being indexed with a negative number.
    const int port = slot < 0 ? 0
                              : std::atomic_ref<int>(tunnels[slot].device_port)
                                    .load(std::memory_order_relaxed);
    if (port == 0) {
        quvlib_debug_area(devid, QDA_TUNN, QDL_ERR,
                          "No tunnel configuration for device was found. [%d:%s]", (int)devid,
                          ids);
        return QRV_EINVDATA;
    }
    char ossh[TUN_PATH_SIZE], dropb[TUN_PATH_SIZE];
    // get_tun_fpath takes the addresses of pointers, which an array cannot supply, so po and pd
    // stand in for the two buffers.
    char *po = ossh, *pd = dropb;
    if (get_tun_fpath(slot, &po, &pd, sizeof ossh, sizeof dropb) != 0)
        return QRV_EFAIL;

    const T_devtype type = a_devices[devid].devtype;
    const char* keyfile;
    // Both paths were fetched above; the type only decides which key format the device's SSH
    // client gets. A new device type must be added here or it is refused.
    switch (type) {
    case DEVT_LINUX:
    case DEVT_CONEL:
    case DEVT_ZTVEKA:
        keyfile = ossh;
        break;
    case DEVT_OWRT: /* dropbear clients */
    case DEVT_TELTO:
        keyfile = dropb;
        break;
    default:
        quvlib_debug_area(devid, QDA_TUNN, QDL_ERR,
                          "Device type (%d) is invalid for tunnel %d. [%d:%s]", (int)type, slot,
                          (int)devid, ids);
        return QRV_EINVDATA;
    }
    const char* otp_ag = tunnels[slot].otp_ag;
    if (!otp_ag || !*otp_ag) {
        quvlib_debug_area(devid, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Agent OTP missing, not issuing command to device. [%d:%s]", (int)devid,
                          ids);
        return QRV_EINVDATA;
    }
    const T_tunnel_status status =
        std::atomic_ref<T_tunnel_status>(tunnels[slot].status).load(std::memory_order_relaxed);
    // Preparing, ready and not available mean start; any other status, including one added later,
    // sends the stop word.
    const char* word = status == TUN_PREP || status == TUN_READY || status == TUN_NOTAVAIL
                           ? dev_cmds[CMD_WEBTUNN]
                           : dev_cmds[CMD_WEBTUNN_STOP];
    // Only the file name is sent, not the server's directory: "/a/b/key7" becomes "tunnkeys/key7".
    // A path without a slash is used whole.
    const char* base = strrchr(keyfile, '/');
    base = base ? base + 1 : keyfile;
    const int tuntype = tunnel_type(slot).load(std::memory_order_relaxed);

    *ddstr = cmd_format("%s %d %d %d %s %s%s", word, tuntype, sshport, port, otp_ag, "tunnkeys/",
                        base);
    /* Everything before the password, nothing from it on. */
    quvlib_debug_area(devid, QDA_TUNN, QDL_INFO,
                      "Command for device webtunnel: '%s %d %d %d'. [%d:%s]", word, tuntype,
                      sshport, port, (int)devid, ids);
    return 0;
}
