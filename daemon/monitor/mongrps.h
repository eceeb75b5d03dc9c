/* mongrps.h -- the monitoring groups: one singly linked list whose head is
 * the all-devices group. Records are only appended, fully set up before they
 * are linked, and never unlinked or freed, so readers walk the list without
 * a lock; a group's members are read or changed only under its lock. */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "presence.h"

#define GUSRSTAT_COUNT 9

struct T_mongrp {
    uint16_t id;                /* monitoring_groups.id */
    uint16_t db_elems;          /* member rows the last refresh read */
    T_device_presence* devices; /* the members, guarded by lock */
    uint16_t dead;              /* 1: vanished from the database; skipped by every reader */
    pthread_mutex_t lock;
    uint16_t ustats[GUSRSTAT_COUNT]; /* dashboard counters, guarded by lock */
    T_mongrp* next;
};

/* The head (lowest id, all devices); NULL until the start-up made the list. */
extern T_mongrp* mongrps;

/* Steps along the list as its lock-free readers must. */
inline T_mongrp* mongrp_first() {
    return std::atomic_ref<T_mongrp*>(mongrps).load(std::memory_order_acquire);
}
inline T_mongrp* mongrp_next(T_mongrp* g) {
    return std::atomic_ref<T_mongrp*>(g->next).load(std::memory_order_acquire);
}

/* Appends a new live group with no members at the end of the list (as its
 * head when the list is empty) and returns it. Only the start-up and the
 * cruncher's refresh append, never two at once. */
T_mongrp* mongrp_append(uint16_t id);
