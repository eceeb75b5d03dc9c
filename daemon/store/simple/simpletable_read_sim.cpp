/* simpletable_read_sim.cpp -- the row handler of the simple-table read for
 * SIM cards: a card new to memory is appended; memory wins for a known one. */
#include <cstdlib>
#include <cstring>

#include "ids.h"
#include "simcards.h"
#include "registry.h"
#include "simpletable_sync.h"

/* Columns of the registry row. */
enum { SCC_ID, SCC_ICCID, SCC_LASTSEEN, SCC_DATE };

// The row id is not kept; a card is known by its ICCID and its index is the element count at the
// time it is appended.
T_st_rowfate simpletable_read_simcard(T_st_read* r, char** raw, const T_linked_data* v) {
    char buf[64];
    const char* iccid = raw[SCC_ICCID];
    if (iccid == nullptr) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Invalid SIM card in DB - empty ICCID, ignoring...");
        return STR_PASSED;
    }
    if (simcard_map.find(iccid) != simcard_map.end()) {
        quvlib_debug_area(0, QDA_DBQ, QDL_WARN,
                          "Declining to update in-mem existing SIM card (ICCID: '%s') from DB.",
                          log_text(buf, sizeof buf, iccid));
        return STR_PASSED;
    }
    T_sqltable table = r->row->tablename;
    int elems = simpletable_elems(table);
    // Capacity runs 0, 256, 768, 1792. Cards are added one at a time, so testing for equality is
    // enough. The array may move, so card is taken only afterwards.
    if (elems == simcards_allocated) {
        int grown = 2 * simcards_allocated + 256;
        simcards = (T_sim_card*)quvlib_realloc(simcards, (size_t)simcards_allocated * sizeof *simcards,
                                               (size_t)grown * sizeof *simcards, nullptr, 0);
        simcards_allocated = grown;
    }
    T_sim_card* card = &simcards[elems];
    memset(card, 0, sizeof *card);
    // At most 20 characters are copied; the cleared last byte ends the text.
    strncpy(card->iccid, iccid, sizeof card->iccid - 1);
    int dev = v[SCC_LASTSEEN].value.num;
    // valid_devid comes first because the id then selects the device's flags. If a test fails,
    // last_seen stays 0 and the card is still added.
    if (raw[SCC_LASTSEEN] != nullptr && valid_devid(dev) &&
        (device_flags((T_devid)dev).load(std::memory_order_relaxed) & REG_IN_DB)) {
        // Setting both copies alike marks the card as in step with the database, so it need not be
        // queued for the write-back.
        card->last_seen = card->last_seen_db = (T_devid)dev;
    } else {
        T_devid_str ids;
        T_devid shown = valid_devid(dev) ? (T_devid)dev : 0;
        didstr_fast(ids, shown);
        quvlib_debug_area(shown, QDA_DBQ, QDL_WARN,
                          "Invalid DeviceID set as last seen for simcard %s. [%d:%s]",
                          log_text(buf, sizeof buf, card->iccid), dev, ids);
    }
    if (raw[SCC_DATE] != nullptr)
        card->timestamp = card->timestamp_db = (time_t)strtoll(raw[SCC_DATE], nullptr, 10);
    simcard_map[card->iccid] = elems;
    // Raised last, once the card is filled in and mapped; the synced count follows in
    // simpletable_read.
    simpletable_elems(table, elems + 1, 1);
    return STR_TAKEN;
}
