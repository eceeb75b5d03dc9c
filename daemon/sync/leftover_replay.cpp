/* leftover_replay.cpp -- the start-up's first database step: the file a
 * stop kept (leftover.h) written through the write-back's own column
 * descriptions and the bulk executor, before anything is read back, so the
 * registry loads what the agents were told is stored.
 *
 * The file holds values the agents reported and were answered for; they
 * are newer than anything the database can hold for those columns, so they
 * are written over it, as the stop's drain would have. Every record is
 * checked before the first statement; a file that fails is put aside. A
 * row the server refuses for its content is logged and dropped by the
 * executor, as the write-back drops it. A batch that fails otherwise is
 * written row by row: the rows failing alone are logged (device and column,
 * never the value) and the file is put aside once the rest is written. A
 * lost connection leaves the file in place and stops the start-up. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>

#include "keytarget.h"
#include "leftover.h"
#include "lifecycle.h"
#include "todb_keys.h"
#include "todb_netdevs.h"
#include "todb_register.h"
#include "todb_syncer.h"

#define LO_FILE_MAX (512L << 20) /* beyond any registry's changes */
#define LO_BATCH 1000

/* One value row as the executor reads it. */
struct T_lo_row {
    int id;
    T_colval v;
};

/* 0, or -1 when the file stays where it is. */
static int set_aside(const std::string& path, const char* why) {
    std::string aside = path + ".refused." + std::to_string((long long)time(nullptr));
    int moved = rename(path.c_str(), aside.c_str()) == 0;
    quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_CRIT | QDL_NOTHROTTLE,
                      "Start-up: kept write-back file %s: %s; %s.", path.c_str(), why,
                      moved ? ("kept aside as " + aside).c_str() : "it cannot be moved aside");
    return moved ? 0 : -1;
}

/* The file's text; 0, 1 when there is none, -1 when it cannot be read. */
static int read_whole(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? 1 : -1;
    struct stat st;
    int rv = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= LO_FILE_MAX ? 0 : -1;
    if (rv == 0) {
        text->resize((size_t)st.st_size);
        size_t done = 0;
        while (done < text->size()) {
            ssize_t n = read(fd, &(*text)[done], text->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        rv = done == text->size() ? 0 : -1;
    }
    close(fd);
    return rv;
}

/* The value column of a record, or NULL when the record names none. */
static const T_stuff_db_columndata* value_column(const T_lo_val& v, T_sqltable* table) {
    static T_stuff_db_columndata stats[VSTAT_COLS];
    if (v.kind == LO_STAT) {
        if (v.key < 0 || v.key >= VSTAT_COLS)
            return nullptr;
        const T_statcol& c = vstat_cols[v.key];
        stats[v.key] = todb_col(c.column, c.type, nullptr, 0, 0, c.flags);
        *table = DT_DEVSTATS;
        return &stats[v.key];
    }
    if (v.kind == LO_CUSTOM) {
        if (v.key < 0 || v.key >= CS_TYPES * CUST_VALUES)
            return nullptr;
        *table = DT_CUSTOM_DATA;
        return &cs_data[v.key / CUST_VALUES][v.key % CUST_VALUES].coldata[1];
    }
    if (v.key <= 0 || v.key >= TDB_KEYCOLS || !oc_data[v.key].enabled)
        return nullptr;
    *table = oc_data[v.key].table;
    return &oc_data[v.key].coldata[1];
}

/* The text of a record as its column's type; 0, or -1 when it is not one. */
static int to_colval(T_valtype type, const T_lo_text& t, T_colval* out) {
    memset(out, 0, sizeof *out);
    if (type == TVT_STR) {
        out->str = t.has ? const_cast<char*>(t.s.c_str()) : nullptr;
        return t.has && strlen(out->str) != t.s.size() ? -1 : 0;
    }
    if (!t.has || t.s.empty())
        return -1;
    const char* s = t.s.c_str();
    char* end = nullptr;
    errno = 0;
    switch (type) {
    case TVT_NUM:
    case TVT_SBOOL: {
        long long n = strtoll(s, &end, 10);
        if (n < INT32_MIN || n > INT32_MAX)
            return -1;
        out->num = (int)n;
        break;
    }
    case TVT_LONG:
        out->lnum = strtoll(s, &end, 10);
        break;
    case TVT_ULONG:
        if (s[0] == '-')
            return -1;
        out->bnum = strtoull(s, &end, 10);
        break;
    case TVT_FLO:
        out->real = strtod(s, &end);
        if (!std::isfinite(out->real))
            return -1;
        break;
    default:
        return -1;
    }
    return errno == 0 && *end == '\0' ? 0 : -1;
}

/* Every record names what this daemon writes, in its column's form. */
static int check_all(const T_leftover& lo) {
    for (const T_lo_val& v : lo.vals) {
        T_sqltable table;
        const T_stuff_db_columndata* col = value_column(v, &table);
        T_colval cv;
        if (!col || to_colval(col->valtype, v.value, &cv) != 0)
            return -1;
    }
    for (const T_lo_reg& r : lo.regs)
        if (r.devid.size() != 4 || r.dev_token.size() >= DEV_TOKEN_SIZE ||
            r.cert_token.size() >= DEV_TOKEN_SIZE || strlen(r.devid.c_str()) != 4 ||
            strlen(r.dev_token.c_str()) != r.dev_token.size() ||
            strlen(r.cert_token.c_str()) != r.cert_token.size() ||
            (r.machine_id.has && strlen(r.machine_id.s.c_str()) != r.machine_id.s.size()))
            return -1;
    auto plain = [](const T_lo_text& t) { return !t.has || strlen(t.s.c_str()) == t.s.size(); };
    for (const T_lo_iface& f : lo.ifaces)
        if (!plain(f.label) || !plain(f.mac) || !plain(f.ipv4) || !plain(f.ipv6))
            return -1;
    for (const T_lo_sim& s : lo.sims)
        if (s.iccid.empty() || s.iccid.size() > 20 || strlen(s.iccid.c_str()) != s.iccid.size())
            return -1;
    for (const T_lo_prof& p : lo.profs)
        for (const auto& kv : p.values)
            if (strlen(kv.second.c_str()) != kv.second.size())
                return -1;
    return 0;
}

/* One statement's frame over an array of rows. */
struct T_lo_stmt {
    const char* label;
    const char* sql;
    T_sqltable table;
    short reset_when;
    data_convert_callback callb;
};

static long run_once(void* stk, MYSQL* db, const T_lo_stmt& st, T_stuff_db_columndata* cols,
                     unsigned short ncols, char* first, size_t n) {
    for (unsigned short c = 0; c < ncols; c++)
        cols[c].array_start = first;
    int tableid = st.table;
    return db_prepstuffer(stk, "leftover_replay", st.label, db, st.sql, 1, &tableid,
                          const_cast<const char**>(G_dbtbl), ncols, cols, nullptr, (unsigned)n,
                          nullptr, nullptr, 0, 0, st.reset_when, 0, st.callb);
}

/* Writes n rows of stride bytes at base in batches; a refused batch row by
 * row, the refused rows' positions added to *refused. 0, or -1 when the
 * connection is gone. */
static int run_rows(void* stk, MYSQL* db, const T_lo_stmt& st, T_stuff_db_columndata* cols,
                    unsigned short ncols, char* base, size_t stride, size_t n,
                    std::vector<size_t>* refused) {
    for (size_t first = 0; first < n; first += LO_BATCH) {
        size_t count = n - first < LO_BATCH ? n - first : LO_BATCH;
        if (run_once(stk, db, st, cols, ncols, base + first * stride, count) >= 0)
            continue;
        if (mysql_ping(db) != 0)
            return -1;
        for (size_t i = first; i < first + count; i++) {
            if (run_once(stk, db, st, cols, ncols, base + i * stride, 1) >= 0)
                continue;
            if (mysql_ping(db) != 0)
                return -1;
            refused->push_back(i);
        }
    }
    return 0;
}

static T_stuff_db_columndata lo_col(const char* name, T_valtype type, size_t offset, size_t stride,
                                    int flags) {
    return todb_col(name, type, nullptr, offset, stride, flags);
}

/* What becomes of a device's records besides its registration. */
enum { DEV_WRITE = 0, DEV_REFUSED = 1, DEV_GONE = 2 };

static const char* opt_str(const T_lo_text& t) {
    return t.has ? t.s.c_str() : nullptr;
}

/* The five rows of each new device, as the registration step writes them;
 * refused devices marked in bad. */
static int write_regs(void* stk, MYSQL* db, const T_leftover& lo, std::vector<char>* bad,
                      int* refused) {
    /* Sizes checked before: every text fits its field. */
    std::vector<T_reg_row> rows(lo.regs.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const T_lo_reg& r = lo.regs[i];
        T_reg_row* w = &rows[i];
        memset(w, 0, sizeof *w);
        w->id = r.id;
        w->dev_type = r.dev_type;
        w->mongrp = 1;
        w->agent_profile = r.agent_profile;
        w->config_profile = r.config_profile;
        w->devid_p = w->devid;
        w->dev_token_p = w->dev_token;
        w->cert_token_p = w->cert_token;
        w->machine_id = const_cast<char*>(opt_str(r.machine_id));
        memcpy(w->devid, r.devid.c_str(), r.devid.size() + 1);
        memcpy(w->dev_token, r.dev_token.c_str(), r.dev_token.size() + 1);
        memcpy(w->cert_token, r.cert_token.c_str(), r.cert_token.size() + 1);
    }
    const size_t z = sizeof(T_reg_row);
    for (const T_reg_insert& ins : reg_inserts) {
        T_lo_stmt st{"reg", sql_prep_insert_ondupkey, ins.table, 1, nullptr};
        T_stuff_db_columndata cols[REG_MAX_COLS];
        memcpy(cols, ins.cols, ins.ncols * sizeof *cols);
        std::vector<size_t> no;
        if (run_rows(stk, db, st, cols, ins.ncols, (char*)rows.data(), z, rows.size(), &no) != 0)
            return -1;
        for (size_t i : no) {
            if (!(*bad)[rows[i].id])
                (*refused)++;
            (*bad)[rows[i].id] = DEV_REFUSED;
            quvlib_debug_area(rows[i].id, QDA_DBQ | QDA_DEVREG, QDL_ERR | QDL_NOTHROTTLE,
                              "Start-up: registration of device %d (%s) refused by the DB.",
                              rows[i].id, G_dbtbl[ins.table]);
        }
    }
    return 0;
}

/* head, which ends in "IN (", run for the devices in batches, each row of
 * the results to each; 0, or -1. */
template <class F>
static int select_devices(MYSQL* db, const std::string& head, const std::vector<int>& devs,
                          F each) {
    for (size_t first = 0; first < devs.size(); first += LO_BATCH) {
        std::string sql = head;
        for (size_t i = first; i < devs.size() && i < first + LO_BATCH; i++)
            sql += (i > first ? "," : "") + std::to_string(devs[i]);
        sql += ")";
        if (mysql_real_query(db, sql.data(), sql.size()) != 0)
            return -1;
        MYSQL_RES* res = mysql_store_result(db);
        if (!res)
            return -1;
        while (MYSQL_ROW row = mysql_fetch_row(res))
            each(row);
        mysql_free_result(res);
    }
    return 0;
}

/* Devices of the file whose row is missing or marked deleted (the user
 * interface deleted them since the stop) marked DEV_GONE, their count in
 * *gone: an insert-or-update of their records would make bare rows of
 * them, which the registry would load as devices. 0, or -1. */
static int mark_gone(MYSQL* db, const T_leftover& lo, std::vector<char>* bad, int* gone) {
    std::vector<char> named(DEVID_SLOTS, 0);
    for (const T_lo_val& v : lo.vals)
        named[v.id] = 1;
    for (const T_lo_iface& f : lo.ifaces)
        named[f.dev] = 1;
    for (const T_lo_umod& m : lo.umods)
        named[m.dev] = 1;
    for (const T_lo_sim& s : lo.sims)
        named[s.dev] = 1;
    std::vector<int> devs;
    for (int i = 1; i < DEVID_SLOTS; i++)
        if (named[i] && (*bad)[i] == DEV_WRITE)
            devs.push_back(i);
    std::vector<char> alive(DEVID_SLOTS, 0);
    if (select_devices(db,
                       "SELECT id_device FROM " + std::string(G_dbtbl[DT_DEVICES]) +
                           " WHERE deleted = 0 AND id_device IN (",
                       devs, [&alive](MYSQL_ROW row) {
                           long id = row[0] ? strtol(row[0], nullptr, 10) : 0;
                           if (id > 0 && id < DEVID_SLOTS)
                               alive[id] = 1;
                       }) != 0)
        return -1;
    for (int dev : devs)
        if (!alive[dev]) {
            (*bad)[dev] = DEV_GONE;
            (*gone)++;
        }
    return 0;
}

/* The kept values, one statement per column and batch. */
static int write_vals(void* stk, MYSQL* db, const T_leftover& lo, const std::vector<char>& bad,
                      int* refused) {
    std::map<std::pair<int, int>, std::vector<T_lo_row>> groups;
    for (const T_lo_val& v : lo.vals) {
        T_sqltable table;
        const T_stuff_db_columndata* col = value_column(v, &table);
        if (bad[v.id] != DEV_WRITE) {
            *refused += bad[v.id] == DEV_REFUSED;
            continue;
        }
        T_lo_row row{v.id, {}};
        to_colval(col->valtype, v.value, &row.v);
        groups[{v.kind, v.key}].push_back(row);
    }
    for (auto& [which, rows] : groups) {
        T_sqltable table;
        T_lo_val probe{0, which.first, which.second, {}};
        T_stuff_db_columndata cols[2] = {
            lo_col("id_device", TVT_NUM, offsetof(T_lo_row, id), sizeof(T_lo_row), 0),
            *value_column(probe, &table)};
        cols[1].offset = offsetof(T_lo_row, v);
        cols[1].element_size = sizeof(T_lo_row);
        T_lo_stmt st =
            which.first != LO_KEY
                ? T_lo_stmt{"vals", sql_prep_insert_ondupkey, table, 2, nullptr}
                : T_lo_stmt{"key", sql_prep_insert_ondupkey, table, 3, db_val_transform_wrapper};
        std::vector<size_t> no;
        if (run_rows(stk, db, st, cols, 2, (char*)rows.data(), sizeof(T_lo_row), rows.size(),
                     &no) != 0)
            return -1;
        for (size_t i : no)
            quvlib_debug_area(rows[i].id, QDA_DBQ | QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                              "Start-up: kept value of device %d refused by the DB (%s.%s).",
                              rows[i].id, G_dbtbl[table], cols[1].columnname);
        *refused += (int)no.size();
    }
    return 0;
}

/* Interfaces with a row updated by id, new ones inserted with the next ids
 * and their first daily-traffic row, as the interface steps write them. */
/* An interface by device and label (NULL apart from every text). */
typedef std::map<std::tuple<int, int, std::string>, int> T_lo_ifmap;

/* The rows the devices of new interfaces have already: an earlier start
 * that lost its connection may have inserted them. 0, or -1. */
static int stored_ifaces(MYSQL* db, const T_leftover& lo, const std::vector<char>& bad,
                         T_lo_ifmap* ids) {
    std::vector<int> devs;
    for (const T_lo_iface& f : lo.ifaces)
        if (f.id == 0 && !bad[f.dev] && (devs.empty() || devs.back() != f.dev))
            devs.push_back(f.dev);
    return select_devices(
        db,
        "SELECT id, id_device, label FROM " + std::string(G_dbtbl[DT_NETDEVS]) +
            " WHERE id_device IN (",
        devs, [ids](MYSQL_ROW row) {
            if (row[0] && row[1])
                (*ids)[{atoi(row[1]), row[2] != nullptr, row[2] ? row[2] : ""}] = atoi(row[0]);
        });
}

static int write_ifaces(void* stk, MYSQL* db, const T_leftover& lo, const std::vector<char>& bad,
                        int* refused) {
    long long next = 0;
    T_lo_ifmap have;
    for (const T_lo_iface& f : lo.ifaces)
        if (f.id == 0 && !bad[f.dev]) {
            next = stored_ifaces(db, lo, bad, &have) == 0 ? netdev_max_id(db) : -1;
            break;
        }
    if (next < 0 && mysql_ping(db) != 0)
        return -1;
    std::vector<T_nd_row> old_rows, new_rows;
    for (const T_lo_iface& f : lo.ifaces) {
        if (bad[f.dev] == DEV_GONE)
            continue;
        /* No id to give: the new interfaces count as refused. */
        if (bad[f.dev] || (f.id == 0 && next < 0)) {
            (*refused)++;
            continue;
        }
        int id = f.id;
        if (id == 0) {
            auto found = have.find({f.dev, f.label.has, f.label.s});
            id = found != have.end() ? found->second : 0;
        }
        T_nd_row r;
        memset(&r, 0, sizeof r);
        r.id = id != 0 ? id : (int)++next;
        r.id_device = f.dev;
        r.label = const_cast<char*>(opt_str(f.label));
        r.mac = const_cast<char*>(opt_str(f.mac));
        r.ipv4 = const_cast<char*>(opt_str(f.ipv4));
        r.ipv6 = const_cast<char*>(opt_str(f.ipv6));
        r.mask = f.mask;
        r.pref = f.pref;
        r.cellular = f.cellular;
        r.active = f.active;
        memcpy(r.ndstat, f.stats, sizeof r.ndstat);
        (id != 0 ? old_rows : new_rows).push_back(r);
    }
    /* Every column of a new row for both: a stored row's active flag may be
     * what changed. */
    const size_t z = sizeof(T_nd_row);
    T_stuff_db_columndata cols[NETDEV_MAX_COLS];
    int nc = netdev_cols(nullptr, 1, cols);
    std::vector<size_t> no;
    T_lo_stmt upd{"ifupd", sql_prep_insert_ondupkey, DT_NETDEVS, 2, nullptr};
    if (run_rows(stk, db, upd, cols, (unsigned short)nc, (char*)old_rows.data(), z, old_rows.size(),
                 &no) != 0)
        return -1;
    size_t refused_old = no.size();
    T_lo_stmt ins{"ifnew", sql_prep_insert_ondupkey, DT_NETDEVS, 2, nullptr};
    if (run_rows(stk, db, ins, cols, (unsigned short)nc, (char*)new_rows.data(), z, new_rows.size(),
                 &no) != 0)
        return -1;
    /* The first daily-traffic row of each new interface that got its row. */
    std::vector<T_nd_row> stored;
    std::vector<char> lost(new_rows.size(), 0);
    for (size_t i = refused_old; i < no.size(); i++)
        lost[no[i]] = 1;
    for (size_t i = 0; i < new_rows.size(); i++)
        if (!lost[i])
            stored.push_back(new_rows[i]);
    char sql[512];
    snprintf(sql, sizeof sql,
             "INSERT INTO %s (netdev, time, tx_bytes, rx_bytes, tx_bytes_totals, "
             "rx_bytes_totals) VALUES (?, '1970-01-01', 0, 0, ?, ?) ON DUPLICATE KEY UPDATE "
             "tx_bytes_totals = VALUES(tx_bytes_totals), rx_bytes_totals = VALUES(rx_bytes_totals)",
             G_dbtbl[DT_NETDEV_DAILY_TRAFFIC]);
    T_stuff_db_columndata tcols[3];
    netdev_traffic_cols(nullptr, tcols);
    for (size_t first = 0; first < stored.size(); first += LO_BATCH) {
        size_t n = stored.size() - first < LO_BATCH ? stored.size() - first : LO_BATCH;
        for (auto& c : tcols)
            c.array_start = &stored[first];
        const int tableids[] = {DT_NETDEV_DAILY_TRAFFIC};
        if (db_prepstuffer(stk, "leftover_replay", "traffic", db, sql, 1, tableids,
                           const_cast<const char**>(G_dbtbl), 3, tcols, nullptr, (unsigned)n,
                           nullptr, nullptr, 0, 0, 1, 1, nullptr) < 0) {
            if (mysql_ping(db) != 0)
                return -1;
            (*refused)++;
        }
    }
    if (!no.empty())
        quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                          "Start-up: %d kept interfaces refused by the DB.", (int)no.size());
    *refused += (int)no.size();
    return 0;
}

/* Module additions and removals, as the module step writes them. */
static int write_umods(void* stk, MYSQL* db, const T_leftover& lo, const std::vector<char>& bad,
                       int* refused) {
    std::vector<T_lo_umod> ops[2];
    for (const T_lo_umod& m : lo.umods) {
        if (bad[m.dev] != DEV_WRITE)
            *refused += bad[m.dev] == DEV_REFUSED;
        else
            ops[m.add].push_back(m);
    }
    const size_t z = sizeof(T_lo_umod);
    T_stuff_db_columndata cols[2] = {lo_col("id_device", TVT_NUM, offsetof(T_lo_umod, dev), z, 0),
                                     lo_col("module", TVT_NUM, offsetof(T_lo_umod, module), z, 0)};
    const T_lo_stmt st[2] = {{"umdel", sql_prep_delete_where_in, DT_DEVUMS, 2, nullptr},
                             {"umadd", sql_prep_insert_ondupkey, DT_DEVUMS, 2, nullptr}};
    for (int add = 0; add < 2; add++) {
        std::vector<size_t> no;
        if (run_rows(stk, db, st[add], cols, 2, (char*)ops[add].data(), z, ops[add].size(), &no) !=
            0)
            return -1;
        for (size_t i : no)
            quvlib_debug_area(ops[add][i].dev, QDA_DBQ | QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                              "Start-up: kept module change of device %d refused by the DB.",
                              ops[add][i].dev);
        *refused += (int)no.size();
    }
    return 0;
}

struct T_lo_simrow {
    const char* iccid;
    int dev;
    long seen;
};

static int write_sims(void* stk, MYSQL* db, const T_leftover& lo, const std::vector<char>& bad,
                      int* refused) {
    std::vector<T_lo_simrow> rows;
    for (const T_lo_sim& s : lo.sims)
        if (bad[s.dev] != DEV_GONE)
            rows.push_back({s.iccid.c_str(), s.dev, (long)s.seen});
    const size_t z = sizeof(T_lo_simrow);
    T_stuff_db_columndata cols[] = {
        lo_col("iccid", TVT_STR, offsetof(T_lo_simrow, iccid), z, 0),
        lo_col("device_last_seen", TVT_NUM, offsetof(T_lo_simrow, dev), z, 0),
        lo_col("last_seen_date", TVT_LONG, offsetof(T_lo_simrow, seen), z, PSF_UNIXTIME)};
    T_lo_stmt st{"sim", sql_prep_insert_ondupkey, DT_SIM_CARDS, 1, nullptr};
    std::vector<size_t> no;
    if (run_rows(stk, db, st, cols, 3, (char*)rows.data(), z, rows.size(), &no) != 0)
        return -1;
    if (!no.empty())
        quvlib_debug_area(0, QDA_DBQ | QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                          "Start-up: %d kept SIM cards refused by the DB.", (int)no.size());
    *refused += (int)no.size();
    return 0;
}

struct T_lo_valrow {
    int profile, key;
    const char* value;
};

/* One try of a profile's rows replaced in a transaction, on the session
 * that starts it (reconnection off): 0, 1 refused by the server, -1 the
 * session lost (the server rolled back, or committed before the reply was
 * lost: the replacement runs the same twice). */
static int replace_once(void* stk, MYSQL* db, const T_lo_stmt& st, T_stuff_db_columndata* cols,
                        std::vector<T_lo_valrow>& rows, const std::string& del) {
    unsigned long tid = mysql_thread_id(db);
    int ok = mysql_query(db, "START TRANSACTION") == 0 &&
             mysql_real_query(db, del.data(), del.size()) == 0;
    for (size_t first = 0; ok && first < rows.size(); first += LO_BATCH) {
        size_t n = rows.size() - first < LO_BATCH ? rows.size() - first : LO_BATCH;
        ok = run_once(stk, db, st, cols, 3, (char*)&rows[first], n) >= 0 &&
             mysql_thread_id(db) == tid;
    }
    ok = ok && mysql_thread_id(db) == tid && mysql_query(db, "COMMIT") == 0;
    if (ok)
        return 0;
    if (mysql_ping(db) != 0 || mysql_thread_id(db) != tid)
        return -1;
    mysql_query(db, "ROLLBACK");
    return 1;
}

/* One profile's rows replaced: 0, 1 refused, -1 the connection gone. */
static int replace_profile(void* stk, MYSQL* db, const T_lo_prof& p) {
    std::vector<T_lo_valrow> rows;
    for (const auto& [key, value] : p.values)
        rows.push_back({p.id, key, value.c_str()});
    const size_t z = sizeof(T_lo_valrow);
    T_stuff_db_columndata cols[] = {
        lo_col("profile_id", TVT_NUM, offsetof(T_lo_valrow, profile), z, 0),
        lo_col("key_name", TVT_NUM, offsetof(T_lo_valrow, key), z, 0),
        lo_col("key_value", TVT_STR, offsetof(T_lo_valrow, value), z, 0)};
    T_lo_stmt st{"prof", sql_prep_insert_simple, DT_CONF_VALUES, 5, nullptr};
    std::string del = "DELETE FROM " + std::string(G_dbtbl[DT_CONF_VALUES]) +
                      " WHERE profile_id=" + std::to_string(p.id);
    my_bool reconnect = 1, off = 0;
    mysql_get_optionv(db, MYSQL_OPT_RECONNECT, &reconnect);
    int r = -1;
    /* A lost session once more on a new one, which a lost session gives
     * only on the second ping. */
    for (int tries = 0; tries < 2 && r < 0; tries++) {
        if (tries > 0 && mysql_ping(db) != 0 && mysql_ping(db) != 0)
            break;
        mysql_optionsv(db, MYSQL_OPT_RECONNECT, &off);
        r = replace_once(stk, db, st, cols, rows, del);
        mysql_optionsv(db, MYSQL_OPT_RECONNECT, &reconnect);
    }
    return r;
}

static int write_profs(void* stk, MYSQL* db, const T_leftover& lo, int* refused) {
    for (const T_lo_prof& p : lo.profs) {
        int r = replace_profile(stk, db, p);
        if (r < 0)
            return -1;
        if (r > 0) {
            quvlib_debug_area(0, QDA_DBQ | QDA_PROF, QDL_ERR | QDL_NOTHROTTLE,
                              "Start-up: kept values of profile %d refused by the DB.", p.id);
            (*refused)++;
        }
    }
    return 0;
}

int leftover_replay(void* stack_top, MYSQL* db) {
    std::string path = leftover_path(), text;
    if (path.empty())
        return 0;
    int rd = read_whole(path, &text);
    if (rd == 1)
        return 0;
    char version[24];
    snprintf(version, sizeof version, "%hu.%hu.%hu.%hu", quvex_version[0], quvex_version[1],
             quvex_version[2], quvex_version[3]);
    T_leftover lo;
    int parsed = rd == 0 ? leftover_parse(text.data(), text.size(), version, &lo) : -2;
    std::string().swap(text); /* its memory back before the rows are built */
    /* The write-back thread has not set up its statements yet. */
    todb_prepare();
    todb_keycols_setup();
    if (rd != 0 || parsed != 0 || check_all(lo) != 0) {
        set_aside(path, rd != 0        ? "not readable"
                        : parsed == -1 ? "of another form or daemon version, not written to DB"
                                       : "corrupt, not written to DB");
        return 0;
    }
    std::vector<char> bad(DEVID_SLOTS, DEV_WRITE);
    int refused = 0, gone = 0;
    if (write_regs(stack_top, db, lo, &bad, &refused) != 0 || mark_gone(db, lo, &bad, &gone) != 0 ||
        write_vals(stack_top, db, lo, bad, &refused) != 0 ||
        write_ifaces(stack_top, db, lo, bad, &refused) != 0 ||
        write_umods(stack_top, db, lo, bad, &refused) != 0 ||
        write_sims(stack_top, db, lo, bad, &refused) != 0 ||
        write_profs(stack_top, db, lo, &refused) != 0) {
        quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_CRIT | QDL_NOTHROTTLE,
                          "Start-up: DB connection lost while writing the kept write-back file "
                          "%s; it stays for the next start.",
                          path.c_str());
        return QRV_EDBQ;
    }
    if (gone > 0)
        quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_WARN | QDL_NOTHROTTLE,
                          "Start-up: kept records of %d devices deleted since the stop passed "
                          "over.",
                          gone);
    /* A file written that stays would be written again by the next start,
     * over what this run stores meanwhile: this start does not go on. */
    if (refused > 0)
        return set_aside(path,
                         (std::to_string(refused) + " records refused by the DB, the rest written")
                             .c_str()) == 0
                   ? 0
                   : QRV_EFAIL;
    if (unlink(path.c_str()) != 0) {
        quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_CRIT | QDL_NOTHROTTLE,
                          "Start-up: kept write-back file %s written to DB but not removed "
                          "(%s); the start stops, as the next one would write its older values "
                          "again.",
                          path.c_str(), strerror(errno));
        return QRV_EFAIL;
    }
    quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_WARN | QDL_NOTHROTTLE,
                      "Start-up: %d new devices, %d values, %d interfaces, %d module changes, "
                      "%d SIM cards and %d profiles kept by the last stop written to DB.",
                      (int)lo.regs.size(), (int)lo.vals.size(), (int)lo.ifaces.size(),
                      (int)lo.umods.size(), (int)lo.sims.size(), (int)lo.profs.size());
    return 0;
}
