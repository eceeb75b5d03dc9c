/* simpletable_sync_regs.cpp -- rows of agent_versions and user_modules: id =
 * index, element 0 never written. Module texts are never freed or replaced,
 * so the rows point at them. */
#include "agentver.h"
#include "simpletable_sync.h"
#include "usermods.h"

// Both fillers here copy one unbroken window of a registry array into the column arrays: row x
// stands for element vector_start_index + x, so a window starting at 3 gives ids 3, 4, 5. No
// element is passed over, and the same number goes into tbu as the array index and into ids as the
// database id.
int simpletable_fill_agentver(T_st_write* w) {
    enum { C_ID, C_DEVTYPE, C_MAJOR, C_MINOR, C_PATCH, C_ACTUAL };
    // Neither filler tests for index 0; the window handed in must already start past the
    // memory-only element.
    w->first_id = w->vector_start_index;
    for (; w->x < w->vector_elems; w->x++) {
        int i = w->vector_start_index + w->x;
        const T_agent_version* v = &agent_versions[i];
        *st_cell<int>(w, C_ID, w->x) = i;
        *st_cell<int>(w, C_DEVTYPE, w->x) = transform_devtype(v->device_type, US_AUTO);
        *st_cell<int>(w, C_MAJOR, w->x) = v->version[0];
        *st_cell<int>(w, C_MINOR, w->x) = v->version[1];
        *st_cell<int>(w, C_PATCH, w->x) = v->version[2];
        *st_cell<int>(w, C_ACTUAL, w->x) = 0;
        w->tbu[w->x] = i;
        w->ids[w->x] = i;
    }
    return 0;
}

int simpletable_fill_umods(T_st_write* w) {
    enum { C_ID, C_NAME, C_VERSION, C_INTERNAL, C_AVAILABLE, C_APPROVED, C_HIDDEN };
    // As the id is the index, row 0 carries the window's start, without the + 1 of the name
    // tables.
    w->first_id = w->vector_start_index;
    for (; w->x < w->vector_elems; w->x++) {
        int i = w->vector_start_index + w->x;
        const T_user_module* m = &user_modules[i];
        *st_cell<int>(w, C_ID, w->x) = i;
        *st_cell<char*>(w, C_NAME, w->x) = m->name;
        *st_cell<char*>(w, C_VERSION, w->x) = m->version;
        *st_cell<int>(w, C_INTERNAL, w->x) = m->internal;
        *st_cell<int>(w, C_AVAILABLE, w->x) = m->available;
        *st_cell<int>(w, C_APPROVED, w->x) = m->approved;
        *st_cell<int>(w, C_HIDDEN, w->x) = m->hidden;
        w->tbu[w->x] = i;
        w->ids[w->x] = i;
    }
    return 0;
}
