/* simpletable_sync_sim.cpp -- rows of sim_cards for the cards listed as
 * changed: ICCID, the device that reported it last and when. A card of a
 * device not yet in the database stays listed. The database copies of a
 * card move only after its row was written, and a card changed meanwhile
 * stays listed for the next write. */
#include <cstring>

#include "simcards.h"
#include "registry.h"
#include "simpletable_sync.h"

enum { C_ID, C_ICCID, C_DEVICE, C_DATE };

#define ICCID_SIZE 21

static void simcards_written(T_st_write* w, int ok) {
    if (!ok)
        return;
    for (int h = 0; h < w->x; h++) {
        T_sim_card* c = &simcards[w->tbu[h]];
        c->last_seen_db = (T_devid)*st_cell<int>(w, C_DEVICE, h);
        c->timestamp_db = (time_t)*st_cell<long>(w, C_DATE, h);
        if (c->last_seen == c->last_seen_db && c->timestamp == c->timestamp_db) {
            c->queued = 0;
            simpletable_elems_dbsynced_inc("simpletable_sync", "simcards", DT_SIM_CARDS, 1, 1);
        }
    }
    /* Keep the order of the cards still waiting. */
    int kept = 0;
    for (int k = 0; k < simcards_changed_elems; k++)
        if (simcards[simcards_changed[k]].queued)
            simcards_changed[kept++] = simcards_changed[k];
    simcards_changed_elems = kept;
}

int simpletable_fill_simcards(T_st_write* w) {
    w->written = simcards_written;
    /* The array moves when it grows, so the ICCIDs are copied. */
    w->textbuf = quvlib_alloc((size_t)w->vector_elems * ICCID_SIZE, nullptr);
    for (int k = 0; k < w->vector_elems; k++) {
        int i = simcards_changed[k];
        const T_sim_card* c = &simcards[i];
        T_devid dev = c->last_seen;
        if (!valid_devid(dev) ||
            !(device_flags(dev).load(std::memory_order_relaxed) & REG_IN_DB)) {
            w->jump_counter++;
            continue;
        }
        char* iccid = w->textbuf + (size_t)w->x * ICCID_SIZE;
        memcpy(iccid, c->iccid, ICCID_SIZE);
        iccid[ICCID_SIZE - 1] = '\0';
        *st_cell<char*>(w, C_ICCID, w->x) = iccid;
        *st_cell<int>(w, C_DEVICE, w->x) = dev;
        *st_cell<long>(w, C_DATE, w->x) = (long)c->timestamp;
        w->tbu[w->x] = i;
        w->ids[w->x] = 0;
        w->x++;
    }
    return 0;
}
