/* reboots.cpp -- reboot commands the user asked for live only in the
 * devices' export bits until the devices report the reboot; a clean stop
 * (the daily restart among them) writes them into an owner-only file in the
 * system's home directory, which the next start-up reads back and removes.
 * A crash still loses them. One line per device: "<number> <sent>", sent
 * being 1 once the command went out in an answer. */
#include <unistd.h>

#include <cstdio>

#include "lifecycle.h"
#include "newfile.h"
#include "registry.h"

#define REBOOT_BIT (1u << (KEY_REBOOT - 1))

static int reboots_path(char (&path)[QUV_PATH_LEN + 32]) {
    int n = snprintf(path, sizeof path, "%s/pending_reboots", g_quvpath);
    return g_quvpath[0] && n > 0 && (size_t)n < sizeof path ? 0 : -1;
}

void save_pending_reboots() {
    char path[QUV_PATH_LEN + 32];
    if (reboots_path(path) != 0)
        return;
    T_newfile nf;
    if (newfile_open(&nf, path, 0600) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Shutdown: pending reboots cannot be kept, file not writable.");
        return;
    }
    int kept = 0;
    for (int i = 1; i < DEVID_SLOTS - 1; i++) {
        T_devid dev = (T_devid)i;
        if (!(device_flags(dev).load(std::memory_order_relaxed) & POS_USED))
            continue;
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        if ((device_flags(dev).load() & POS_USED) && (a_upflags[dev].ff_exporter & REBOOT_BIT)) {
            fprintf(nf.fp, "%d %d\n", i, d_devices[dev].reboot ? 1 : 0);
            kept++;
        }
        unlock_deviceupd(dev);
    }
    if (newfile_commit(&nf) != 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Shutdown: pending reboots cannot be kept, file not written.");
        return;
    }
    quvlib_debug_area(0, QDA_APPSYS, QDL_NOTE | QDL_NOTHROTTLE,
                      "Shutdown: %d pending reboots kept.", kept);
}

void restore_pending_reboots() {
    char path[QUV_PATH_LEN + 32];
    if (reboots_path(path) != 0)
        return;
    FILE* fp = fopen(path, "re");
    if (!fp)
        return;
    int num, sent, restored = 0;
    while (fscanf(fp, "%d %d", &num, &sent) == 2) {
        if (num < 1 || num > 65534)
            continue;
        T_devid dev = (T_devid)num;
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        if (device_flags(dev).load() & POS_USED) {
            a_upflags[dev].ff_exporter |= REBOOT_BIT;
            d_devices[dev].reboot = sent ? 1 : 0;
            deviceflag_add(dev, DATA_PRESENT);
            restored++;
        }
        unlock_deviceupd(dev);
    }
    fclose(fp);
    unlink(path);
    quvlib_debug_area(0, QDA_APPSYS, QDL_NOTE | QDL_NOTHROTTLE,
                      "Start-up: %d pending reboots restored.", restored);
}
