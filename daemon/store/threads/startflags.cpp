/* startflags.cpp -- raising and waiting for the start flags. The lock is held
 * for one test or update only, never across the waiter's sleep. */
#include "startflags.h"

#include <unistd.h>

#include "taviklib.h"

int init_flags = 0;
pthread_mutex_t initflags_lock = PTHREAD_MUTEX_INITIALIZER;

void initcounter_add(int flag) {
    if (flag < 0 || flag > INIT_ALLGREEN) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE, "Invalid init flag %d refused.",
                          flag);
        return;
    }
    pthread_mutex_lock(&initflags_lock);
    init_flags |= 1 << flag;
    pthread_mutex_unlock(&initflags_lock);
    quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE, "Init flag %d received.", flag);
}

/* Flags 0..sequence all set; a gap below sequence counts as not reached. */
static bool sequence_reached(int sequence) {
    pthread_mutex_lock(&initflags_lock);
    int bit = 0;
    while (bit <= sequence && (init_flags & (1 << bit)))
        bit++;
    pthread_mutex_unlock(&initflags_lock);
    return bit > sequence;
}

int initcounter_check(const char* name, int sequence, int blocking) {
    if (name == nullptr)
        name = "";
    if (sequence < 0 || sequence > INIT_ALLGREEN) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Process %s asked for invalid start sequence %d.", name, sequence);
        return QRV_EINVAL;
    }
    if (!blocking)
        return sequence_reached(sequence) ? QRV_OK : QRV_ENOTREADY;

    quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE,
                      "Process %s blocked on start sequence %d.", name, sequence);
    quvlib_debug_flush();
    while (!sequence_reached(sequence))
        sleep(1);
    quvlib_debug_area(0, QDA_APPSYS, QDL_INFO | QDL_NOTHROTTLE,
                      "Process %s achieved start sequence %d.", name, sequence);
    quvlib_debug_flush();
    return QRV_OK;
}
