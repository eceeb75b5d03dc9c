/* tunmgr.cpp -- the tunnel manager thread: restores the tunnel slots from the
 * tunnels table at start-up, completes the table, then takes tunnel commands
 * from its queue one at a time, destroying stopped slots whose device never
 * confirmed the stop. */
#include "tunmgr.h"

#include <cstdlib>
#include <cstring>

#include "queue.h"
#include "tavikw.h"
#include "tunnels.h"

// Runs the thread that owns tunnel work: it opens a database connection, restores slots from the
// tunnels table, signals that start-up is done, then loops over its queue. Restoring goes row by
// row through tunnel_dbread and then reload_key, and ends with tunnel_dbsave completing the table.
// Each turn of the loop handles at most one message and then runs the destroy pass, so stopped
// slots are cleaned up even when no commands arrive.
#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define TUNNELAR_IDLE 12 /* seconds while the queue is empty */

pthread_mutex_t tunnels_lock = PTHREAD_MUTEX_INITIALIZER;

int tunnel_slots_configured() {
    const T_tunnel_conf* c = tunnel_conf();
    return c->web_slots + c->ssh_slots;
}

/* The public key of a restored slot, for its authorized_keys line. */
static void reload_key(int slot) {
    const T_devid dev = tunnel_device(slot).load(std::memory_order_relaxed);
    if (dev == 0)
        return;
    const T_devtype type = a_devices[dev].devtype;
    // The device's update lock comes before tunnels_lock, the same order as for commands;
    // reversing it here could deadlock.
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    pthread_mutex_lock(&tunnels_lock);
    // Read-only mode: a restart loads the pair already on disk and does not replace it.
    int rv = gen_key(slot, 1, type == DEVT_OWRT || type == DEVT_TELTO);
    pthread_mutex_unlock(&tunnels_lock);
    unlock_deviceupd(dev);
    if (rv != 0)
        quvlib_debug_area(dev, QDA_TUNN, ERRLVL, "Unable to read keys for tunnel %d on startup.",
                          slot);
}

int tunnel_restore(MYSQL* db) {
    static const char sql[] = "SELECT id from tunnels where id_device IS NOT NULL";
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql, strlen(sql)) != 0 || (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Unable to get list of tunnel ID from DB.");
        // Without the list no slot is restored, but the table is still completed.
        return tunnel_dbsave(db, 1, 0, 0, 1);
    }
    MYSQL_ROW row;
    // mysql_store_result has already fetched the whole list, so the loop may run other statements
    // on the same connection.
    while ((row = mysql_fetch_row(res)) != nullptr) {
        const long id = row[0] ? strtol(row[0], nullptr, 10) : 0;
        // Row ids start at 1: id 1 is slot 0. A NULL, non-numeric or out-of-range id becomes
        // TUNNEL_SLOTS_USED, which the next check skips.
        const int slot = id >= 1 && id <= TUNNEL_SLOTS_USED ? (int)id - 1 : TUNNEL_SLOTS_USED;
        if (slot >= TUNNEL_SLOTS_USED) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Tunnel ID too high (%d), skipping tunnel from DB.",
                              id > 0 && id < INT32_MAX ? (int)id - 1 : -1);
            continue;
        }
        int rv = tunnel_dbread(db, 1, slot, 1);
        if (rv != 0) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL, "Error reading tunnel %d data from DB: %d.",
                              slot, rv);
            continue;
        }
        reload_key(slot);
    }
    mysql_free_result(res);
    return tunnel_dbsave(db, 1, 0, 0, 1);
}

void* tunnelar(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    // On the heap because it outlives the thread function; if the allocation fails the thread
    // still works and returns null.
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = 0;
    thread_init(ti, "Tunnelar - tunnel manager", 1);
    MYSQL* db = thread_open_db(ti, "tunnelar", 0);
    if (db == nullptr)
        return result;
    initcounter_check("tunnelar", INIT_DBREAD, 1);
    tunnel_restore(db);
    initcounter_add(INIT_TUNNELS); /* also when the restore failed */

    while (thread_stt(ti) != STT_TERMINATE) {
        T_message* m = nullptr;
        int rv = ti->q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC, nullptr);
        if (rv == QRV_EEMPTY) {
            // m stays null here, and control still goes on to the destroy pass after the wait.
            thread_idlewait(ti, TUNNELAR_IDLE, 0);
        } else if (rv != 0) {
            if (result)
                *result = rv;
            // A failed fetch ends the thread, with the queue's code as its result.
            break;
        } else if (m->message_type != MSGT_TUNCMD) {
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Ignoring tunnel command as message type (%d) is invalid.",
                              (int)m->message_type);
        } else {
            tunnel_command(db, m->content, m->content2);
        }
        tunnel_destroy_pass(db, tunnel_clock());
        if (m) {
            // content_p is freed first, since the pointer to it lives in the message. Ignored
            // messages are released here too.
            quvlib_free(m->content_p, nullptr);
            quvlib_free(m, nullptr);
        }
    }
    close_db("tunnelar", "end", &db);
    return result;
}
