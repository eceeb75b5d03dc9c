/* tuncreate.cpp -- (re)creating a slot for a device: its port, its three
 * random texts and a new key pair. A restart keeps port and texts, so the
 * site's host name survives; a hard reset replaces them. */
#include "tavikw.h"
#include "tunmgr.h"
#include "tunnels.h"

#define OTP_LEN 16
#define OTP_PWD_LEN 12

static void replace_text(char** field, char* text) {
    quvlib_free(*field, nullptr);
    *field = text;
}

int webt_create(int slot, T_devid device, int hard) {
    if (slot < 0 || slot >= TUNNEL_SLOTS_USED)
        return QRV_EINVAL;
    T_tunnelinfo* t = &tunnels[slot];
    tunnel_status(slot).store(TUN_ERR, std::memory_order_relaxed);
    if (hard || tunnel_port(slot).load(std::memory_order_relaxed) == 0)
        tunnel_port(slot).store(get_freeport(slot), std::memory_order_relaxed);
    if (hard || t->otp == nullptr || *t->otp == '\0') {
        replace_text(&t->otp, get_newotp(device, OTP_LEN, otpchars));
        replace_text(&t->otp_ag, get_newotp(device, OTP_LEN, otpchars));
        replace_text(&t->otp_pwd, get_newotp(device, OTP_PWD_LEN, otpchars));
    }
    t->expiration_time = 0;
    t->flags = 0;
    tunnel_device(slot).store(device, std::memory_order_release);
    const T_devtype type = a_devices[device].devtype;
    if (gen_key(slot, 0, type == DEVT_OWRT || type == DEVT_TELTO) != 0) {
        quvlib_debug_area(device, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to generate keypair for tunnel %d.", slot);
        return QRV_EAUTH;
    }
    tunnel_status(slot).store(TUN_PREP, std::memory_order_relaxed);
    return 0;
}
