/* tunconf.cpp -- reading the tunnel settings once. */
#include "tunconf.h"

#include <bsd/string.h>

#include <cstdio>
#include <cstring>
#include <mutex>

// Keeps one process-wide settings record that is filled from the configuration at the first
// request and shared by pointer afterwards. tunnel_conf checks the loaded flag, takes the lock
// when a read is needed and runs the reader, which copies texts, checks numbers and derives paths.
// The order inside the reader matters, because the template and key paths are built from bindir,
// use_ssl and home as already stored in the record.
T_tunnel_conf tunconf;

static std::mutex tunconf_lock;

static void copy_setting(char* dst, size_t size, T_qd_varnames var) {
    strlcpy(dst, get_config_conststring(QOPT_LEGACY_QD_OPTION, var), size);
}

/* A template path "%s/%s%s%s": BINDIR, base name, variant, ".conf"; ""
 * (a missing template) when it does not fit. */
static void template_path(char* dst, const char* base) {
    // Needs bindir and use_ssl in the record first. With USE_SSL 0 and BINDIR "/opt/bin", the web
    // base name becomes "/opt/bin/tunnel_web_template_nossl.conf".
    int n = snprintf(dst, TUN_TEMPLATE_SIZE, "%s/%s%s%s", tunconf.bindir, base,
                     tunconf.use_ssl == 1 ? "" : "_nossl", ".conf");
    // snprintf returns the length it wanted to write: 255 still fits with its terminator, 256
    // means the name was cut.
    if (n < 0 || n >= TUN_TEMPLATE_SIZE)
        dst[0] = '\0';
}

/* A web server site directory: the optional legacy variable of that name when
 * it is an absolute path that fits, else the system's directory. */
static void sites_dir(char* dst, size_t size, const char* var, const char* fallback) {
    const char* v = get_config_named_string(var);
    // A missing or empty variable takes the fallback silently; a value that is set but unusable is
    // logged first.
    if (v && *v) {
        if (v[0] == '/' && strlen(v) < size) {
            strlcpy(dst, v, size);
            return;
        }
        char shown[128];
        quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "%s '%s' is not an absolute path, using %s.", var,
                          log_text(shown, sizeof shown, v), fallback);
    }
    strlcpy(dst, fallback, size);
}

static void tunnel_conf_read() {
    T_tunnel_conf& c = tunconf;
    copy_setting(c.domain, sizeof c.domain, QD_DOMAIN);
    if (!c.domain[0])
        strlcpy(c.domain, "localhost", sizeof c.domain);
    copy_setting(c.dbn, sizeof c.dbn, QD_QUVDBN);
    copy_setting(c.bindir, sizeof c.bindir, QD_BINDIR);
    copy_setting(c.home, sizeof c.home, QD_QUVHOME);
    copy_setting(c.sysctl, sizeof c.sysctl, QD_SYSCTLPATH);
    int ssl = get_config_int(QOPT_LEGACY_QD_OPTION, QD_USE_SSL, -1);
    c.use_ssl = ssl == 0 || ssl == 1 ? ssl : -1;
    c.webssh_port = get_config_int(QOPT_LEGACY_QD_OPTION, QD_WEBSSH_PORT, -1);
    c.port_offset = get_config_int(QOPT_LEGACY_QD_OPTION, QD_OFFSET, 0);

    int w = get_config_named_int("TUN_WEB_SLOTS", TUN_WEB_SLOTS_DEFAULT);
    int s = get_config_named_int("TUN_SSH_SLOTS", TUN_SSH_SLOTS_DEFAULT);
    // Each count is checked as well as the sum, since 25 and -5 would add up to 20. Both are
    // replaced together: keeping 15 web slots beside the default 10 for SSH would give 25.
    if (w < 0 || w > 20 || s < 0 || s > 20 || w + s > 20) {
        quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Tunnel slots %d web and %d SSH exceed the 20 slots, using %d and %d.", w,
                          s, TUN_WEB_SLOTS_DEFAULT, TUN_SSH_SLOTS_DEFAULT);
        w = TUN_WEB_SLOTS_DEFAULT;
        s = TUN_SSH_SLOTS_DEFAULT;
    }
    c.web_slots = w;
    c.ssh_slots = s;

    sites_dir(c.sites_available, sizeof c.sites_available, "APACHE_SITES_AVAILABLE",
              APACHE_SITES_AVAILABLE);
    sites_dir(c.sites_enabled, sizeof c.sites_enabled, "APACHE_SITES_ENABLED",
              APACHE_SITES_ENABLED);
    // Emptied first, so that a repeated read with an invalid USE_SSL does not keep the paths of
    // the earlier one.
    c.cfgtemplate_web[0] = c.cfgtemplate_ssh[0] = c.cfgtemplate_ssh_proxy[0] = '\0';
    if (c.use_ssl >= 0) {
        template_path(c.cfgtemplate_web, "tunnel_web_template");
        template_path(c.cfgtemplate_ssh, "tunnel_ssh_template");
        template_path(c.cfgtemplate_ssh_proxy, "proxy_ssh_template");
    }
    // Both calls return the length they needed, so a result at or above the size means a cut path,
    // which would name some other file.
    if (strlcpy(c.authkeys, c.home, sizeof c.authkeys) >= sizeof c.authkeys ||
        strlcat(c.authkeys, "/.ssh/authorized_keys", sizeof c.authkeys) >= sizeof c.authkeys)
        c.authkeys[0] = '\0'; /* opening it fails: logged there */
}

const T_tunnel_conf* tunnel_conf() {
    // Pairs with the release store below: a thread that sees the flag set also sees the fields
    // written before it.
    if (!tunconf.loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(tunconf_lock);
        // Another thread may have finished the read while this one waited for the lock.
        if (!tunconf.loaded.load(std::memory_order_relaxed)) {
            tunnel_conf_read();
            tunconf.loaded.store(1, std::memory_order_release);
        }
    }
    return &tunconf;
}
