/* todb_netdevs.h -- the interface rows as the interface steps write them
 * (todb_netdevs.cpp), shared with the kept write-back file's start-up
 * replay: one row form and one description of their columns. */
#pragma once

#include <mysql.h>

#include <cstdint>

#include "netdev.h"
#include "taviklib.h"

/* One interface as copied. */
struct T_nd_row {
    int id;
    int id_device;
    char* label; /* owned copies in the steps */
    char* mac;
    char* ipv4;
    char* ipv6;
    int mask, pref, cellular, active;
    uint64_t ndstat[NDS_MAX];
    int iface;
    int dataver;
    int prev_dbactive; /* new interfaces: dbactive before the id was given */
    int failed;
};

#define NETDEV_MAX_COLS 17
/* The interface columns over rows at first: id (and id_device, is_cellular
 * and active with with_new), the texts, masks and counters; how many. */
int netdev_cols(T_nd_row* first, int with_new, T_stuff_db_columndata* c);
/* The columns of a new interface's first daily-traffic row: netdev,
 * tx_bytes_totals, rx_bytes_totals. */
void netdev_traffic_cols(T_nd_row* first, T_stuff_db_columndata c[3]);
/* The largest interface id in the table; -1 after a logged failure. */
long netdev_max_id(MYSQL* db);
