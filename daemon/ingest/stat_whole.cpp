/* stat_whole.cpp -- whole status subsections written straight into the
 * device record: the network interfaces with their counters and addresses,
 * and the PPP link's address. LAN status is not read. */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datafile.h"
#include "handlers.h"
#include "ids.h"
#include "registry.h"
#include "statvals.h"
#include "utf8.h"

#define ESC(buf, text) log_text(buf, sizeof buf, text)
#define NETDEVS_MAX 255 /* netdev_count is 8 bits wide */
#define NETDEV_TEXT_MAX 63 /* bytes of the widest text column of device_netdevs (label) */

const char* const ndstat_strings[11] = {
    "statistics/collisions", /* NDS_COLS */
    "statistics/rx_bytes",   /* NDS_RX_BYTES */
    "statistics/rx_packets", /* NDS_RX */
    "statistics/rx_errors",  /* NDS_RX_ERRS */
    "statistics/tx_bytes",   /* NDS_TX_BYTES */
    "statistics/tx_packets", /* NDS_TX */
    "statistics/tx_errors",  /* NDS_TX_ERRS */
    "\x01",                  /* NDS_MAX: never matched */
    "address",               /* the MAC address */
    "IPv4",
    "IPv6",
};

int netdev_is_cellular(const char* name, T_devtype devtype) {
    if (!name)
        return 0;
    return strcmp(name, devtype == DEVT_ZTVEKA ? "wwan0" : "usb0") == 0;
}

int phand_stat_lan(T_devid, int, char**, const T_parsed_line*, const char**, int, char**,
                   T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    return QRV_ENOTIMPLEMENTED;
}

/* The first n bytes of text into out (max + 1 bytes), each byte outside
 * well-formed UTF-8 replaced by U+FFFD (the server refuses the row of a
 * malformed text), cut to at most max bytes, never inside a character.
 * The bytes written. */
static size_t clean_text(const char* text, size_t n, char* out, size_t max) {
    /* No byte shrinks in the copy, so input past max + 3 bytes never
     * reaches out: the part is cut as the whole text would be. */
    char part[NETDEV_TEXT_MAX + 4];
    n = std::min(n, max + 3);
    memcpy(part, text, n);
    part[n] = '\0';
    return utf8_clean(part, out, SIZE_MAX, max);
}

/* Replaces *field by the first n bytes of value, made valid and cut to
 * limit - 1 bytes; 1 when it changed. */
static int set_text(T_devid devid, const char* ids, char** field, const char* value, size_t n,
                    size_t limit, const char* fmt) {
    char clean[NETDEV_TEXT_MAX + 1];
    n = clean_text(value, n, clean, limit - 1);
    if (*field && strlen(*field) == n && memcmp(*field, clean, n) == 0)
        return 0;
    char* copy = quvlib_alloc(n + 1, nullptr);
    memcpy(copy, clean, n);
    if (*field) {
        char e1[DEVTEXT_LOGSIZE], e2[DEVTEXT_LOGSIZE];
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_NOTE, fmt, ESC(e1, *field), ESC(e2, copy),
                          (int)devid, ids);
    }
    quvlib_free(*field, nullptr);
    *field = copy;
    return 1;
}

/* The record of label, appended when new; NULL when the device has no room. */
static T_netdev* find_netdev(T_devid devid, const char* ids, const char* label, size_t n,
                             int* created) {
    T_device_data* d = &d_devices[devid];
    char clean[NETDEV_TEXT_MAX + 1];
    n = clean_text(label, n, clean, NETDEV_TEXT_MAX);
    for (int i = 0; i < d->netdev_count; i++) {
        const char* l = d->netdevs[i].label;
        if (l && strlen(l) == n && memcmp(l, clean, n) == 0)
            return &d->netdevs[i];
    }
    if (d->netdev_count >= NETDEVS_MAX) {
        char esc[DEVTEXT_LOGSIZE];
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR,
                          "Too many network interfaces, ignoring interface %s. [%d:%s]",
                          ESC(esc, label), (int)devid, ids);
        return nullptr;
    }
    d->netdevs = (T_netdev*)quvlib_realloc(d->netdevs, sizeof(T_netdev) * d->netdev_count,
                                           sizeof(T_netdev) * (d->netdev_count + 1), nullptr, 0);
    T_netdev* nd = &d->netdevs[d->netdev_count++];
    nd->label = quvlib_alloc(n + 1, nullptr);
    memcpy(nd->label, clean, n);
    nd->cellular = netdev_is_cellular(nd->label, a_devices[devid].devtype);
    *created = 1;
    return nd;
}

/* One field line of an interface; the number of updates, or -1 when the
 * value is not a counter. */
static int net_field(T_devid devid, const char* ids, T_netdev* nd, const char* field,
                     const char* value) {
    int f = 0;
    while (f < 11 && (f == NDS_MAX || strcmp(field, ndstat_strings[f]) != 0))
        f++;
    if (f == 11)
        return 0;
    quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG, "Matched field %s", ndstat_strings[f]);
    T_device_data* d = &d_devices[devid];
    int upd = 0;
    if (f < NDS_MAX) {
        char* end;
        errno = 0;
        long v = strtol(value, &end, 10);
        if (end == value || v < 0 || errno == ERANGE)
            return -1;
        uint64_t now = (uint64_t)v, prev = nd->ndstat[f];
        /* A counter that went back was restarted: all of it is new traffic. */
        uint64_t inc = now >= prev ? now - prev : now;
        if (f == NDS_RX_BYTES)
            d->in_since_lasttime += inc;
        else if (f == NDS_TX_BYTES)
            d->out_since_lasttime += inc;
        nd->ndstat[f] = now;
        upd = 1;
    } else if (f == NDS_FIELD_MAC) {
        upd = set_text(devid, ids, &nd->mac, value, strlen(value), 32,
                       "Updating MAC address from \"%s\" to \"%s\". [%d:%s]");
    } else {
        const int v6 = f == NDS_FIELD_IPV6;
        const char* slash = strchr(value, '/');
        size_t n = slash ? (size_t)(slash - value) : strlen(value);
        if (slash && slash[1] != '\0') {
            int len = atoi(slash + 1);
            int* held = v6 ? &nd->pref : &nd->mask;
            if (len != *held) {
                *held = len;
                upd++;
            }
        }
        upd += set_text(devid, ids, v6 ? &nd->ipv6 : &nd->ipv4, value, n, v6 ? 48 : 16,
                        v6 ? "Updating IPv6 address from \"%s\" to \"%s\". [%d:%s]"
                           : "Updating IPv4address from \"%s\" to \"%s\". [%d:%s]");
    }
    if (upd && nd->dataver < d->netdev_dataver)
        nd->dataver = d->netdev_dataver;
    return upd;
}

/* Logs a line the report skips; QRV_EPARSE. */
static int bad_line(T_devid devid, const char* ids, const char* fmt, const char* text) {
    char esc[DEVTEXT_LOGSIZE];
    quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN, fmt, ESC(esc, text), (int)devid, ids);
    return QRV_EPARSE;
}

int phand_stat_net(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int,
                   char**, T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    T_device_data* d = &d_devices[devid];
    char ids[8];
    didstr_fast(ids, devid);
    int rv = 0, created = 0, upd = 0;
    if (!ddstr || !*ddstr) {
        rv = QRV_EINVAL;
    } else {
        d->netdev_dataver++;
        for (int i = 0; i < d->netdev_count; i++)
            d->netdevs[i].active = 0;
        T_netdev* cur = nullptr;
        const char* cur_name = nullptr; /* the interface of the previous line */
        size_t cur_len = 0;
        char* save = nullptr;
        for (char* line = strtok_r(*ddstr, "\n", &save); line;
             line = strtok_r(nullptr, "\n", &save)) {
            char* colon = strchr(line, ':');
            char* value = colon ? colon + 1 : line + strlen(line);
            if (colon)
                *colon = '\0';
            while (*value == ' ' || *value == '\t')
                value++;
            char* slash = strchr(line, '/');
            if (!slash) {
                /* A bad line costs only itself: later interfaces still count. */
                rv = bad_line(devid, ids, "Skipping bad interface line: %s [%d:%s]", line);
                continue;
            }
            size_t n = (size_t)(slash - line);
            if (!cur_name || n != cur_len || memcmp(cur_name, line, n) != 0) {
                cur = find_netdev(devid, ids, line, n, &created);
                cur_name = line;
                cur_len = n;
            }
            if (!cur)
                continue;
            cur->active = 1;
            if (*value == '\0')
                continue;
            int u = net_field(devid, ids, cur, slash + 1, value);
            if (u < 0) {
                rv = bad_line(devid, ids, "Skipping bad interface counter: %s [%d:%s]", value);
                continue;
            }
            upd += u;
        }
    }
    int diff = 0;
    for (int i = 0; i < d->netdev_count; i++)
        diff += d->netdevs[i].active != d->netdevs[i].dbactive;
    if (created || upd || diff)
        deviceflag_add(devid, MEM_DIRTY);
    if (upd || diff)
        d->netdev_dataver_updates = d->netdev_dataver;
    return rv;
}

int phand_file_pppip(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int,
                     char**, T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (!ddstr || !*ddstr)
        return QRV_EINVAL;
    char ids[8], esc[DEVTEXT_LOGSIZE];
    didstr_fast(ids, devid);
    char* text = *ddstr;
    char* p = text;
    int good = 0;
    while (good < 4) {
        char* end;
        errno = 0;
        long v = strtol(p, &end, 10);
        if (end == p || v < 0 || v > 255 || (good == 0 && v == 0) || errno == ERANGE)
            break;
        good++;
        p = end;
        if (good < 4) {
            if (*p != '.')
                break;
            p++;
        }
    }
    if (good < 4) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR,
                          "Invalid PPP IP address from device (IP:%s). [%d:%s]", ESC(esc, text),
                          (int)devid, ids);
        return QRV_EINVDATA;
    }
    if (*p != '\0' && *p != '\n')
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN,
                          "Incorrectly-ending PPP IP from device (IP:%s). [%d:%s]", ESC(esc, text),
                          (int)devid, ids);
    *p = '\0';
    T_device_data* d = &d_devices[devid];
    int changed = 0;
    for (int i = 0; i < d->netdev_count; i++) {
        T_netdev* nd = &d->netdevs[i];
        if (!nd->label || strcmp(nd->label, "ppp0") != 0 || !nd->ipv4 ||
            strcmp(nd->ipv4, text) == 0)
            continue;
        quvlib_free(nd->ipv4, nullptr);
        nd->ipv4 = quvlib_strdup(text, nullptr);
        d->netdev_dataver++;
        /* The record's version tells the write-back that its row is stale. */
        nd->dataver = d->netdev_dataver;
        changed = 1;
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_INFO,
                          "Updating IPv4 address for ppp0 device to %s. [%d:%s]", text, (int)devid,
                          ids);
    }
    if (changed) {
        deviceflag_add(devid, MEM_DIRTY);
        d->netdev_dataver_updates = d->netdev_dataver;
    }
    return 0;
}
