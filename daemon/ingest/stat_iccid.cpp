/* stat_iccid.cpp -- the ICCID line: the SIM card registry learns the card
 * and the device it was last seen in. Cards are known by their digits, as
 * the database load knows them, so a restart never makes a second record. */
#include <cctype>
#include <cstring>

#include "datafile.h"
#include "ids.h"
#include "simcards.h"
#include "statvals.h"

#define ICCID_DIGITS_MIN 14
#define ICCID_DIGITS_MAX 20 /* the column's width; longer numbers are refused */

/* The card's record, appended when new. The caller holds the DT_SIM_CARDS lock. */
static int card_index(const char* digits, int* is_new) {
    auto found = simcard_map.find(digits);
    if (found != simcard_map.end()) {
        *is_new = 0;
        return found->second;
    }
    int idx = simpletable_elems(DT_SIM_CARDS);
    if (idx == simcards_allocated) {
        int grown = 2 * simcards_allocated + 256;
        simcards =
            (T_sim_card*)quvlib_realloc(simcards, (size_t)simcards_allocated * sizeof *simcards,
                                        (size_t)grown * sizeof *simcards, nullptr, 0);
        simcards_allocated = grown;
    }
    memset(&simcards[idx], 0, sizeof simcards[idx]);
    strcpy(simcards[idx].iccid, digits);
    simcard_map[simcards[idx].iccid] = idx;
    simpletable_elems_inc(DT_SIM_CARDS, 1, 1);
    *is_new = 1;
    return idx;
}

int phel_iccid(T_devid devid, const char* line, T_linked_data**, int*) {
    const char* v = stat_value_text(line);
    if (!v)
        return QRV_EPARSE;
    char ids[8];
    didstr_fast(ids, devid);
    char digits[ICCID_DIGITS_MAX + 2];
    int n = 0;
    while (n <= ICCID_DIGITS_MAX && isdigit((unsigned char)v[n])) {
        digits[n] = v[n];
        n++;
    }
    digits[n] = '\0';
    char end = v[n];
    if (n <= ICCID_DIGITS_MAX && end != 'F' && end != 'f' && end != '\0') {
        if (strncmp(v, "N/A", 3) == 0)
            return 0; /* no card in the slot */
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN, "Invalid character in ICCID (%d) [%d:%s]",
                          (unsigned char)end, (int)devid, ids);
        return QRV_EINVDATA;
    }
    if (n < ICCID_DIGITS_MIN || n > ICCID_DIGITS_MAX) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN,
                          "Invalid ICCID length (%d%s digits) [%d:%s]", n,
                          n > ICCID_DIGITS_MAX ? " or more" : "", (int)devid, ids);
        return QRV_EINVDATA;
    }

    simpletable_lock(DT_SIM_CARDS);
    int is_new;
    int idx = card_index(digits, &is_new);
    T_sim_card* c = &simcards[idx];
    if (is_new || c->last_seen != devid) {
        c->last_seen = devid;
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_NOTE, "Sim card %s %s. [%d:%s]", c->iccid,
                          is_new ? "- new SIM" : "- moved into new device.", (int)devid, ids);
    }
    c->timestamp = ingest_now();
    simcard_touch(idx, is_new);
    simpletable_unlock(DT_SIM_CARDS);
    return 0;
}
