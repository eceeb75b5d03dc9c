/* devlock.cpp -- the per-device update lock with its recorded role, and the
 * process-wide locks of the registry. */
#include <atomic>

#include "registry.h"

pthread_mutex_t deletion_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t newdevice_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t fromdb_sync_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t todb_sync_lock = PTHREAD_MUTEX_INITIALIZER;

void init_device_locks() {
    for (int i = 0; i < DEVID_SLOTS; i++) {
        pthread_mutex_init(&d_devices[i].status_lock, nullptr);
        d_devices[i].locker = LCK_NOLOCKER;
    }
}

/* locker is read without the lock by the shortcut; each role belongs to one
 * thread, so only that thread can ever find its own role recorded. */
static std::atomic_ref<T_locker> locker_of(T_devid idx) {
    return std::atomic_ref<T_locker>(d_devices[idx].locker);
}

int lock_deviceupd(T_devid idx, T_locker locker, int trylock) {
    if (idx >= DEVID_SLOTS)
        return QRV_EINVAL;
    if (locker != LCK_NOLOCKER && locker_of(idx).load(std::memory_order_relaxed) == locker)
        return 0;
    int rc = trylock ? pthread_mutex_trylock(&d_devices[idx].status_lock)
                     : pthread_mutex_lock(&d_devices[idx].status_lock);
    if (rc != 0)
        return QRV_ELOCKED;
    if (locker != LCK_NOLOCKER)
        locker_of(idx).store(locker, std::memory_order_relaxed);
    return 0;
}

int unlock_deviceupd(T_devid idx) {
    if (idx >= DEVID_SLOTS)
        return QRV_EINVAL;
    /* Cleared first: the next holder's role must never be wiped by us. */
    locker_of(idx).store(LCK_NOLOCKER, std::memory_order_relaxed);
    pthread_mutex_unlock(&d_devices[idx].status_lock);
    return 0;
}
