/* tunclean.cpp -- returning a slot to zero. Files, links and the key line
 * are the manager's to remove before. */
#include "tunnels.h"

// Frees the texts a tunnel slot owns and sets its fields back to zero, so that the slot can be
// given out again. A slot in TUN_READY is refused unless force is set, while a zero device or
// another unexpected state is only logged and the cleanup goes on. The callers in tuncmd.cpp hold
// tunnels_lock around it.
#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define WARNLVL (QDL_WARN | QDL_NOTHROTTLE)

int tunn_cleanup(int slot, int force) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "%s: invalid tunnel id (%d) for cleanup.",
                          "tunn_cleanup", slot);
        return QRV_EINVAL;
    }
    T_tunnelinfo* t = &tunnels[slot];
    if (tunnel_device(slot).load(std::memory_order_relaxed) == 0)
        quvlib_debug_area(0, QDA_TUNN, WARNLVL,
                          "%s: tunnel device_id already zero when cleaning up.", "tunn_cleanup");
    const T_tunnel_status status = tunnel_status(slot).load(std::memory_order_relaxed);
    if (status == TUN_READY) {
        if (!force) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL, "%s: NOT cleaning up tunnel in running state.",
                              "tunn_cleanup");
            // Leaves before anything is freed or zeroed, so the slot of the running tunnel stays
            // whole.
            return QRV_EDISCARD;
        }
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "%s: force-cleaning tunnel %d in running state...",
                          "tunn_cleanup", slot);
    } else if (status != TUN_WAITSTOP && status != TUN_ERR) {
        // An early shutdown comes through here in TUN_PREP: it is logged and then cleaned like the
        // rest.
        quvlib_debug_area(0, QDA_TUNN, WARNLVL, "%s: cleanup up tunnel in %d state.",
                          "tunn_cleanup", status);
    }
    for (char** text : {&t->otp, &t->otp_ag, &t->otp_pwd, &t->private_key, &t->public_key, &t->url,
                        &t->proxy_url})
        quvlib_free(*text, nullptr);
    /* Field by field: readers look at these four without a lock. */
    tunnel_device(slot).store(0, std::memory_order_relaxed);
    tunnel_type(slot).store(TUNNEL_NONE, std::memory_order_relaxed);
    tunnel_status(slot).store(TUN_NOTUSED, std::memory_order_relaxed);
    tunnel_port(slot).store(0, std::memory_order_relaxed);
    // Cleared after the frees above, so that a second cleanup of the slot cannot free the same
    // memory again.
    t->otp = t->otp_ag = t->otp_pwd = t->private_key = t->public_key = t->url = t->proxy_url =
        nullptr;
    t->user_port = t->flags = 0;
    t->setup_time = t->last_transfer = t->last_keepalive = t->expiration_time = t->destroy_time = 0;
    t->data_version = 0;
    return 0;
}
