/* inflight.cpp -- in-flight marks of the devices-table write-back, and the
 * pass counter of the commit reload they are judged against. 12 bytes per
 * device slot (786 kB for the whole table). */
#include "inflight.h"

#include <atomic>

struct T_inflight {
    uint32_t taken;   /* statement not yet returned */
    uint32_t settled; /* returned while reload pass `pass` was under way */
    uint32_t pass;
};

static T_inflight marks[DEVID_SLOTS];
/* Raised before each reload reads: a settle that reads the new number came
 * after the reload's read may have begun. */
static std::atomic<uint32_t> reload_pass{1};

void inflight_take(T_devid dev, uint32_t bits) {
    marks[dev].taken |= bits;
}

void inflight_settle(T_devid dev, uint32_t bits) {
    T_inflight* m = &marks[dev];
    m->taken &= ~bits;
    uint32_t p = reload_pass.load();
    if (m->pass != p) {
        m->settled = 0;
        m->pass = p;
    }
    m->settled |= bits;
}

void inflight_pass_begin() {
    reload_pass.fetch_add(1);
}

uint32_t inflight_guard(T_devid dev) {
    const T_inflight* m = &marks[dev];
    return m->taken | (m->pass == reload_pass.load() ? m->settled : 0);
}
