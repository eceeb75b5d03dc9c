/* ws_apdel.cpp -- "apdel": an agent profile deleted, its devices moved to
 * the default profile; the database first, without the DT_APROF lock that
 * every push takes, memory only once it took both changes. */
#include <atomic>

#include "aprof.h"
#include "devices.h"
#include "simpletables.h"
#include "ws_profiles.h"
#include "wsparams.h"

/* The move of the devices and the row's deletion as one transaction: a
 * refused deletion leaves the devices on the profile, as memory keeps them. */
static int apdel_db(int slot, MYSQL* db) {
    if (db && mysql_query(db, "START TRANSACTION") != 0)
        return QRV_EDBQ;
    int r = agent_profile_dbdel(slot, db);
    if (!db)
        return r;
    if (r == 0 && mysql_query(db, "COMMIT") != 0)
        r = QRV_EDBQ;
    if (r != 0)
        mysql_query(db, "ROLLBACK");
    return r;
}

int ws_apdel(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    int rv = 0, slot = 0, unassigned = 0;
    /* One edit at a time: no other deletion or creation reuses the slot. */
    pthread_mutex_lock(&aprof_edit_lock);
    simpletable_lock(DT_APROF);
    if (n == 1 && items[0].parameter == RP_APROF_ID)
        slot = get_agent_profile_index(items[0].value.num);
    if (slot == 0 || aprof_word(agent_profiles[slot].numeric_elems[APR_SYSTEM]).load() != 0)
        rv = QRV_EINVAL;
    else
        /* The write-back holds a device's profile column back meanwhile: it
         * would write the id whose row goes away. */
        agent_profiles[slot].version_synced_to_db = 0;
    simpletable_unlock(DT_APROF);
    if (rv == 0 && apdel_db(slot, ws->db_conn) != 0) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to delete profile %d with DB id %d from database.", slot,
                          aprof_word(agent_profiles[slot].db_id).load());
        rv = QRV_EFAIL;
    }
    if (rv != QRV_EINVAL) {
        simpletable_lock(DT_APROF);
        if (rv != 0) {
            agent_profiles[slot].version_synced_to_db = 1;
        } else {
            /* Readers take a device's slot without its lock. */
            for (int dev = 0; dev < DEVID_SLOTS; dev++) {
                std::atomic_ref<int32_t> idx(d_devices[dev].aprof_idx);
                if (idx.load(std::memory_order_relaxed) == slot) {
                    idx.store(0, std::memory_order_relaxed);
                    unassigned++;
                }
            }
            aprof_release(slot);
        }
        simpletable_unlock(DT_APROF);
    }
    pthread_mutex_unlock(&aprof_edit_lock);
    if (rv == 0) {
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT, QDL_NOTE | QDL_NOTHROTTLE,
                          "User profile with id %d was deleted.", slot);
        char text[48];
        snprintf(text, sizeof text, "Unassigned devices: %d", unassigned);
        ws_prof_result(ws, 0, text);
    } else {
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT, QDL_ERR | QDL_NOTHROTTLE,
                          "Agent profile deletion error: %d", rv);
        ws_prof_result_cw(ws, rv);
    }
    free_request_parameters(items, n);
    return 0;
}
