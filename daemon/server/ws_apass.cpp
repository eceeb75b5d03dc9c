/* ws_apass.cpp -- "apass": an agent profile assigned to devices, in memory
 * under each device's update lock and then in the devices' agent_profile
 * column, in bulk blocks and plain statements for the rest.
 *
 * Each device's lock is taken once, in ascending device order, so that
 * overlapping requests (and a device named twice) cannot deadlock; a device
 * whose row could not be written gets its old profile back. */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "aprof.h"
#include "db.h"
#include "dberr.h"
#include "linked_data.h"
#include "registry.h"
#include "sqlbuild.h"
#include "sqltables.h"
#include "ws_profiles.h"
#include "wsparams.h"

/* One device changed by the request. */
struct T_apass_dev {
    T_devid dev;
    int32_t old_idx; /* its profile slot before */
    // Set once the statement covering this device's row succeeded; left false, it makes ws_apass
    // put old_idx back.
    bool written;
};

// Readers take a device's slot without its lock, so the plain int32_t field is accessed as an
// atomic even by code that holds the update lock.
static std::atomic_ref<int32_t> aprof_of(T_devid dev) {
    return std::atomic_ref<int32_t>(d_devices[dev].aprof_idx);
}

/* The first used slot holding dbid, or -1. */
static int apass_slot(int dbid) {
    // The maximum index is inclusive, hence <=; the second bound keeps the scan inside the array
    // whatever the index says.
    int last = aprof_word(agent_profiles_maxindex).load();
    for (int s = 0; s <= last && s < AGENT_PROFILE_SLOTS; s++)
        if ((aprof_word(agent_profiles[s].flags).load() & 1) &&
            aprof_word(agent_profiles[s].db_id).load() == dbid)
            return s;
    return -1;
}

/* The k devices at ids by a plain statement; 0 or QRV_EDBQ. */
static int apass_plain(T_wsreq* ws, int dbid, const T_devid* ids, unsigned k) {
    // Builds one UPDATE of DT_DEVICES that sets agent_profile where id_device is in a list. The
    // ids are first rendered to text by prep_sqllist, and that text becomes the value of the
    // single where entry, so it must stay allocated until buildsql has run.
    std::vector<T_linked_data> list(k);
    for (unsigned i = 0; i < k; i++) {
        list[i].key = KEY_NONE;
        list[i].value.type = TVT_NUM;
        list[i].value.num = ids[i];
    }
    char* in = prep_sqllist(nullptr, QCF_LIST_VALS, list.data(), (int)k, 0, 0, US_AUTO, STAR_NONE);
    T_linked_data set{}, where{};
    set.key = KEY_NONE;
    set.altname = "agent_profile";
    set.value.type = TVT_NUM;
    set.value.num = dbid;
    where.key = KEY_NONE;
    where.altname = "id_device";
    where.value.type = TVT_STR;
    where.value.str = in;
    where.value.flags = VFLAG_STATIC;
    const T_sql_relation rel[] = {SQLREL_IN};
    char* sql = in ? buildsql(ws->db_conn, SC_UPDATE, DT_DEVICES, &set, 1, 1, 0, &where, 1, rel, 0,
                              nullptr, 0, 1, nullptr, 0)
                   : nullptr;
    int rv = 0;
    // A list or statement that could not be built takes the same path as a refused query, so the
    // caller sees one failure code for the whole group of k devices.
    if (!sql || mysql_query(ws->db_conn, sql) != 0) {
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Agent profile assignment action failed");
        mysql_err(nullptr, ws->db_conn, sql ? sql : "", nullptr);
        rv = QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);
    quvlib_free(in, nullptr);
    return rv;
}

/* Writes the devices' column; marks each device whose row was written. */
static int apass_write(T_wsreq* ws, int dbid, std::vector<T_apass_dev>& devs) {
    // Works in two stages sharing the position at: full bulk blocks first, then plain statements
    // from wherever the first stage stopped. Returns how many devices were written.
    const size_t total = devs.size();
    std::vector<T_devid> ids(total);
    for (size_t i = 0; i < total; i++)
        ids[i] = devs[i].dev;
    size_t at = 0;
    int succeeded = 0;
    // Strictly greater, so the last 1 to sqlbatch_apass devices are left to the plain stage. Were
    // the batch size 100, 250 devices would give blocks at 0 and 100 and a plain statement for 50,
    // while exactly 100 would go by one plain statement.
    while (total - at > (size_t)sqlbatch_apass) {
        long r = ws_devices_set_int(ws->stack_anchor, ws->db_conn, "parse_request", "16169",
                                    "agent_profile", dbid, 0, ids.data() + at, sqlbatch_apass);
        if (r < 0) {
            quvlib_debug_area(0, QDA_PROF | QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Agent profile assignment - db_prepstuffer failed with error %d (%s)",
                              (int)r, quvlib_retval_string((int)r));
            // at still points to the refused block, so the plain stage tries those same devices
            // again.
            break;
        }
        for (size_t i = at; i < at + sqlbatch_apass; i++)
            devs[i].written = true;
        succeeded += sqlbatch_apass;
        at += sqlbatch_apass;
    }
    // Plain statements need a connection. Devices not reached stay unwritten, and the caller
    // reverts them in memory.
    if (!ws->db_conn) {
        if (at < total)
            quvlib_debug_area(0, QDA_PROF | QDA_USERACT | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Agent profile assignment - Invalid DB connection!");
        return succeeded;
    }
    while (at < total) {
        unsigned k = (unsigned)std::min(total - at, (size_t)sqlbatch_apass);
        if (apass_plain(ws, dbid, ids.data() + at, k) == 0) {
            for (size_t i = at; i < at + k; i++)
                devs[i].written = true;
            succeeded += (int)k;
        }
        // Advances after a failure too: one refused statement costs only its own k devices and the
        // loop still ends.
        at += k;
    }
    return succeeded;
}

// Changes memory first, writes the column while the locks are held, then confirms or reverts each
// device. The outcome is reported through the ws_prof_result calls, so the return value is 0 even
// for errors.
int ws_apass(T_wsreq* ws) {
    T_req_param* items = nullptr;
    int n = parse_request_parameters(ws->params, &items, ws->curl_handle);
    int rv = 0, start = 0, dbid = 0, slot = -1, succeeded = 0, not_set = 0;
    if (n < 1) {
        rv = QRV_EINVAL;
    } else {
        // Without a positive profile id in front, dbid stays 0 and the scan for devices begins at
        // item 0.
        if (items[0].parameter == RP_APROF_ID && items[0].value.num > 0) {
            dbid = items[0].value.num;
            start = 1;
        }
        slot = apass_slot(dbid);
        if (slot < 0)
            rv = QRV_ENOTEXIST;
    }
    if (rv == 0) {
        std::vector<T_devid> wanted;
        for (int i = start; i < n; i++) {
            if (items[i].parameter != RP_DEVICE_ID)
                continue;
            // Ids that are out of range or unused are dropped here and show up only in the Failed
            // count.
            int d = items[i].value.num;
            if (valid_devid(d) && (device_flags((T_devid)d).load() & POS_USED))
                wanted.push_back((T_devid)d);
        }
        /* Ascending, each once: a repeat finds the device set already. */
        std::sort(wanted.begin(), wanted.end());
        // Devices 7, 3, 7 become 3, 7 and add 1 to not_set.
        size_t unique = std::unique(wanted.begin(), wanted.end()) - wanted.begin();
        not_set += (int)(wanted.size() - unique);
        wanted.resize(unique);

        std::vector<T_apass_dev> devs;
        devs.reserve(wanted.size());
        for (T_devid dev : wanted) {
            lock_deviceupd(dev, LCK_NOLOCKER, 0);
            int32_t old = aprof_of(dev).load(std::memory_order_relaxed);
            // The used flag is tested again because the first test ran without the lock and the
            // device may have gone since.
            if (!(device_flags(dev).load() & POS_USED) || old == slot) {
                not_set += old == slot;
                unlock_deviceupd(dev);
                continue;
            }
            // Memory holds the slot index, whereas the database column gets dbid. The lock is kept
            // from here until the last loop, so the old slot can be restored before another holder
            // of the lock gets in.
            aprof_of(dev).store(slot, std::memory_order_relaxed);
            devs.push_back({dev, old, false});
        }
        if (!devs.empty())
            succeeded = apass_write(ws, dbid, devs);
        // Every device in devs is still locked, so each pass must end in the unlock, whether the
        // new slot stays or the old one returns.
        for (const T_apass_dev& d : devs) {
            char ids[5];
            didstr_fast(ids, d.dev);
            if (d.written)
                quvlib_debug_area(d.dev, QDA_PROF | QDA_USERACT, QDL_DEBUG,
                                  "Assigned agent profile %d to device. [%d:%s]", dbid, (int)d.dev,
                                  ids);
            else
                aprof_of(d.dev).store(d.old_idx, std::memory_order_relaxed);
            unlock_deviceupd(d.dev);
        }
    }
    if (rv == 0 && succeeded + not_set > 0) {
        quvlib_debug_area(0, QDA_PROF | QDA_USERACT, QDL_INFO, "Assigned profile %d to %d devices.",
                          dbid, succeeded);
        char text[96];
        // Failed is what remains of the items. A profile id and devices 3, 7, 7, 9 and an unused
        // one make n 6 and start 1; with 3 and 9 written and 7 already on the profile, succeeded
        // is 2, not_set is 2 and Failed is 6 - 1 - 2 - 2 = 1.
        snprintf(text, sizeof text, "Succeeded: %d, Not-set: %d Failed: %d", succeeded, not_set,
                 n - start - succeeded - not_set);
        ws_prof_result(ws, 0, text);
    } else {
        ws_prof_result_cw(ws, rv == 0 ? QRV_ENOTEXIST : rv);
    }
    free_request_parameters(items, n);
    return 0;
}
