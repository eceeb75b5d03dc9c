/* mongrps.cpp -- the monitoring-group list, its growth and its refresh from
 * the user interface's tables. */
#include "mongrps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "alerts.h"
#include "dberr.h"
#include "mem.h"

// Keeps the in-memory group list in step with the database while other threads read it.
// mongrp_refresh first has refresh_list merge the group ids into the list, then has
// refresh_members re-read the live groups after the head; devices that left go to
// detach_from_alerts. Walking without a lock works because mongrp_append publishes each record
// with a release store and a vanished group is only marked dead.
T_mongrp* mongrps = nullptr;

// The dead test also matters for an id that vanished and came back: its old dead record stands
// ahead of the new live one.
T_mongrp* mongrp_live(uint16_t gid) {
    for (T_mongrp* g = mongrp_first(); g != nullptr; g = mongrp_next(g))
        if (g->id == gid && !g->dead.load(std::memory_order_relaxed))
            return g;
    return nullptr;
}

void mongrp_copy_members(T_mongrp* g, std::vector<T_devid>* out) {
    /* Room is made outside the lock: a large allocation faults pages in. */
    size_t n;
    // The size is checked again after each allocation, since the group may have grown while
    // unlocked; the loop is left with the lock held. The slack of an eighth plus 16 makes another
    // round unlikely: 800 members reserve room for 916.
    for (;;) {
        pthread_mutex_lock(&g->lock);
        n = g->devices->size();
        if (out->capacity() >= n)
            break;
        pthread_mutex_unlock(&g->lock);
        out->reserve(n + n / 8 + 16);
    }
    // Stays within the capacity just checked, so nothing is allocated under the lock.
    out->resize(n);
    const T_device_presence::T_entry* src = g->devices->v.data();
    T_devid* dst = out->data();
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i].first;
    pthread_mutex_unlock(&g->lock);
}

T_mongrp* mongrp_append(uint16_t id) {
    T_mongrp* g = new (quvlib_alloc(sizeof(T_mongrp), nullptr)) T_mongrp{};
    g->id = id;
    g->devices = new T_device_presence;
    pthread_mutex_init(&g->lock, nullptr);
    /* Published only once complete: readers follow next without a lock. */
    if (mongrps == nullptr) {
        std::atomic_ref<T_mongrp*>(mongrps).store(g, std::memory_order_release);
        return g;
    }
    T_mongrp* last = mongrps;
    while (last->next != nullptr)
        last = last->next;
    std::atomic_ref<T_mongrp*>(last->next).store(g, std::memory_order_release);
    return g;
}

/* Merges the ascending group ids of the database into the list. 0;
 * QRV_EDBQ when the list could not be read, QRV_EEMPTY when it is empty
 * (nothing changed). */
static int refresh_list(MYSQL* db_conn) {
    const char* sql = "SELECT id FROM monitoring_groups ORDER BY id";
    MYSQL_RES* res = nullptr;
    if (db_conn == nullptr || mysql_query(db_conn, sql) != 0 ||
        (res = mysql_store_result(db_conn)) == nullptr) {
        quvlib_debug_area(0, QDA_GROUP | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to get monitoring groups list. MySQL error follows.");
        mysql_err(nullptr, db_conn, sql, nullptr);
        return QRV_EDBQ;
    }
    // An empty result ends here because merging no rows would mark every group dead.
    if (mysql_num_rows(res) == 0) {
        quvlib_debug_area(0, QDA_GROUP, QDL_ERR | QDL_NOTHROTTLE,
                          "Empty set of monitoring groups from DB.");
        mysql_free_result(res);
        return QRV_EEMPTY;
    }
    T_mongrp* prev = nullptr;
    T_mongrp* cur = mongrp_first();
    bool stopped = false;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        int id = row[0] ? atoi(row[0]) : 0;
        if (id < 1) {
            quvlib_debug_area(0, QDA_GROUP, QDL_ERR | QDL_NOTHROTTLE,
                              "Invalid monitoring group id from db: %d.", id);
            continue;
        }
        for (;;) {
            while (cur != nullptr && cur->dead.load()) {
                prev = cur;
                cur = mongrp_next(cur);
            }
            if (cur != nullptr && cur->id == id) {
                prev = cur;
                cur = mongrp_next(cur);
                break;
            }
            if (cur == nullptr) {
                if (prev == nullptr) {
                    quvlib_debug_area(0, QDA_GROUP, QDL_ERR, "No previous monitoring group!.");
                    stopped = true;
                } else {
                    prev = mongrp_append((uint16_t)id);
                }
                break;
            }
            // A live record with another id is marked dead even if its id comes in a later row.
            // With live records 1 and 5 and rows 1, 3, 5, row 3 marks 5 dead and appends 3, then
            // row 5 appends a fresh 5, so the live ids stay ascending, as the merge needs.
            cur->dead.store(1);
            prev = cur;
            cur = mongrp_next(cur);
        }
        if (stopped)
            break;
    }
    for (; cur != nullptr && !stopped; cur = mongrp_next(cur))
        cur->dead.store(1);
    mysql_free_result(res);
    return 0;
}

/* Takes the devices that left group gid out of the sets of its alerts; the
 * caller holds the group's lock (group before alert). */
static void detach_from_alerts(uint16_t gid, const std::vector<T_devid>& gone) {
    int n = alert_elems.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        T_alert* a = &alerts[i];
        pthread_mutex_lock(&a->lock);
        if (a->target_gid == gid)
            for (T_devid d : gone) {
                a->triggered_devices->erase(d);
                a->past_devices->erase(d);
            }
        pthread_mutex_unlock(&a->lock);
    }
}

/* Re-reads one group's members when due; 1 when they were re-read. */
static int refresh_members(MYSQL* db_conn, T_mongrp* g, T_crunch_type kind) {
    char sql[160];
    snprintf(sql, sizeof sql, "SELECT %s FROM %s WHERE %s=%d", "id_device",
             "monitoring_group_device_map", "mongrp_id", (int)g->id);
    MYSQL_RES* res = nullptr;
    if (mysql_query(db_conn, sql) != 0 || (res = mysql_store_result(db_conn)) == nullptr) {
        quvlib_debug_area(0, QDA_GROUP | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to get devices being listed in monitoring group %d. MySQL error "
                          "follows.",
                          (int)g->id);
        mysql_err(nullptr, db_conn, sql, nullptr);
        return 0;
    }
    size_t rows = mysql_num_rows(res);
    /* Numbers outside 1..65534 name no device (nor, cut to 16 bits, another one). */
    std::vector<T_devid> listed;
    listed.reserve(rows);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        long d = row[0] ? atol(row[0]) : 0;
        if (d >= 1 && d < DEVID_SLOTS)
            listed.push_back((T_devid)d);
    }
    mysql_free_result(res);
    // The query asks for no order. The merge below and the binary searches of T_device_presence
    // need ascending numbers without duplicates, and the swap at the end bypasses the inserting
    // operator that would ensure them.
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

    pthread_mutex_lock(&g->lock);
    g->db_elems = (uint16_t)std::min(rows, (size_t)UINT16_MAX);
    // Only counts are compared, so one device replaced by another goes unnoticed until a
    // CRUNCH_BIGSTAT cycle.
    if (rows == g->devices->size() && kind != CRUNCH_BIGSTAT) {
        pthread_mutex_unlock(&g->lock);
        return 0;
    }
    quvlib_debug_area(0, QDA_GROUP, QDL_DEBUG, "Re-reading devices for group %d...", (int)g->id);
    /* Both lists ascend: one merge colours every device. */
    std::vector<T_device_presence::T_entry> merged;
    std::vector<T_devid> gone;
    merged.reserve(listed.size());
    const std::vector<T_device_presence::T_entry>& old = g->devices->v;
    size_t i = 0, j = 0;
    // With old members 3, 5, 9 and listed 5, 7, 9 the steps give 3 black, 5 gray, 7 white, 9 gray:
    // merged becomes 5, 7, 9 and gone holds 3. The order of the tests keeps both indexes in range
    // when one list runs out first.
    while (i < old.size() || j < listed.size()) {
        T_node_type colour;
        T_devid d;
        if (j == listed.size() || (i < old.size() && old[i].first < listed[j])) {
            colour = NODE_BLACK;
            d = old[i++].first;
        } else if (i == old.size() || listed[j] < old[i].first) {
            colour = NODE_WHITE;
            d = listed[j++];
        } else {
            colour = NODE_GRAY;
            d = listed[j++];
            i++;
        }
        if (colour == NODE_BLACK)
            gone.push_back(d);
        else
            merged.emplace_back(d, d);
    }
    // Done before the group's lock is released, so the next holder of that lock finds the members
    // and the alert sets already changed together.
    if (!gone.empty())
        detach_from_alerts(g->id, gone);
    // Exchanges the arrays without copying; the old one is freed with merged on return, after the
    // unlock.
    g->devices->v.swap(merged);
    pthread_mutex_unlock(&g->lock);
    return 1;
}

int mongrp_refresh(MYSQL* db_conn, T_crunch_type kind) {
    int rv = refresh_list(db_conn);
    if (rv < 0)
        return rv;
    int reread = 0;
    T_mongrp* head = mongrp_first();
    // Starts after the head, which stands for all devices. Groups just appended have no members
    // yet, so their count differs from any listed rows and they are filled in this same call.
    for (T_mongrp* g = head ? mongrp_next(head) : nullptr; g != nullptr; g = mongrp_next(g))
        if (!g->dead.load())
            reread += refresh_members(db_conn, g, kind);
    if (reread > 0)
        quvlib_debug_area(0, QDA_GROUP, QDL_INFO, "Monitoring groups (#%d) %s from DB.", reread,
                          kind == CRUNCH_BIGSTAT ? "re-read" : "updated");
    return reread;
}
