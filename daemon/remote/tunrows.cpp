/* tunrows.cpp -- the rows of the tunnels table: reading one into its slot
 * (a user's request, or the restore at start-up) and writing slots back.
 * The row is outside input: every number is range-checked before it reaches
 * the slot, and the url, which holds the slot's otp, is masked in the log. */
#include <cstdlib>
#include <cstring>

#include "tavikw.h"
#include "tunmgr.h"
#include "tunnels.h"

#define ERRLVL (QDL_ERR | QDL_NOTHROTTLE)
#define WARNLVL (QDL_WARN | QDL_NOTHROTTLE)
#define TUN_EXPECT_MARGIN 50 /* seconds after the device's next contact */
#define OTP_MIN 14           /* webt_cfgupdate refuses shorter ones */
#define OTP_MAX 64

/* Columns read, in result order. */
enum { RC_DEVICE, RC_URL, RC_PORT, RC_STATUS, RC_OP, RC_DESTROY, RC_SSH, RC_PASSWORD, RC_COUNT };
static const char* const read_columns[RC_COUNT] = {
    "id_device", "url", "device_port", "status", "requested_op", "destroy_time", "ssh", "password",
};

int translate_tunnel_request(int web, int requested_op) {
    (void)web;
    switch (requested_op) {
    case 1:
        return TUNCMD_WEB_UREQ_SETUP;
    case 2:
        return TUNCMD_WEB_UREQ_SHUT;
    case 3:
        return TUNCMD_WEB_UREQ_RESTART;
    default:
        quvlib_debug_area(0, QDA_TUNN, WARNLVL, "Not understood tunnel request: %d.", requested_op);
        return 0;
    }
}

/* The otp part of a host name "<prefix><n>_<otp>.<domain>": its start and
 * length, or length 0 when url has no such part. */
static size_t otp_span(const char* url, const char** start) {
    const char* us = url ? strchr(url, '_') : nullptr;
    const char* dot = us ? strchr(us + 1, '.') : nullptr;
    if (!dot) {
        *start = nullptr;
        return 0;
    }
    *start = us + 1;
    return (size_t)(dot - *start);
}

/* url for the log: its otp part starred, control bytes escaped. */
static const char* url_for_log(const char* url, char* buf, size_t size) {
    if (!url || !*url)
        return "EMPTY";
    char masked[512];
    snprintf(masked, sizeof masked, "%s", url);
    const char* start;
    size_t n = otp_span(masked, &start);
    memset(masked + (start - masked) * (n > 0), '*', n);
    return log_text(buf, size, masked);
}

/* The otp a site's host name carries, as a new text; NULL when it holds none
 * that webt_cfgupdate would take. */
static char* otp_from_url(const char* url) {
    const char* start;
    size_t n = otp_span(url, &start);
    if (n < OTP_MIN || n > OTP_MAX || strspn(start, otpchars) < n)
        return nullptr;
    char* otp = quvlib_alloc(n + 1, nullptr);
    memcpy(otp, start, n);
    otp[n] = '\0';
    return otp;
}

/* A restored slot's texts, which the table does not hold as such: the otp
 * from its site's host name (the site files on disk still carry it, and the
 * device runs with it), the gateway password of an SSH slot from its row,
 * and a new key-fetch token. Called before the slot's device is published,
 * so no reader holds these texts. */
static void restore_texts(int slot, T_devid dev, const char* password) {
    T_tunnelinfo* t = &tunnels[slot];
    if (t->otp)
        return;
    t->otp = otp_from_url(t->url);
    if (!t->otp)
        return; /* command 15 then stops the tunnel */
    t->otp_ag = get_newotp(dev, 16, otpchars);
    if (slot >= tunnel_conf()->web_slots && password && *password)
        t->otp_pwd = quvlib_strdup(password, nullptr);
}

static int parse_num(const char* text, long lo, long hi, long* out) {
    if (!text) {
        *out = 0;
        return 0;
    }
    char* end;
    long v = strtol(text, &end, 10);
    if (end == text || *end || v < lo || v > hi)
        return QRV_ERANGE;
    *out = v;
    return 0;
}

int tunnel_dbread(MYSQL* db, int web, int slot, int init) {
    (void)web;
    if (db == nullptr)
        return QRV_EDBQ;
    if (slot < 0 || slot >= tunnel_slots_configured())
        return QRV_EINVAL;

    T_linked_data cols[RC_COUNT] = {};
    for (int c = 0; c < RC_COUNT; c++) {
        cols[c].key = KEY_NONE;
        cols[c].altname = read_columns[c];
        cols[c].value.type = TVT_NUM;
    }
    cols[RC_DESTROY].value.type = TVT_LONG;
    cols[RC_DESTROY].value.flags = VFLAG_UNIXTIME;
    T_linked_data where{};
    where.key = KEY_NONE;
    where.altname = "id";
    where.value.type = TVT_NUM;
    where.value.num = slot + 1;
    char* sql = buildsql(db, SC_SELECT, DT_WEBTUNNELS, cols, RC_COUNT, 0, 0, &where, 1, nullptr, 0,
                         nullptr, 0, 0, nullptr, 0);
    MYSQL_RES* res = nullptr;
    if (!sql || mysql_real_query(db, sql, strlen(sql)) != 0 ||
        (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_TUNN | QDA_DBQ, ERRLVL,
                          "Unable to fetch tunnel values for webtunnel %d from DB.", slot);
        mysql_err(nullptr, db, sql, nullptr);
        quvlib_free(sql, nullptr);
        return QRV_EDBQ;
    }
    quvlib_free(sql, nullptr);
    if (mysql_num_rows(res) == 0) {
        mysql_free_result(res);
        return QRV_ENOMATCH;
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row == nullptr) {
        mysql_free_result(res);
        return QRV_EDBQ;
    }
    long dev = 0, port = 0, status = 0, op = 0, destroy = 0, ssh = 0;
    int rv = row[RC_DEVICE] == nullptr ? QRV_ENOTEXIST : 0;
    /* 65535 is no device: the registry ends before it. */
    if (rv == 0 && (parse_num(row[RC_DEVICE], 0, 65534, &dev) != 0 ||
                    parse_num(row[RC_PORT], 0, 65535, &port) != 0 ||
                    parse_num(row[RC_STATUS], TUN_NOTUSED, TUN_ERR, &status) != 0 ||
                    parse_num(row[RC_OP], -128, 127, &op) != 0 ||
                    parse_num(row[RC_DESTROY], 0, LONG_MAX, &destroy) != 0 ||
                    parse_num(row[RC_SSH], -128, 127, &ssh) != 0))
        rv = QRV_ERANGE;
    if (rv == 0 && !(device_flags((T_devid)dev).load(std::memory_order_relaxed) & POS_USED))
        rv = QRV_ENOTEXIST;
    if (rv != 0) {
        mysql_free_result(res);
        return rv;
    }
    const char* url = row[RC_URL] && *row[RC_URL] ? row[RC_URL] : nullptr;
    int cmd = op == 0 ? 0 : translate_tunnel_request(1, (int)op);
    char shown[600];
    quvlib_debug_area(0, QDA_TUNN, QDL_INFO,
                      "Read tunnel from DB - tunnel idx: %d, devid: %d, device_port: %d, requested "
                      "op: %d (real op: %d), status: %d, url: %s, destroy: %ld",
                      slot, (int)dev, (int)port, (int)op, cmd, (int)status,
                      url_for_log(url, shown, sizeof shown), destroy);

    T_tunnelinfo* t = &tunnels[slot];
    pthread_mutex_lock(&tunnels_lock);
    tunnel_wait_untaken(slot);
    const T_devid held = tunnel_device(slot).load(std::memory_order_relaxed);
    const bool fresh = held == 0;
    if (!fresh && held != (T_devid)dev) {
        pthread_mutex_unlock(&tunnels_lock);
        mysql_free_result(res);
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Reading tunnel %d from DB resulted in different device ID (%d) than "
                          "the one in memory (%d). Skipping DB read for this tunnel.",
                          slot, (int)dev, (int)held);
        return QRV_EINVDATA;
    }
    if (fresh) {
        tunnel_type(slot).store(ssh ? TUNNEL_SSH : TUNNEL_WEB, std::memory_order_relaxed);
        if (init)
            t->destroy_time = (time_t)destroy;
    }
    /* An empty text is replaced only while no reader can hold it. */
    if (url && (t->url == nullptr || (fresh && *t->url == '\0'))) {
        char* old = t->url;
        std::atomic_ref<char*>(t->url).store(quvlib_strdup(url, nullptr),
                                             std::memory_order_release);
        quvlib_free(old, nullptr);
    }
    if (fresh) {
        restore_texts(slot, (T_devid)dev, row[RC_PASSWORD]);
        /* Published last: a reader that finds the slot by its device finds
         * its texts in place. */
        tunnel_device(slot).store((T_devid)dev, std::memory_order_release);
    }
    mysql_free_result(res);
    const int held_port = tunnel_port(slot).load(std::memory_order_relaxed);
    if (held_port != 0 && held_port != port) {
        pthread_mutex_unlock(&tunnels_lock);
        quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                          "Reading tunnel %d from DB resulted in different device port (%d) than "
                          "the one in memory (%d). Partial skip of DB read for this tunnel.",
                          slot, (int)port, held_port);
        return QRV_EINVDATA;
    }
    if (held_port == 0)
        tunnel_port(slot).store((int)port, std::memory_order_relaxed);
    const T_tunnel_status now = tunnel_status(slot).load(std::memory_order_relaxed);
    if (now != TUN_NOTUSED && now != (T_tunnel_status)status)
        quvlib_debug_area(0, QDA_TUNN, WARNLVL, "Tunnel in-DB-state ignored during device read.");
    else
        tunnel_status(slot).store((T_tunnel_status)status, std::memory_order_relaxed);
    pthread_mutex_unlock(&tunnels_lock);

    if (cmd != 0) {
        rv = tunnel_post(slot, cmd, (T_devid)dev, 0);
        if (rv != 0)
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Unable to send request to tunnelar. Device tunnels functionality "
                              "may be crippled.");
        return rv; /* the row keeps its request: a later read posts it again */
    }
    if (fresh) {
        cmd = status == TUN_PREP || status == TUN_READY ? TUNCMD_WEB_AREQ_PUSHDEVICE_ON
              : status == TUN_WAITSTOP                  ? TUNCMD_WEB_AREQ_PUSHDEVICE_OFF
                                                        : 0;
        rv = cmd ? tunnel_post(slot, cmd, (T_devid)dev, 0) : 0;
        if (rv != 0)
            quvlib_debug_area(0, QDA_TUNN, ERRLVL,
                              "Unable to send auto-push request to tunnelar. Device tunnels "
                              "functionality may be crippled.");
        return rv;
    }
    quvlib_debug_area(0, QDA_TUNN, WARNLVL, "Empty change-set for tunnel %d", slot);
    return 0;
}

/* The row of slot in cols (11 items; texts borrowed). */
static void build_row(int slot, int exptime, T_linked_data* cols) {
    static const char* const names[] = {
        "id",           "id_device",     "url",      "status", "requested_op", "device_port",
        "destroy_time", "expected_time", "password", "ssh",    "proxy_url"};
    const T_tunnelinfo* t = &tunnels[slot];
    const T_devid dev = tunnel_device(slot).load(std::memory_order_relaxed);
    const bool ssh = slot >= tunnel_conf()->web_slots;
    for (int c = 0; c < 11; c++) {
        cols[c] = T_linked_data{};
        cols[c].key = KEY_NONE;
        cols[c].altname = names[c];
        cols[c].value.type = TVT_NUM;
    }
    auto text = [](T_linked_data* ld, const char* s) {
        ld->value.type = TVT_STR;
        ld->value.str = (char*)s;
        ld->value.flags = VFLAG_STATIC;
    };
    auto when = [](T_linked_data* ld, time_t at) {
        ld->value.type = at ? TVT_LONG : TVT_NONE;
        ld->value.lnum = at;
        ld->value.flags = VFLAG_UNIXTIME;
    };
    cols[0].value.num = slot + 1;
    cols[1].value.type = dev ? TVT_NUM : TVT_NONE;
    cols[1].value.num = dev;
    text(&cols[2], t->url);
    cols[3].value.num = tunnel_status(slot).load(std::memory_order_relaxed);
    cols[4].value.num = 0;
    cols[5].value.num = tunnel_port(slot).load(std::memory_order_relaxed);
    when(&cols[6], t->destroy_time);
    when(&cols[7], exptime && dev ? d_devices[dev].next_contact + TUN_EXPECT_MARGIN : 0);
    text(&cols[8], ssh ? t->otp_pwd : nullptr);
    cols[9].value.num = ssh ? 1 : 0;
    text(&cols[10], t->proxy_url);
}

/* Which of the slots 0..19 have a row; QRV_EDBQ (logged). */
static int rows_existing(MYSQL* db, bool* existing) {
    static const char sql[] = "SELECT id from tunnels;";
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(db, sql, strlen(sql)) != 0 || (res = mysql_store_result(db)) == nullptr) {
        quvlib_debug_area(0, QDA_TUNN | QDA_DBQ, ERRLVL, "Unable to read tunnels from DB.");
        mysql_err(nullptr, db, sql, nullptr);
        return QRV_EDBQ;
    }
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res)) != nullptr) {
        long id = 0;
        if (row[0] && parse_num(row[0], 1, TUNNEL_SLOTS_USED, &id) == 0)
            existing[id - 1] = true;
    }
    mysql_free_result(res);
    return 0;
}

int tunnel_dbsave(MYSQL* db, int web, int slot, int exptime, int all) {
    (void)web;
    if (db == nullptr)
        return QRV_EDBQ;
    const int configured = tunnel_slots_configured();
    bool existing[TUNNEL_SLOTS_USED] = {};
    int first = slot, last = slot;
    if (all) {
        if (rows_existing(db, existing) != 0)
            return QRV_EDBQ;
        first = 0;
        last = configured - 1;
    }
    for (int s = first; s <= last; s++) {
        if (s < 0 || s >= configured || (all && existing[s]))
            continue;
        /* The row borrows the slot's texts: built under the lock, written
         * after it. */
        T_linked_data cols[11];
        pthread_mutex_lock(&tunnels_lock);
        build_row(s, exptime, cols);
        char* sql = buildsql(db, SC_INSERT_ONEVALS, DT_WEBTUNNELS, cols, 11, 1, 0, nullptr, 0,
                             nullptr, 0, nullptr, 0, 0, nullptr, all ? 0 : 1);
        pthread_mutex_unlock(&tunnels_lock);
        if (!sql || mysql_real_query(db, sql, strlen(sql)) != 0) {
            quvlib_debug_area(0, QDA_TUNN | QDA_DBQ, ERRLVL,
                              "Unable to save webtunnel %d data in DB, SQL error follows.", s);
            mysql_err(nullptr, db, sql, nullptr);
            quvlib_free(sql, nullptr);
            return QRV_EDBQ;
        }
        quvlib_free(sql, nullptr);
    }
    if (all) {
        char sql[96];
        snprintf(sql, sizeof sql, "DELETE FROM %s WHERE %s>%d;", "tunnels", "id", configured);
        if (mysql_real_query(db, sql, strlen(sql)) != 0) {
            mysql_err(nullptr, db, sql, nullptr);
            return QRV_EDBQ;
        }
    }
    return 0;
}
