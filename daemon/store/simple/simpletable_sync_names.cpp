/* simpletable_sync_names.cpp -- rows of fw_firmware_names and device_models:
 * id = index + 1 and the name, for the window of new names. The name texts
 * are never freed or replaced, so the rows point at them. */
#include "simpletable_sync.h"

enum { C_ID, C_NAME };

int simpletable_fill_names(T_st_write* w) {
    const T_strint_array* names = w->row->tablename == DT_FWFNAMES ? fwfnames : modelnames;
    w->first_id = w->vector_start_index + 1;
    for (; w->x < w->vector_elems; w->x++) {
        int i = w->vector_start_index + w->x;
        *st_cell<int>(w, C_ID, w->x) = i + 1;
        *st_cell<char*>(w, C_NAME, w->x) = names[i].string;
        w->tbu[w->x] = i;
        w->ids[w->x] = i + 1;
    }
    return 0;
}
