/* netdev.h -- one network interface of a device, as held in the device's
 * netdevs array (netdev_count entries) under its update lock. */
#pragma once

#include <cstdint>

/* Counters of an interface, indexes of T_netdev.ndstat. */
enum T_ndstat : int {
    NDS_COLS = 0,     /* collisions */
    NDS_RX_BYTES = 1, /* bytes received */
    NDS_RX = 2,       /* packets received */
    NDS_RX_ERRS = 3,
    NDS_TX_BYTES = 4,
    NDS_TX = 5,
    NDS_TX_ERRS = 6,
    NDS_MAX = 7,
};

struct T_netdev {
    char* label; /* owned texts, each possibly NULL */
    char* mac;
    char* ipv4;
    char* ipv6;
    int mask;     /* IPv4 mask length */
    int pref;     /* IPv6 prefix length */
    int db_id;    /* device_netdevs.id; 0 while the interface has no row */
    int active;   /* reported active now */
    int dbactive; /* active as the database holds it */
    int dataver;  /* the device's netdev_dataver when this interface last changed */
    int cellular;
    uint64_t ndstat[NDS_MAX];
};
