/* tunmgr.cpp -- the tunnel manager thread: restores the tunnel slots from the
 * database at start-up, then takes tunnel commands from its queue. The
 * server-side work of a command (sites, keys, the device's export) is not
 * built yet: a command is logged and dropped. */
#include "tunmgr.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "queue.h"
#include "tavikw.h"
#include "tunconf.h"
#include "tunslots.h"

pthread_mutex_t tunnels_lock = PTHREAD_MUTEX_INITIALIZER;

#define TUNNELAR_IDLE 12 /* seconds while the queue is empty */

int tunnel_slots_configured() {
    const T_tunnel_conf* c = tunnel_conf();
    return c->web_slots + c->ssh_slots;
}

int tunnel_dbread(MYSQL* db, int web, int slot, int init) {
    (void)web;
    if (db == nullptr)
        return QRV_EDBQ;
    if (slot < 0 || slot >= tunnel_slots_configured())
        return QRV_EINVAL;
    std::string sql = "SELECT id_device, status, requested_op, ssh FROM " +
                      std::string(G_dbtbl[DT_WEBTUNNELS]) + " WHERE id = " +
                      std::to_string(slot + 1);
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql.c_str(), sql.size()) != 0 ||
        (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_TUNN | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to fetch tunnel values for webtunnel %d from DB.", slot);
        mysql_err(nullptr, db, sql.c_str(), nullptr);
        return QRV_EDBQ;
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row == nullptr) {
        mysql_free_result(res);
        return QRV_ENOMATCH;
    }
    if (row[0] == nullptr) {
        mysql_free_result(res);
        return QRV_ENOTEXIST;
    }
    long dev = strtol(row[0], nullptr, 10);
    int status = row[1] ? atoi(row[1]) : 0, op = row[2] ? atoi(row[2]) : 0;
    int ssh = row[3] ? atoi(row[3]) : 0;
    mysql_free_result(res);
    if (dev < 0 || dev > 65535)
        return QRV_ERANGE;
    if (!(device_flags((T_devid)dev).load() & POS_USED))
        return QRV_ENOTEXIST;
    int cmd = op >= 1 && op <= 3 ? TUNCMD_WEB_UREQ_SETUP + op - 1 : 0;
    quvlib_debug_area(0, QDA_TUNN, QDL_INFO,
                      "Read tunnel from DB - tunnel idx: %d, devid: %ld, requested op: %d (real "
                      "op: %d), status: %d",
                      slot, dev, op, cmd, status);

    pthread_mutex_lock(&tunnels_lock);
    T_devid held = tunnel_device(slot).load();
    bool fresh = held == 0;
    if (!fresh && held != (T_devid)dev) {
        pthread_mutex_unlock(&tunnels_lock);
        quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Reading tunnel %d from DB resulted in different device ID (%ld) than "
                          "the one in memory (%d). Skipping DB read for this tunnel.",
                          slot, dev, (int)held);
        return QRV_EINVDATA;
    }
    if (fresh) {
        tunnel_type(slot).store(ssh ? TUNNEL_SSH : TUNNEL_WEB);
        tunnel_device(slot).store((T_devid)dev);
    }
    pthread_mutex_unlock(&tunnels_lock);

    if (cmd == 0 && fresh)
        cmd = status == 1 || status == 2   ? TUNCMD_WEB_AREQ_PUSHDEVICE_ON
              : status == 4 ? TUNCMD_WEB_AREQ_PUSHDEVICE_OFF
                                           : 0;
    if (cmd == 0) {
        quvlib_debug_area(0, QDA_TUNN, QDL_WARN, "Empty change-set for tunnel %d", slot);
        return 0;
    }
    if (tunnel_post(slot, cmd, (T_devid)dev, 0) != 0)
        quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to send request to tunnelar. Device tunnels functionality may "
                          "be crippled.");
    (void)init;
    return 0;
}

/* Start-up: every slot the table says is in use. */
static void restore_slots(MYSQL* db) {
    static const char sql[] = "SELECT id from tunnels where id_device IS NOT NULL";
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql, strlen(sql)) != 0 || (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to get list of tunnel ID from DB.");
        return;
    }
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        int slot = row[0] ? atoi(row[0]) - 1 : -1;
        if (slot < 0 || slot >= TUNNEL_SLOTS_USED) {
            quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                              "Tunnel ID too high (%d), skipping tunnel from DB.", slot);
            continue;
        }
        int rv = tunnel_dbread(db, 1, slot, 1);
        if (rv != 0)
            quvlib_debug_area(0, QDA_TUNN, QDL_ERR | QDL_NOTHROTTLE,
                              "Error reading tunnel %d data from DB: %d.", slot, rv);
    }
    mysql_free_result(res);
}

void* tunnelar(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = 0;
    MYSQL* db = open_db("tunnelar", "Tunnelar DB open failed, bailing out.", QDL_CRIT, 0);
    if (db == nullptr) {
        if (result)
            *result = QRV_EINIT;
        thread_die(ti, result, 1);
    }
    thread_init(ti, "Tunnelar - tunnel manager", 1);
    initcounter_check("tunnelar", INIT_DBREAD, 1);
    restore_slots(db);
    initcounter_add(INIT_TUNNELS);

    while (thread_stt(ti) != STT_TERMINATE) {
        T_message* m = nullptr;
        int rv = ti->q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC, nullptr);
        if (rv == QRV_EEMPTY) {
            thread_idlewait(ti, TUNNELAR_IDLE, 0);
            continue;
        }
        if (rv != 0) {
            if (result)
                *result = rv;
            break;
        }
        quvlib_debug_area(0, QDA_TUNN, QDL_INFO,
                          "Read tunnel message with op: %d, tunid: %d, devid: %d.",
                          m->content & 255, m->content / 256, m->content2);
        quvlib_free(m->content_p, nullptr);
        quvlib_free(m, nullptr);
    }
    close_db("tunnelar", "end", &db);
    return result;
}
