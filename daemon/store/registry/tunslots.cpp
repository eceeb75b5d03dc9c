/* tunslots.cpp -- the tunnel slot table and the search for a device's slot. */
#include "tunslots.h"

#include "qrv.h"

T_tunnelinfo tunnels[TUNNEL_SLOTS];

int find_device_tunnel(T_devid device, T_tunnel_type type) {
    if (device == 0) /* free slots hold 0 */
        return QRV_ENOMATCH;
    for (int slot = 0; slot < TUNNEL_SLOTS_USED; slot++) {
        if (tunnel_device(slot).load(std::memory_order_relaxed) != device)
            continue;
        if (type == TUNNEL_NONE || tunnel_type(slot).load(std::memory_order_relaxed) == type)
            return slot;
    }
    return QRV_ENOMATCH;
}
