/* authkeys.cpp -- the slots' lines in the daemon user's authorized_keys. A
 * slot's line is recognised by its key comment (the text from the line's
 * last blank on). The line the daemon adds lets the key do nothing but hold
 * its slot's remote forward: the private key goes to a device, and without
 * restrictions its holder would get a shell as the daemon's user. */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "newfile.h"
#include "tunnels.h"

#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)

/* The text from the last blank on, line end included; NULL without blank. */
static const char* comment_part(const char* line) {
    return strrchr(line, ' ');
}

/* Forwarding from the slot's own port only: -R to listen there, -L to reach
 * nothing but it; no session command, no terminal, no agent or X11. */
static std::string restricted_line(const T_tunnelinfo* t) {
    std::string p = std::to_string(t->device_port);
    return "restrict,port-forwarding,permitlisten=\"localhost:" + p +
           "\",permitlisten=\"127.0.0.1:" + p + "\",permitopen=\"localhost:" + p +
           "\",permitopen=\"127.0.0.1:" + p + "\",command=\"/bin/false\" " + t->public_key;
}

int manage_auth_key(T_tunnelinfo* t, int add) {
    if (!t || !t->public_key)
        return QRV_EINVAL;
    const char* mine = comment_part(t->public_key);
    if (!mine)
        return QRV_EINVDATA;
    /* The port goes into the line's options: only a real port may. */
    if (add && (t->device_port < 1 || t->device_port > 65535))
        return QRV_EINVDATA;
    const char* path = tunnel_conf()->authkeys;
    std::vector<std::string> kept;
    int rv = 0;
    struct stat st;
    if (stat(path, &st) == 0) {
        FILE* f = fopen(path, "r");
        if (!f) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Unable to open authorized keys file (%s) for reading.", path);
            return QRV_EFAIL;
        }
        char* line = nullptr;
        size_t cap = 0;
        int dropped = 0;
        while (getline(&line, &cap, f) >= 0) {
            const char* c = comment_part(line);
            if (c && strcmp(c, mine) == 0)
                dropped++;
            else
                kept.emplace_back(line);
        }
        free(line);
        int failed = ferror(f);
        fclose(f);
        if (failed) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Unable to open authorized keys file (%s) for reading.", path);
            return QRV_EFAIL;
        }
        if (dropped)
            quvlib_debug_area(0, QDA_TUNN, QDL_INFO | QDL_NOTHROTTLE,
                              "Removed %d keys from authorized_keys file for tunnels.", dropped);
    } else if (errno == ENOENT) {
        rv = QRV_ENOMATCH;
    } else {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unexpected error when accessing file %s: %d.", path,
                          errno);
        return QRV_EFAIL;
    }
    if (add) {
        /* A last line without its end would run into the new one. */
        if (!kept.empty() && kept.back().back() != '\n')
            kept.back() += '\n';
        kept.push_back(restricted_line(t));
        rv = 0;
    }
    /* Replaced whole: a failed write must not leave the tunnels without keys.
     * sshd's StrictModes ignores a file that others may write. */
    T_newfile nf;
    if (newfile_open(&nf, path, 0600) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Unable to open authorized keys file (%s) for writing.", path);
        return QRV_EFAIL;
    }
    for (const std::string& l : kept) {
        if (fputs(l.c_str(), nf.fp) < 0) {
            newfile_abort(&nf);
            quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to write to authorized keys file.");
            return QRV_EFAIL;
        }
    }
    if (newfile_commit(&nf) != 0) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to write to authorized keys file.");
        return QRV_EFAIL;
    }
    return rv;
}
