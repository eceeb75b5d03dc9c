/* mongrps.h -- the monitoring groups: one singly linked list whose head is
 * the all-devices group. Records are only appended, fully set up before they
 * are linked, and never unlinked or freed, so readers walk the list without
 * a lock, skipping dead records; a group's members are read or changed only
 * under its lock, which comes before any alert's lock. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "presence.h"

#define GUSRSTAT_COUNT 9

/* Colour of a member while a refresh merges the database's list in. */
enum T_node_type : uint16_t {
    NODE_BLACK = 0, /* no longer listed */
    NODE_WHITE = 1, /* newly listed */
    NODE_GRAY = 2,  /* listed before and still */
};

/* Kind of a statistics cruncher cycle. */
enum T_crunch_type : int {
    CRUNCH_TS = 0,       /* liveness classes only */
    CRUNCH_PARTSTAT = 1, /* and the group refresh */
    CRUNCH_BIGSTAT = 2,  /* and a full re-read of every group's members */
};

struct T_mongrp {
    uint16_t id;                /* monitoring_groups.id */
    uint16_t db_elems;          /* member rows the last refresh read; under lock */
    T_device_presence* devices; /* the members, guarded by lock */
    std::atomic<uint16_t> dead; /* 1: vanished from the database; skipped by every reader */
    pthread_mutex_t lock;
    uint16_t ustats[GUSRSTAT_COUNT]; /* dashboard counters, guarded by lock */
    T_mongrp* next;                  /* read through mongrp_next */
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

/* The first group of the list that is not dead and has that id, or NULL. */
T_mongrp* mongrp_live(uint16_t gid);
/* The group's member numbers, ascending, copied under its lock: readers of a
 * large group hold the lock only for the copy. */
void mongrp_copy_members(T_mongrp* g, std::vector<T_devid>* out);

/* Appends a new live group with no members at the end of the list (as its
 * head when the list is empty) and returns it. Only the start-up and the
 * cruncher's refresh append, never two at once. */
T_mongrp* mongrp_append(uint16_t id);

/* The cruncher's refresh for a CRUNCH_PARTSTAT or CRUNCH_BIGSTAT cycle:
 * the group list merged with monitoring_groups (vanished groups marked dead,
 * new ones appended), then the members of every live group but the head
 * re-read when their number changed, or always on CRUNCH_BIGSTAT. A member
 * that left is taken out of the triggered and past sets of the group's
 * alerts. Database failures leave what they concern as it was. The number
 * of groups whose members were re-read; QRV_EDBQ when the list could not be
 * read, QRV_EEMPTY when it was empty (then nothing is refreshed). */
int mongrp_refresh(MYSQL* db_conn, T_crunch_type kind);
