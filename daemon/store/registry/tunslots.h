/* tunslots.h -- the fixed table of tunnel slots. The table lives with the
 * store, which reads a slot's one-time-password text (the value of
 * KEY_TUNNEL) through the key view; the tunnel operations that fill it
 * (daemon/remote) build on the store. */
#pragma once

#include <atomic>
#include <ctime>

#include "tw_common.h"

#define TUNNEL_SLOTS 21      /* records in tunnels */
#define TUNNEL_SLOTS_USED 20 /* slots 0..19; record 20 stays zero */

enum T_tunnel_type : int {
    TUNNEL_NONE = 0, /* free slot; as a search criterion: any type */
    TUNNEL_WEB = 1,
    TUNNEL_SSH = 2,
};

/* State of a slot; the tunnel manager moves it. */
enum T_tunnel_status : int {
    TUN_NOTUSED = 0,  /* free */
    TUN_PREP = 1,     /* prepared on the server, waiting for the device */
    TUN_READY = 2,    /* device connected */
    TUN_NOTAVAIL = 3, /* device disconnected or failed */
    TUN_WAITSTOP = 4, /* stop sent, waiting for the device or the destroy time */
    TUN_ERR = 5,      /* server-side preparation failed, or an invalid report */
};

/* One slot. Written only under tunnels_lock by the tunnel manager and the
 * database restore, which also hold the update lock of the slot's device
 * while they free or replace its texts; status, tuntype, device_id and
 * device_port are read without a lock, so every access to them is atomic
 * (tunnel_status(), tunnel_type(), tunnel_device(), tunnel_port()). A reader
 * of the texts holds the device's update lock. */
struct T_tunnelinfo {
    T_tunnel_status status;
    T_tunnel_type tuntype;
    char* otp;         /* owned: host name part and KEY_TUNNEL value; NULL or a text */
    char* otp_ag;      /* owned: the agent's token for fetching the private key */
    char* otp_pwd;     /* owned: password of an SSH slot's web gateway */
    char* private_key; /* owned; set by no operation */
    char* public_key;  /* owned: first line of the public key file, with its line end */
    char* url;         /* owned: host name of the site (the gateway site of an SSH slot) */
    char* proxy_url;   /* owned: host name of an SSH slot's proxy site */
    T_devid device_id; /* the device served; 0 when free */
    int user_port;     /* set by no operation */
    int device_port;   /* server-side forwarding port */
    time_t setup_time; /* when the site was last enabled */
    time_t last_transfer;
    time_t last_keepalive;
    time_t expiration_time;
    time_t destroy_time; /* when a stopped slot is destroyed; 0 none */
    int flags;
    unsigned int data_version; /* set by no operation */
};

/* Zero at start. */
extern T_tunnelinfo tunnels[TUNNEL_SLOTS];

inline std::atomic_ref<T_tunnel_type> tunnel_type(int slot) {
    return std::atomic_ref<T_tunnel_type>(tunnels[slot].tuntype);
}
inline std::atomic_ref<T_devid> tunnel_device(int slot) {
    return std::atomic_ref<T_devid>(tunnels[slot].device_id);
}

inline std::atomic_ref<T_tunnel_status> tunnel_status(int slot) {
    return std::atomic_ref<T_tunnel_status>(tunnels[slot].status);
}
inline std::atomic_ref<int> tunnel_port(int slot) {
    return std::atomic_ref<int>(tunnels[slot].device_port);
}

/* The first slot 0..19 serving device (1..65534) whose type is type, or of
 * any type for TUNNEL_NONE; QRV_ENOMATCH when none. Takes no lock. */
int find_device_tunnel(T_devid device, T_tunnel_type type);
