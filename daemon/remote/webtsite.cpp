/* webtsite.cpp -- an Apache site file per web slot, two per SSH slot (the
 * gateway and the proxy site), made from the installation's templates by
 * replacing placeholders. A site file is replaced whole: Apache refuses to
 * reload with a half-written one. */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "newfile.h"
#include "tunnels.h"

// Turns templates into the Apache site files of a slot. webt_cfgupdate checks the slot's port and
// otp, picks the templates and calls write_site once for a web slot or twice for an SSH slot.
// write_site copies a template line by line into a new file, fills in the placeholders and commits
// the result at the end. On the way it stores the host name it made in the slot's url or
// proxy_url. The sites are not linked or loaded here.
#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define HOST_PLACEHOLDER "PREFIXSERIALNO_RNDSTRING.TAVIKW_DOMAIN"

/* Replaces every occurrence of ph in *line; the scan goes on after each
 * inserted value, so a value that holds ph is left as it is. */
static void replace_all(char** line, const char* ph, const char* val) {
    // For the line "aXb", with ph "X" and val "XY", pos is 1, the line becomes "aXYb" and from is
    // 3, so the scan goes on at "b". Searching from the start again would find the inserted X for
    // ever.
    size_t phl = strlen(ph), vl = strlen(val), from = 0;
    for (const char* at; (at = strstr(*line + from, ph));) {
        // The offset is taken before the old line is freed, since at points into it.
        size_t pos = at - *line;
        char* next = replacestr(*line, pos, phl, val);
        quvlib_free(*line, nullptr);
        *line = next;
        from = pos + vl;
    }
}

/* One site file of the slot from one template; proxy: the proxy site. */
static int write_site(int slot, const char* tpl, int proxy) {
    T_tunnelinfo* t = &tunnels[slot];
    const T_tunnel_conf* c = tunnel_conf();
    struct stat st;
    if (stat(tpl, &st) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Web tunnel configuration template file %s is missing. Reinstall "
                          "Tavikwatch or fix it.",
                          tpl);
        return QRV_EINVDATA;
    }
    char sshport[16] = "";
    // Slots from web_slots on are SSH slots, and their gateway port is looked up by the index
    // within that group: with 10 web slots, slot 12 asks for index 2. For a web slot, or when no
    // positive port comes back, WEBSSH_PORT is replaced by an empty text.
    if (slot >= c->web_slots) {
        int p = getsshwiftyport(slot - c->web_slots);
        if (p > 0)
            snprintf(sshport, sizeof sshport, "%d", p);
    }
    int serial = tunnel_serial(slot);
    const char* prefix = get_tunprox_prefix(t->tuntype, proxy);
    char fname[TUN_PATH_SIZE];
    if (get_apache_lnkcfgfname(0, prefix, serial, fname, sizeof fname) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to create tunnel config file.");
        return QRV_ERANGE;
    }
    FILE* in = fopen(tpl, "r");
    if (!in) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Unable to open webtunnel CFG template file (%s) for reading, cannot "
                          "create tunnel config.",
                          tpl);
        return QRV_EINVDATA;
    }
    T_newfile out;
    // Mode 0600, because the finished site carries the slot's otp in its host name. From here on
    // each way out must end in newfile_abort or newfile_commit.
    if (newfile_open(&out, fname, 0600) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Unable to open target CFG file (%s) for writing, cannot create tunnel "
                          "config.",
                          fname);
        fclose(in);
        return QRV_EINVDATA;
    }
    char serialtxt[16], porttxt[16];
    snprintf(serialtxt, sizeof serialtxt, "%d", serial);
    snprintf(porttxt, sizeof porttxt, "%d", t->device_port);
    const char* otp = t->otp ? t->otp : "";
    int hosts = 0, rv = 0;
    char* buf = nullptr;
    size_t cap = 0;
    // getline keeps the line break, so lines pass through with their own endings and a last line
    // without one is copied as well. It also grows and reuses buf, which is why each line is
    // worked on in a copy and buf is freed once, with free, after the loop.
    while (getline(&buf, &cap, in) >= 0) {
        char* line = quvlib_strdup(buf, nullptr);
        // The full host placeholder has to be handled before the short ones: it contains PREFIX,
        // SERIALNO, RNDSTRING and TAVIKW_DOMAIN, and once any of them is replaced it would no
        // longer be found. One occurrence per line is handled here; hosts therefore counts lines.
        if (const char* at = strstr(line, HOST_PLACEHOLDER)) {
            char host[TUN_PATH_SIZE];
            int r = get_tunnel_url_subdomain(slot, proxy, host, sizeof host);
            if (r != 0) {
                quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                                  "Unable to get URL subdomain for tunnel %d, error was %d.",
                                  slot + 1, r);
            } else {
                char* next = replacestr(line, at - line, strlen(HOST_PLACEHOLDER), host);
                quvlib_free(line, nullptr);
                line = next;
                hosts++;
                // The slot owns its copy of the host name, so the former text is freed first. If
                // several lines hold the placeholder, the copy from the last of them remains.
                char** keep = proxy ? &t->proxy_url : &t->url;
                quvlib_free(*keep, nullptr);
                *keep = quvlib_strdup(host, nullptr);
            }
        }
        replace_all(&line, "RNDSTRING", otp);
        replace_all(&line, "PREFIX", prefix);
        replace_all(&line, "WEBSSH_PORT", sshport);
        replace_all(&line, "TAVIKW_FWD_PORT", porttxt);
        replace_all(&line, "TAVIKW_DOMAIN", c->domain);
        replace_all(&line, "SERIALNO", serialtxt);
        // fputs mostly fills a buffer, so a full disk may show up only when the file is committed.
        // That result is checked as well.
        int failed = fputs(line, out.fp) < 0;
        quvlib_free(line, nullptr);
        if (failed) {
            rv = QRV_EINVDATA;
            break;
        }
    }
    free(buf);
    // getline returns -1 both at the end of the file and on a read error. ferror tells them apart
    // and must be asked before fclose; otherwise a template read in part would be committed as a
    // whole site.
    int read_failed = ferror(in);
    fclose(in);
    if (rv == 0 && read_failed)
        rv = QRV_EINVDATA;
    // Any earlier error drops the new file, so the site file in place is replaced only by a
    // complete one.
    if (rv != 0)
        newfile_abort(&out);
    else if (newfile_commit(&out) != 0)
        rv = QRV_EINVDATA;
    if (rv != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to write to CFG file for tunnel %d.", slot);
        return rv;
    }
    // A wrong number of host lines is reported but is no error: the file is already committed and
    // the result is still 0.
    if (hosts > 1)
        quvlib_debug_area(0, QDA_TUNN, QDL_WARN,
                          "Tunnel template contains URL replacement string %d times instead of "
                          "just once for tunnel %d.",
                          hosts, slot + 1);
    else if (hosts == 0)
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Tunnel template does not contain expected URL replacement string, "
                          "expect tunnel malfunction for tunnel %d.",
                          slot + 1);
    return 0;
}

int webt_cfgupdate(int slot) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED)
        return QRV_EINVAL;
    const T_tunnelinfo* t = &tunnels[slot];
    // Ports 1 to 65534 pass, and the otp must have at least 14 characters, the same lower limit as
    // OTP_MIN in tunrows.cpp. Both values go into the site file, so they are checked before a
    // template is opened.
    if (t->device_port < 1 || t->device_port > 65534 || !t->otp || strlen(t->otp) <= 13)
        return QRV_EINVDATA;
    const T_tunnel_conf* c = tunnel_conf();
    // A negative use_ssl is answered with QRV_EINIT before any file is written.
    if (c->use_ssl < 0)
        return QRV_EINIT;
    int ssh = t->tuntype == TUNNEL_SSH;
    // The proxy site is written only after the first one succeeded. If the proxy site then fails,
    // the first file has already been replaced; a repeated call writes both again.
    int r = write_site(slot, ssh ? c->cfgtemplate_ssh : c->cfgtemplate_web, 0);
    if (r == 0 && ssh)
        r = write_site(slot, c->cfgtemplate_ssh_proxy, 1);
    return r;
}
