/* tunslots.h -- the fixed table of tunnel slots, as far as the device store
 * reads it: which device a slot serves, its kind, and its one-time-password
 * text (the value of KEY_TUNNEL). The table lives with the store, which reads
 * it through the key view; the tunnel manager that fills it builds on the
 * store. */
#pragma once

#include <atomic>

#include "tw_common.h"

#define TUNNEL_SLOTS 21      /* records in tunnels */
#define TUNNEL_SLOTS_USED 20 /* slots 0..19; record 20 stays zero */

enum T_tunnel_type : int {
    TUNNEL_NONE = 0, /* free slot; as a search criterion: any type */
    TUNNEL_WEB = 1,
    TUNNEL_SSH = 2,
};

/* One slot. Written only under tunnels_lock by the tunnel manager and the
 * database restore, which also hold the update lock of the slot's device
 * while they free or replace its texts; tuntype and device_id are read
 * without a lock, so every access to them is atomic (tunnel_type(),
 * tunnel_device()). */
struct T_tunnelinfo {
    T_tunnel_type tuntype;
    char* otp;         /* owned: host name part and KEY_TUNNEL value; NULL or a text */
    T_devid device_id; /* the device served; 0 when free */
};

/* Zero at start. */
extern T_tunnelinfo tunnels[TUNNEL_SLOTS];

inline std::atomic_ref<T_tunnel_type> tunnel_type(int slot) {
    return std::atomic_ref<T_tunnel_type>(tunnels[slot].tuntype);
}
inline std::atomic_ref<T_devid> tunnel_device(int slot) {
    return std::atomic_ref<T_devid>(tunnels[slot].device_id);
}

/* The first slot 0..19 serving device (1..65534) whose type is type, or of
 * any type for TUNNEL_NONE; QRV_ENOMATCH when none. Takes no lock. */
int find_device_tunnel(T_devid device, T_tunnel_type type);
