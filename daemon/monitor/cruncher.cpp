/* cruncher.cpp -- the statistics thread: every 15 s it takes in the devices
 * whose statistics-relevant values changed. Liveness classes, sampling and
 * history are not built yet; a pass clears the devices' STAT_UPDATES. */
#include <cstdlib>

#include "alerteval.h"
#include "tavikw.h"

#define CRUNCH_IDLE 15 /* seconds at the start of each cycle */

static void crunch_pass() {
    for (int d = 1; d < DEVID_SLOTS; d++) {
        if (!(device_flags((T_devid)d).load(std::memory_order_relaxed) & STAT_UPDATES))
            continue;
        lock_deviceupd((T_devid)d, LCK_NOLOCKER, 0);
        if (device_flags((T_devid)d).load() & STAT_UPDATES)
            deviceflag_sub((T_devid)d, STAT_UPDATES);
        unlock_deviceupd((T_devid)d);
    }
}

void* stat_cruncher(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = 0;
    MYSQL* db = open_db("stat_cruncher", "Stat cruncher DB open failed, bailing out.", QDL_CRIT, 0);
    if (db == nullptr) {
        if (result)
            *result = QRV_EINIT;
        thread_die(ti, result, 1);
    }
    /* The idle comes first, so a stop during it still gets its pass. */
    while (thread_stt(ti) != STT_TERMINATE) {
        thread_idlewait(ti, CRUNCH_IDLE, 0);
        crunch_pass();
    }
    close_db("stat_cruncher", "end", &db);
    return result;
}
