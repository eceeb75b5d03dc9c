/* tunnels.h -- the operations on tunnel slots: numbering, random texts, the
 * Apache site files and their links, the gateway of SSH slots, the web server
 * reload, clean-up, and each slot's key pair and authorized_keys line. Only
 * the tunnel manager thread drives them, holding tunnels_lock (and the
 * update lock of the slot's device where a slot's texts change), which it
 * lets go while their outside programs run (tunnel_run). */
#pragma once

#include "tunconf.h"
#include "tunslots.h"

/* 36 characters; each random character is one of them. */
extern const char otpchars[];

/* Serial number (site file names, gateway): n + 1 for a web slot, n + 1 - W
 * for an SSH one, by tuntype. */
int tunnel_serial(int slot);

/* "proxy" with proxy set, else "webgw" (web), "sshgw" (SSH) or "". */
const char* get_tunprox_prefix(T_tunnel_type type, int proxy);
/* The host name "%s%d_%s.%s" (prefix, URL number, otp, domain) into buf.
 * QRV_EINVAL for a slot outside 0..19 or no buffer, QRV_ERANGE when it does
 * not fit; 0. */
int get_tunnel_url_subdomain(int slot, int proxy, char* buf, int len);
/* WEBSSH_PORT + sshidx; QRV_EINIT for a negative index or WEBSSH_PORT. */
int getsshwiftyport(int sshidx);
/* PORT_OFFSET + 8321 + slot. */
int get_freeport(int slot);
/* A new text of length characters of alphabet, from the kernel's random
 * source; NULL for length < 1, device 0 or an empty alphabet. */
char* get_newotp(T_devid device, int length, const char* alphabet);
/* The site file (link 0) or its link (link 1) name for prefix and serial.
 * QRV_EINVAL without buffer or length, QRV_EFULL when it does not fit; 0. */
int get_apache_lnkcfgfname(int link, const char* prefix, int serial, char* buf, int len);
/* A new text: line with the len_match bytes at pos replaced by repl. */
char* replacestr(const char* line, size_t pos, size_t len_match, const char* repl);
/* quvlib_run for the operations' outside programs; within a manager's
 * command tunnels_lock is let go meanwhile (tunnel_let_go). Arguments must
 * not be slot texts that a row read may replace (the url). */
int tunnel_run(const char* const argv[], int limit);

/* Writes the slot's site file(s) from the templates, setting url (and
 * proxy_url). 0; QRV_EINVAL bad slot; QRV_EINVDATA bad port, otp, template
 * or file; QRV_EINIT USE_SSL not 0 or 1; QRV_ERANGE name too long. */
int webt_cfgupdate(int slot);
/* Links the site file(s); an SSH slot's gateway is started. 0; QRV_EINVAL,
 * QRV_EINVDATA, QRV_ERANGE, QRV_EFAIL (gateway). */
int webt_enable(int slot);
/* Removes the link(s); an SSH slot's gateway is stopped. Same codes. */
int webt_disable(int slot);
/* Has the web server reload; QRV_ETEXEC when the command fails. */
int apache_reload();
/* webt_enable and apache_reload; success stamps the slot's times. */
int webt_start(int slot);
/* Frees the slot's texts and zeroes it; a TUN_READY slot only with force
 * (QRV_EDISCARD otherwise). QRV_EINVAL for a slot outside 0..19. */
int tunn_cleanup(int slot, int force);

/* Writes both key file names: a pointer holding NULL gets a new buffer of
 * TUN_PATH_SIZE bytes that the caller owns (its size is ignored). QRV_EINVAL
 * for a bad slot, a missing pointer or a buffer without size; 0. */
int get_tun_fpath(int slot, char** ossh, char** dropb, int ossh_size, int dropb_size);
/* Read-only: checks the key file and loads the public key; otherwise makes a
 * new key pair (and its dropbear form) first. 0; QRV_EINVAL, QRV_EINIT (no
 * key file), QRV_EAUTH (old file not removable), QRV_EFAIL, QRV_EINVDATA. */
int gen_key(int slot, int readonly, int dropbear);
/* Removes the slot's key lines from authorized_keys and, with add, appends
 * its line restricted to the slot's forwarding. 0; QRV_EINVAL, QRV_EINVDATA,
 * QRV_ENOMATCH (removal from a missing file), QRV_EFAIL. */
int manage_auth_key(T_tunnelinfo* slot, int add);
