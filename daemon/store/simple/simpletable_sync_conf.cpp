/* simpletable_sync_conf.cpp -- rows of config_key_groups and config_keys,
 * each with its own database id. A key waits while its group is not stored,
 * and so do the keys after it, since the synced count is one boundary. */
#include "confprof.h"
#include "simpletable_sync.h"

int simpletable_fill_groups(T_st_write* w) {
    enum { C_ID, C_NAME };
    for (; w->x < w->vector_elems; w->x++) {
        int i = w->vector_start_index + w->x;
        const T_conf_grp* g = &conf_grps[i];
        if (w->x == 0)
            w->first_id = g->dbidx;
        *st_cell<int>(w, C_ID, w->x) = g->dbidx;
        *st_cell<char*>(w, C_NAME, w->x) = g->grp;
        w->tbu[w->x] = i;
        w->ids[w->x] = g->dbidx;
    }
    return 0;
}

int simpletable_fill_keys(T_st_write* w) {
    enum { C_ID, C_NAME, C_GROUP };
    /* The frame holds the DT_CONF_GROUPS row lock too, outside the keys' one. */
    for (; w->x < w->vector_elems; w->x++) {
        int i = w->vector_start_index + w->x;
        const T_conf_key* k = &conf_keys[i];
        const T_conf_grp* g = &conf_grps[k->grpidx];
        if (!g->stored)
            break;
        if (w->x == 0)
            w->first_id = k->dbidx;
        *st_cell<int>(w, C_ID, w->x) = k->dbidx;
        *st_cell<char*>(w, C_NAME, w->x) = k->key;
        *st_cell<int>(w, C_GROUP, w->x) = g->dbidx;
        w->tbu[w->x] = i;
        w->ids[w->x] = k->dbidx;
    }
    w->dealt = w->x;
    return 0;
}
