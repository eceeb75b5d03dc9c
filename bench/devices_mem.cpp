/* devices_mem.cpp -- memory of the device tables: bytes per slot of the three
 * per-device arrays, and the resident size with every slot occupied the way a
 * registration occupies it (tokens and machine id included). */
#include <cstdio>
#include <cstring>
#include <ctime>

#include "aprof.h"
#include "registry.h"
#include "rss.h"

int main() {
    size_t per_slot = sizeof(T_device) + sizeof(T_device_data) + sizeof(T_update_flags);
    printf("bytes per device slot: %zu (T_device %zu, T_device_data %zu, T_update_flags %zu)\n",
           per_slot, sizeof(T_device), sizeof(T_device_data), sizeof(T_update_flags));
    printf("three arrays, %d slots: %.1f MiB\n", DEVID_SLOTS,
           (double)per_slot * DEVID_SLOTS / (1024.0 * 1024.0));
    printf("resident before: %ld KiB\n", resident_kib());

    agent_profiles[0].numeric_elems[APR_INT_REG] = 260;
    init_device_locks();
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pthread_mutex_lock(&newdevice_lock);
    for (int d = 1; d <= DEVID_MAX; d++) {
        char machine_id[64];
        snprintf(machine_id, sizeof(machine_id), "3f1c9a7e5b2d4c6f8a0e1b3d5c7f9a%05d", d);
        if (mark_newdevice((T_devid)d, DEVT_TELTO, US_DEVICE, time(nullptr), machine_id) != 0) {
            fprintf(stderr, "mark_newdevice(%d) failed\n", d);
            return 1;
        }
    }
    pthread_mutex_unlock(&newdevice_lock);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    printf("occupied %d slots in %.1f ms (%.2f us each)\n", DEVID_MAX, ms, ms * 1e3 / DEVID_MAX);
    printf("resident with all slots in use: %ld KiB\n", resident_kib());
    printf("machine-id index entries: %zu\n", machid_devid_map.size());
    return 0;
}
