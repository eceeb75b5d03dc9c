/* simcards.h -- the SIM cards devices report, known by their ICCID, with the
 * device each was last seen in; mirrored to the database as a simple table. */
#pragma once

#include <cstdint>
#include <ctime>

#include "simpletables.h"

struct T_sim_card {
    char iccid[21];       /* the ICCID digits, at most 20 */
    T_devid last_seen;    /* device that reported it last; 0 none */
    T_devid last_seen_db; /* last_seen as last written to the database */
    time_t timestamp;     /* when last reported */
    time_t timestamp_db;  /* timestamp as last written to the database */
    uint8_t queued;       /* in simcards_changed */
};

/* Cards in use: elems of DT_SIM_CARDS. Array, length and index are guarded
 * by the DT_SIM_CARDS row lock; the array grows to 2 x length + 256 when full. */
extern T_sim_card* simcards;
extern int simcards_allocated;
extern T_map_strint& simcard_map;

/* Cards waiting for the write-back, in the order they changed; each at most
 * once. Guarded by the DT_SIM_CARDS row lock. */
extern int* simcards_changed;
extern int simcards_changed_elems;

/* Records that card index is new (is_new: just appended, elems raised) or
 * that its last_seen or timestamp changed. It keeps the table's synced count
 * equal to the cards in step with the database itself (one less for a known
 * card that was in step), so callers do not lower it. The caller holds the
 * DT_SIM_CARDS row lock. */
void simcard_touch(int index, int is_new);
