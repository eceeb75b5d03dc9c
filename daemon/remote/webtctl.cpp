/* webtctl.cpp -- enabling and disabling a slot's sites on the web server
 * (links in the enabled directory), the web SSH gateway of SSH slots through
 * the control script, and the web server's reload. */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "tunnels.h"

// Puts a slot's Apache sites into service and takes them out again. webt_start links the sites
// through webt_enable, reloads the web server and, when both worked, stamps the slot's times. A
// web slot has one link, while an SSH slot has two links and a gateway process between them, which
// webt_enable and webt_disable handle in the same order. The site files must have been written
// before a link can be made. Links that are already there or already gone count as success, so a
// call that failed half-way can be repeated.
#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define INFOLVL (QDL_INFO | QDL_NOTHROTTLE)
#define SUDO_PATH "/usr/bin/sudo"
/* Seconds an outside program of the tunnels may take. */
#define TUN_PROGRAM_LIMIT 60

/* BINDIR/tavikw_ctl.sh */
static void ctl_path(char* buf, size_t size) {
    snprintf(buf, size, "%s/%s_ctl.sh", tunnel_conf()->bindir, BRAND_SYSTEM_SHORT);
}

/* Starts (start set) or stops the gateway of an SSH slot: 0 or QRV_EFAIL. */
static int webssh_gateway(int slot, int start) {
    const T_tunnelinfo* t = &tunnels[slot];
    char ctl[QUV_PATH_LEN + 16], serial[16], port[16];
    ctl_path(ctl, sizeof ctl);
    snprintf(serial, sizeof serial, "%d", tunnel_serial(slot));
    snprintf(port, sizeof port, "%d", t->device_port);
    if (start) {
        // A null otp_pwd is passed as an empty text, because a null pointer in that place would
        // end the argument list there.
        const char* argv[] = {
            ctl, "--groot", "--start-webssh", serial, port, t->otp_pwd ? t->otp_pwd : "", nullptr};
        /* The last argument is the gateway's password: never logged. */
        quvlib_debug_area(0, QDA_TUNN, QDL_DEBUG, "SSH gateway startup command is: %s %s %s %s %s",
                          ctl, argv[1], argv[2], serial, port);
        int st = tunnel_run(argv, TUN_PROGRAM_LIMIT);
        if (st != 0) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Unable to run web GW for SSH tunnel %d, err %d.",
                              tunnel_serial(slot), st);
            return QRV_EFAIL;
        }
        return 0;
    }
    // Stopping needs just the serial number, so neither the port nor the password goes on this
    // command line.
    const char* argv[] = {ctl, "--groot", "--stop-webssh", serial, nullptr};
    int st = tunnel_run(argv, TUN_PROGRAM_LIMIT);
    if (st != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to stop web GW for SSH tunnel %d, error %d.",
                          tunnel_serial(slot), st);
        return QRV_EFAIL;
    }
    return 0;
}

/* Links one site of the slot (its own prefix or the proxy's). */
static int link_site(int slot, int proxy) {
    const char* prefix = get_tunprox_prefix(tunnels[slot].tuntype, proxy);
    int serial = tunnel_serial(slot);
    char site[TUN_PATH_SIZE], link[TUN_PATH_SIZE];
    // With 0 as its first argument the call gives the path of the site file, with 1 that of the
    // link in the enabled directory. write_site uses the same 0 form, so both must get the same
    // prefix and serial to meet on one file.
    if (get_apache_lnkcfgfname(0, prefix, serial, site, sizeof site) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to get CFG file name for tunnel.");
        return QRV_ERANGE;
    }
    if (get_apache_lnkcfgfname(1, prefix, serial, link, sizeof link) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to get link file name for tunnel.");
        return QRV_ERANGE;
    }
    struct stat st;
    // stat follows to the real file, so a link is made just when its target exists. Without this
    // check symlink would succeed anyway and leave a dangling link in the enabled directory.
    if (stat(site, &st) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Config file for tunnel %d (%s) does not exist, not enabling tunnel.",
                          slot, site);
        return QRV_EINVDATA;
    }
    // lstat looks at the link itself, not its target. Whatever already bears this name counts as
    // linked and is left as it is, where symlink would fail with EEXIST.
    if (lstat(link, &st) == 0) {
        quvlib_debug_area(0, QDA_TUNN, INFOLVL, "Config file for tunnel %d is linked already.",
                          slot);
        return 0;
    }
    if (symlink(site, link) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Unable to link config file for tunnel %d, error was %d.", slot, errno);
        return QRV_EINVDATA;
    }
    quvlib_debug_area(0, QDA_TUNN, INFOLVL, "Linked config file for tunnel %d.", slot);
    return 0;
}

// Removes the link and leaves the site file, so link_site can enable the same site again without a
// new write_site. A link that is not there counts as success.
static int unlink_site(int slot, int proxy) {
    char link[TUN_PATH_SIZE];
    if (get_apache_lnkcfgfname(1, get_tunprox_prefix(tunnels[slot].tuntype, proxy),
                               tunnel_serial(slot), link, sizeof link) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to get apache link filename for tunnel.");
        return QRV_ERANGE;
    }
    struct stat st;
    if (lstat(link, &st) != 0) {
        quvlib_debug_area(0, QDA_TUNN, INFOLVL, "Config file for tunnel %d is not linked.", slot);
        return 0;
    }
    if (unlink(link) != 0) {
        quvlib_debug_area(0, QDA_TUNN, INFOLVL, "Unable to unlink tunnel %d config file.", slot);
        return QRV_EINVDATA;
    }
    quvlib_debug_area(0, QDA_TUNN, INFOLVL, "Config file for tunnel %d was unlinked.", slot);
    return 0;
}

// Stops at the first step that fails and undoes nothing: after a gateway failure the first link
// stays. Calling again passes over that link and tries the gateway once more. An empty dbn is
// refused before anything is touched. The web server is not reloaded here.
int webt_enable(int slot) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED)
        return QRV_EINVAL;
    if (!tunnel_conf()->dbn[0])
        return QRV_EINVDATA;
    int r = link_site(slot, 0);
    if (r != 0 || tunnels[slot].tuntype != TUNNEL_SSH)
        return r;
    if ((r = webssh_gateway(slot, 1)) != 0)
        return r;
    return link_site(slot, 1);
}

// Goes in the order of webt_enable, not in reverse: own link, gateway, proxy link. If the gateway
// cannot be stopped, the proxy link stays and its error is returned. As with enabling, the reload
// is left to the caller.
int webt_disable(int slot) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED)
        return QRV_EINVAL;
    int r = unlink_site(slot, 0);
    if (r != 0 || tunnels[slot].tuntype != TUNNEL_SSH)
        return r;
    if ((r = webssh_gateway(slot, 0)) != 0)
        return r;
    return unlink_site(slot, 1);
}

// The argument list names systemctl's path from the settings, so the sudo rule has to match that
// path. Any nonzero result of tunnel_run becomes QRV_ETEXEC, whatever the program's own code was;
// the code itself is found in the log.
int apache_reload() {
    /* sudo -n: a missing rule fails at once instead of waiting for a password. */
    const char* argv[] = {SUDO_PATH,         "-n",   tunnel_conf()->sysctl, "reload",
                          "apache2.service", nullptr};
    int st = tunnel_run(argv, TUN_PROGRAM_LIMIT);
    if (st != 0) {
        quvlib_debug_area(0, QDA_TUNN, QDL_WARN | QDL_NOTHROTTLE,
                          "Unable to reload apache (cmd: %s -n %s reload apache2.service), the "
                          "return code was %d.",
                          SUDO_PATH, argv[2], st);
        return QRV_ETEXEC;
    }
    return 0;
}

// The slot range is checked by webt_enable, which must therefore stay first: tunnels[slot] is
// written below only after it returned 0.
int webt_start(int slot) {
    int r = webt_enable(slot);
    if (r == 0)
        r = apache_reload();
    if (r == 0) {
        // One reading of the clock serves all three fields, so a new tunnel starts with equal
        // times. After a failure they keep their former values.
        time_t now = time(nullptr);
        tunnels[slot].setup_time = tunnels[slot].last_transfer = tunnels[slot].last_keepalive = now;
    }
    return r;
}
