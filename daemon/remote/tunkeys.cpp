/* tunkeys.cpp -- each slot's SSH key pair: its file names, making it with
 * ssh-keygen (converted with dropbearconvert for dropbear clients), and
 * loading its public key line into the slot. */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tunnels.h"

// Turns a slot index into key file names, makes or checks the files there, and stores the public
// key line in the slot. gen_key drives it all: in read-only mode it only checks that the key file
// exists, otherwise it removes old files, runs ssh-keygen and, for dropbear clients, converts the
// result. Both ways end in load_public_key, which reads the OpenSSH ".pub" file whichever form the
// client uses. The slot's type and device must be set beforehand, as names and log lines depend on
// them.
#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define SSH_KEYGEN_PATH "/usr/bin/ssh-keygen"
#define DROPBEARCONVERT_PATH "/usr/bin/dropbearconvert"
#define KEYGEN_LIMIT 120 /* seconds */

// Every type other than TUNNEL_WEB gets the SSH word, so changing a slot's type also changes which
// files it looks for.
static const char* key_word(int slot) {
    return tunnel_type(slot).load(std::memory_order_relaxed) == TUNNEL_WEB ? "webtunn" : "sshtunn";
}

int get_tun_fpath(int slot, char** ossh, char** dropb, int ossh_size, int dropb_size) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED || !ossh || !dropb || (*ossh && ossh_size < 1) ||
        (*dropb && dropb_size < 1))
        return QRV_EINVAL;
    if (!*ossh) {
        *ossh = quvlib_alloc(TUN_PATH_SIZE, nullptr);
        ossh_size = TUN_PATH_SIZE;
    }
    if (!*dropb) {
        *dropb = quvlib_alloc(TUN_PATH_SIZE, nullptr);
        dropb_size = TUN_PATH_SIZE;
    }
    const char* bindir = tunnel_conf()->bindir;
    // The number is the slot index plus 1 for both types, not the serial: with 10 web slots, SSH
    // slot 10 uses "sshtunn_11" although its serial is 1.
    snprintf(*ossh, ossh_size, "%s/%s%s_%d", bindir, "tunnkeys/", key_word(slot), slot + 1);
    snprintf(*dropb, dropb_size, "%s/%s%s_%d.dropb", bindir, "tunnkeys/", key_word(slot), slot + 1);
    return 0;
}

static int exists(const char* path) {
    struct stat st;
    // lstat does not follow links, so a dangling link also counts as existing and is removed
    // before a new key is made.
    return lstat(path, &st) == 0;
}

/* Reads the first line of the public key file into the slot. */
static int load_public_key(int slot, const char* ossh) {
    // The extra 8 bytes leave room for ".pub" after the longest name a TUN_PATH_SIZE buffer holds.
    char pub[TUN_PATH_SIZE + 8];
    snprintf(pub, sizeof pub, "%s.pub", ossh);
    FILE* f = fopen(pub, "r");
    if (!f) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to open public key %s.", pub);
        return QRV_EFAIL;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, f);
    fclose(f);
    if (n <= 0) {
        // getline may have allocated the buffer even when it read nothing, so it is freed on this
        // path too.
        free(line);
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to read from generated public key %s.", pub);
        return QRV_EINVDATA;
    }
    T_tunnelinfo* t = &tunnels[slot];
    // The old key is released only once a new line has been read; a failed load leaves the slot's
    // text as it was. The stored line keeps its newline if the file has one.
    quvlib_free(t->public_key, nullptr);
    t->public_key = quvlib_strdup(line, nullptr);
    free(line);
    return 0;
}

int gen_key(int slot, int readonly, int dropbear) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED)
        return QRV_EINVAL;
    char ossh[TUN_PATH_SIZE], dropb[TUN_PATH_SIZE];
    char *po = ossh, *pd = dropb;
    int r = get_tun_fpath(slot, &po, &pd, sizeof ossh, sizeof dropb);
    if (r != 0)
        return r;
    T_devid dev = tunnel_device(slot).load(std::memory_order_relaxed);
    char ids[8];
    didstr_fast(ids, dev);
    if (readonly) {
        // Checks the private key in the form the client needs, so a slot with only the OpenSSH
        // file fails here for a dropbear device.
        if (!exists(dropbear ? dropb : ossh)) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Keyfile %s for tunnel does not exist!", ossh);
            return QRV_EINIT;
        }
        return load_public_key(slot, ossh);
    }
    /* ssh-keygen asks before overwriting, and stdin is /dev/null. */
    if (exists(ossh)) {
        for (const char* old : {(const char*)ossh, (const char*)dropb}) {
            // Compares addresses, not texts: it picks out the second entry, whose file exists only
            // if a conversion was made before.
            if (old == dropb && !exists(dropb))
                break;
            if (unlink(old) != 0) {
                quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                                  "Unable to remove file %s, keypair not generated.", old);
                return QRV_EAUTH;
            }
        }
    }
    char comment[QUVEXOPT_STR_LEN + 32];
    snprintf(comment, sizeof comment, "%s_%s%d", tunnel_conf()->dbn, key_word(slot), slot + 1);
    /* "" is one empty argument: the pass phrase is empty. */
    const char* kg[] = {SSH_KEYGEN_PATH, "-f", ossh, "-P", "", "-C", comment, nullptr};
    quvlib_debug_area(dev, QDA_TUNN, QDL_INFO | QDL_NOTHROTTLE,
                      "Generating ssh keypair, command is %s -f %s -P \"\" -C \"%s\". [%d:%s]",
                      SSH_KEYGEN_PATH, ossh, comment, dev, ids);
    // tunnel_run may let tunnels_lock go meanwhile. File names and comment are local buffers, so a
    // row read changing the slot cannot alter the arguments.
    if (tunnel_run(kg, KEYGEN_LIMIT) != 0) {
        quvlib_debug_area(dev, QDA_TUNN, ERRLVL,
                          "Unable to generate ssh keypair for tunnel %d. [%d:%s]", slot, dev, ids);
        return QRV_EFAIL;
    }
    if (dropbear) {
        const char* dc[] = {DROPBEARCONVERT_PATH, "openssh", "dropbear", ossh, dropb, nullptr};
        /* The private key in dropbear form is as secret as the other one. */
        if (tunnel_run(dc, KEYGEN_LIMIT) != 0 || chmod(dropb, 0600) != 0) {
            quvlib_debug_area(dev, QDA_TUNN, ERRLVL,
                              "Unable to convert ssh key to dropbear format for tunnel %d. [%d:%s]",
                              slot, dev, ids);
            return QRV_EFAIL;
        }
    }
    // Reached only after the tools succeeded; a failure above leaves the slot's previous
    // public_key in place.
    return load_public_key(slot, ossh);
}
