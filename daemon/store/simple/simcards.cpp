/* simcards.cpp -- the SIM card registry and the list of cards whose database
 * row is out of date, so that the write-back never scans all cards. */
#include "simcards.h"

T_sim_card* simcards = nullptr;
int simcards_allocated = 0;
T_map_strint& simcard_map = *new T_map_strint;

int* simcards_changed = nullptr;
int simcards_changed_elems = 0;
static int simcards_changed_allocated = 0;

void simcard_touch(int index, int is_new) {
    if (index < 0 || index >= simpletable_elems(DT_SIM_CARDS))
        return;
    T_sim_card* c = &simcards[index];
    if (c->queued)
        return;
    /* A new card was never counted as in step; a known one was. */
    if (!is_new)
        simpletable_elems_dbsynced_dec("simcard_touch", "queue", DT_SIM_CARDS, 1, 1);
    if (simcards_changed_elems == simcards_changed_allocated) {
        int grown = 2 * simcards_changed_allocated + 256;
        simcards_changed = (int*)quvlib_realloc(
            simcards_changed, (size_t)simcards_changed_allocated * sizeof(int),
            (size_t)grown * sizeof(int), nullptr, 0);
        simcards_changed_allocated = grown;
    }
    simcards_changed[simcards_changed_elems++] = index;
    c->queued = 1;
}
