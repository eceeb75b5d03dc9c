/* tunnums.cpp -- what a slot index turns into: serial and URL numbers,
 * ports, host names, site file names, and the slot's random texts. */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tunnels.h"

// Derives from a slot index the numbers and names other tunnel code needs: serials, ports, host
// names and site file paths, and also makes random texts and splices strings. Most results are
// computed from the slot's type and the settings of tunnel_conf, so they change when the division
// into web and SSH slots changes. The name builders write into the caller's buffer and report a
// cut result as an error, while get_newotp and replacestr return newly allocated texts.
const char otpchars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

int tunnel_serial(int slot) {
    // With 10 web slots, web slot 2 has serial 3 and SSH slot 10 has serial 1.
    if (tunnel_type(slot).load(std::memory_order_relaxed) == TUNNEL_SSH)
        return slot + 1 - tunnel_conf()->web_slots;
    return slot + 1;
}

/* The first SSH slot has URL number 0, not 1 as its serial number. */
static int tunnel_urlnum(int slot) {
    int w = tunnel_conf()->web_slots;
    // With 10 web slots, SSH slot 10 gives 0. An SSH slot below the web count falls through to
    // slot + 1 instead of going negative.
    if (tunnel_type(slot).load(std::memory_order_relaxed) == TUNNEL_SSH && slot >= w)
        return slot - w;
    return slot + 1;
}

const char* get_tunprox_prefix(T_tunnel_type type, int proxy) {
    if (proxy)
        return "proxy";
    switch (type) {
    case TUNNEL_WEB:
        return "webgw";
    case TUNNEL_SSH:
        return "sshgw";
    default:
        return "";
    }
}

int get_tunnel_url_subdomain(int slot, int proxy, char* buf, int len) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED || !buf || len < 1)
        return QRV_EINVAL;
    const T_tunnelinfo* t = &tunnels[slot];
    // Web slot 2 with otp "k7" and domain "localhost" gives "webgw3_k7.localhost"; a missing otp
    // leaves that part empty.
    int n = snprintf(buf, len, "%s%d_%s.%s", get_tunprox_prefix(t->tuntype, proxy),
                     tunnel_urlnum(slot), t->otp ? t->otp : "", tunnel_conf()->domain);
    return n < 0 || n >= len ? QRV_ERANGE : 0;
}

int getsshwiftyport(int sshidx) {
    int base = tunnel_conf()->webssh_port;
    if (sshidx < 0 || base < 0)
        return QRV_EINIT;
    return base + sshidx;
}

int get_freeport(int slot) {
    // One port per slot: with offset 0, slot 3 gets 8324.
    return tunnel_conf()->port_offset + 8321 + slot;
}

char* get_newotp(T_devid device, int length, const char* alphabet) {
    if (!alphabet || !*alphabet) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR | QDL_NOTHROTTLE,
                          "Invalid %s call, alphabet is empty,", "get_newotp");
        return nullptr;
    }
    if (length < 1 || device == 0)
        return nullptr;
    // One byte can pick among 256 characters at most, so a longer alphabet is used only up to
    // there.
    size_t n = strlen(alphabet) < 256 ? strlen(alphabet) : 256;
    /* Bytes at or above the largest multiple of n would favour the first
     * characters: they are drawn again. */
    unsigned limit = 256 - 256 % n;
    char* out = quvlib_alloc(length + 1, nullptr);
    unsigned char pool[64];
    size_t have = 0, used = 0;
    for (int i = 0; i < length;) {
        // Both counters start at 0, so the first turn fills the pool. getrandom may return fewer
        // bytes than asked; have records the real number.
        if (used == have) {
            ssize_t r = getrandom(pool, sizeof pool, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                quvlib_abort("The kernel's random source failed.", QRV_EFAIL);
            have = (size_t)r;
            used = 0;
        }
        unsigned b = pool[used++];
        // i advances only for an accepted byte, so discarded ones do not shorten the text.
        if (b < limit)
            out[i++] = alphabet[b % n];
    }
    return out;
}

int get_apache_lnkcfgfname(int link, const char* prefix, int serial, char* buf, int len) {
    if (!buf || len < 1)
        return QRV_EINVAL;
    const T_tunnel_conf* c = tunnel_conf();
    int n = snprintf(buf, len, "%s/%s_%s%d%s", link ? c->sites_enabled : c->sites_available, c->dbn,
                     prefix ? prefix : "", serial, ".conf");
    return n < 0 || n >= len ? QRV_EFULL : 0;
}

char* replacestr(const char* line, size_t pos, size_t len_match, const char* repl) {
    size_t ll = strlen(line), rl = strlen(repl);
    // The match must lie inside line (pos + len_match at most its length), or the sizes wrap.
    // Replacing 2 bytes at 1 in "a%sb" with "xyz" takes 4 + 3 - 2 + 1 = 6 bytes for "axyzb".
    char* out = quvlib_alloc(ll + rl - len_match + 1, nullptr);
    memcpy(out, line, pos);
    memcpy(out + pos, repl, rl);
    memcpy(out + pos + rl, line + pos + len_match, ll - pos - len_match);
    return out;
}
