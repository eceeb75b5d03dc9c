/* tunconf.h -- the settings of the tunnel operations, read once at first use
 * and kept: domain, names, directories, ports, the division of the slots and
 * the Apache site directories (APACHE_SITES_AVAILABLE, APACHE_SITES_ENABLED,
 * optional, default the system's). */
#pragma once

#include <atomic>

#include "taviklib.h"

#define TUN_PATH_SIZE 257     /* key, site and link file names */
#define TUN_TEMPLATE_SIZE 256 /* template paths */
/* Defaults of TUN_WEB_SLOTS and TUN_SSH_SLOTS (optional legacy variables). */
#define TUN_WEB_SLOTS_DEFAULT 10
#define TUN_SSH_SLOTS_DEFAULT 10
#define APACHE_SITES_AVAILABLE "/etc/apache2/sites-available"
#define APACHE_SITES_ENABLED "/etc/apache2/sites-enabled"

struct T_tunnel_conf {
    std::atomic<int> loaded;           /* 0: read again at the next use */
    char domain[QUVEXOPT_STR_LEN + 1]; /* DOMAIN, "localhost" when empty */
    char dbn[QUVEXOPT_STR_LEN + 1];    /* TAVIKW_DBN: site file prefix, key comments */
    char bindir[QUV_PATH_LEN];         /* BINDIR: templates, control script, keys */
    char home[QUV_PATH_LEN];           /* TAVIKW_HOME: the daemon user's home */
    char sysctl[QUV_PATH_LEN];         /* SYSCTLPATH: the service manager's command */
    int use_ssl;                       /* USE_SSL 0 or 1; -1 missing or other */
    int webssh_port;                   /* WEBSSH_PORT; -1 when absent */
    int port_offset;                   /* PORT_OFFSET, base of the device ports */
    int web_slots, ssh_slots;          /* W and S, W + S <= 20 */
    char sites_available[QUV_PATH_LEN];
    char sites_enabled[QUV_PATH_LEN];
    /* By T_tunnel_type and proxy: web, SSH gateway, SSH proxy; "" while
     * use_ssl is invalid. */
    char cfgtemplate_web[TUN_TEMPLATE_SIZE];
    char cfgtemplate_ssh[TUN_TEMPLATE_SIZE];
    char cfgtemplate_ssh_proxy[TUN_TEMPLATE_SIZE];
    char authkeys[QUV_PATH_LEN]; /* TAVIKW_HOME/.ssh/authorized_keys */
};

extern T_tunnel_conf tunconf;

/* The settings, read on the first call (and again after loaded is cleared). */
const T_tunnel_conf* tunnel_conf();
