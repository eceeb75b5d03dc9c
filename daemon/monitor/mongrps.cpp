/* mongrps.cpp -- the monitoring-group list and its growth. */
#include "mongrps.h"

#include <atomic>

#include "mem.h"

T_mongrp* mongrps = nullptr;

T_mongrp* mongrp_append(uint16_t id) {
    T_mongrp* g = (T_mongrp*)quvlib_alloc(sizeof *g, nullptr);
    g->id = id;
    g->devices = new T_device_presence;
    pthread_mutex_init(&g->lock, nullptr);
    /* Published only once complete: readers follow next without a lock. */
    if (mongrps == nullptr) {
        std::atomic_ref<T_mongrp*>(mongrps).store(g, std::memory_order_release);
        return g;
    }
    T_mongrp* last = mongrps;
    while (last->next != nullptr)
        last = last->next;
    std::atomic_ref<T_mongrp*>(last->next).store(g, std::memory_order_release);
    return g;
}
