/* simpletable_read_prof.cpp -- the row handler of the simple-table read for
 * configuration profiles: attributes, creation or update, and the values. */
#include "confprof.h"
#include "keytarget.h"
#include "osver.h"
#include "profvals.h"
#include "simpletable_sync.h"

/* Columns of the registry row. */
enum { CPC_ID, CPC_AUTOMATIC, CPC_DEFAULTS, CPC_DIRECTIVE, CPC_MASTER, CPC_OSVER, CPC_FWFNAME };

// The database wins here: a known profile is overwritten with the row's attributes, a new one is
// created from them, and both then have their values synchronised.
T_st_rowfate simpletable_read_profile(T_st_read* r, char** raw, const T_linked_data* v) {
    int id = v[CPC_ID].value.num;
    if (id < 1) {
        quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR, "Invalid conf. profile DB ID received: %d",
                          id);
        return STR_TAKEN;
    }
    T_ost_entry* osver = nullptr;
    int fwfname = 0;
    // The two columns count only as a pair; if either is NULL, the profile gets no OS version and
    // firmware name 0.
    if (raw[CPC_OSVER] != nullptr && raw[CPC_FWFNAME] != nullptr) {
        int dbv = v[CPC_OSVER].value.num;
        // The stored number does not tell the OS type, so both are tried in turn; osver stays null
        // if neither knows it.
        osver = find_osver(OST_CONELOS, nullptr, &dbv, nullptr);
        if (osver == nullptr)
            osver = find_osver(OST_ZTVEKAOS, nullptr, &dbv, nullptr);
        T_var_value out = {};
        if (db_val_transform(KEY_FWFNAME, 0, &v[CPC_FWFNAME].value, &out, US_USER, nullptr) == 0) {
            fwfname = out.num;
        } else {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Failed to convert FWFNAME from DB.");
            // A failed conversion does not drop the row; the number from the database is used
            // unconverted.
            fwfname = v[CPC_FWFNAME].value.num;
        }
    }
    int automatic = v[CPC_AUTOMATIC].value.num, master = v[CPC_MASTER].value.num;
    int directive = v[CPC_DIRECTIVE].value.num;
    // Called with 0 as the last argument first; only a null result leads to the second call, which
    // passes 1 and reports through created whether a profile was made.
    T_profile* p = conf_profile_getcreate(nullptr, id, 0, nullptr, 0, 0, 0, 0);
    if (p == nullptr) {
        int created = 0;
        p = conf_profile_getcreate(&created, id, (T_devid)automatic, osver, fwfname, master,
                                   (short)directive, 1);
        if (created)
            conf_profile_map_add(id, p->index);
        else
            quvlib_debug_area(0, QDA_PROF, QDL_ERR,
                              "Profile creation from DB error: profile with id %d not created "
                              "(existing already?)",
                              id);
    } else {
        conf_profile_update(p, osver, fwfname, automatic, master, directive, 1);
    }
    // p can still be null here if the creation failed.
    if (p != nullptr && conf_profile_values_sync(r->stack_top, r->db, p, US_USER) >= 1)
        quvlib_debug_area(0, QDA_PROF, QDL_DEBUG, "In-mem profile values for profile %d updated.",
                          id);
    return STR_TAKEN;
}
