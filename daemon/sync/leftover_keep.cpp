/* leftover_keep.cpp -- the stop's last resort when its drain could not write
 * everything: the same pending state the drain waits for (the devices'
 * flags and change bits, the profiles' synced state, the changed SIM
 * cards) read once more, no thread but this one left, and what the write
 * steps would have written kept in the file of leftover.h. What has no form
 * in the file (modules, keys naming a registry entry not yet stored,
 * profiles without a database row) is counted as lost. Both counts
 * are logged at CRIT and make the exit status a failure. */
#include <cstdio>
#include <cstring>

#include "simcards.h"
#include "keytarget.h"
#include "leftover.h"
#include "lifecycle.h"
#include "netdev.h"
#include "newfile.h"
#include "todb_cols.h"
#include "todb_keys.h"
#include "todb_register.h"

#define KEYBIT(k) (1u << ((k)-1))

static int stop_unwritten;

int leftover_unwritten() {
    return stop_unwritten;
}

std::string leftover_path() {
    return g_quvpath[0] ? std::string(g_quvpath) + "/unwritten_writeback" : std::string();
}

/* A device the write-back will still write: in use, not being deleted. */
static int device_writable(T_devid dev) {
    if (!valid_devid(dev))
        return 0;
    uint16_t f = device_flags(dev).load(std::memory_order_relaxed);
    return (f & POS_USED) && !(f & DELETED);
}

int leftover_simcards_pending() {
    simpletable_lock(DT_SIM_CARDS);
    int n = 0;
    for (int k = 0; k < simcards_changed_elems; k++)
        n += device_writable(simcards[simcards_changed[k]].last_seen);
    simpletable_unlock(DT_SIM_CARDS);
    return n;
}

/* The value of type at addr as its column's text. */
static T_lo_text value_text(T_valtype type, const void* addr) {
    T_lo_text t{1, {}};
    char buf[40];
    switch (type) {
    case TVT_NUM:
    case TVT_SBOOL: {
        int v;
        memcpy(&v, addr, sizeof v);
        t.s = std::to_string(v);
        break;
    }
    case TVT_LONG: {
        int64_t v;
        memcpy(&v, addr, sizeof v);
        t.s = std::to_string(v);
        break;
    }
    case TVT_ULONG: {
        uint64_t v;
        memcpy(&v, addr, sizeof v);
        t.s = std::to_string(v);
        break;
    }
    case TVT_FLO: {
        double v;
        memcpy(&v, addr, sizeof v);
        snprintf(buf, sizeof buf, "%.17g", v);
        t.s = buf;
        break;
    }
    case TVT_STR: {
        const char* s;
        memcpy(&s, addr, sizeof s);
        if (s)
            t.s = s;
        else
            t.has = 0;
        break;
    }
    default:
        t.has = 0;
        break;
    }
    return t;
}

/* The changed custom slots of a device. */
static void keep_custom(T_devid dev, const T_cust_vector* cv, T_leftover* lo) {
    static const T_valtype types[CS_TYPES] = {TVT_LONG, TVT_STR, TVT_FLO};
    for (int t = 0; t < CS_TYPES; t++)
        for (int s = 0; s < CUST_VALUES; s++) {
            if (!(cv->mask_upd[t] & (1u << s)))
                continue;
            const void* addr = t == CS_TYPE_NUM   ? (const void*)&cv->nums[s]
                               : t == CS_TYPE_TXT ? (const void*)&cv->txts[s]
                                                  : (const void*)&cv->flos[s];
            lo->vals.push_back({dev, LO_CUSTOM, t * CUST_VALUES + s, value_text(types[t], addr)});
        }
}

/* The statistics of a device whose version is ahead of the database's. */
static void keep_stats(T_devid dev, const T_device_data* d, T_leftover* lo) {
    T_colval v[VSTAT_COLS];
    vstat_values(d, v);
    for (int c = 0; c < VSTAT_COLS; c++)
        lo->vals.push_back({dev, LO_STAT, c, value_text(vstat_cols[c].type, &v[c])});
}

static T_lo_text opt_text(const char* s) {
    return {s != nullptr, s ? s : ""};
}

/* Every interface of a device whose interface data is ahead of the
 * database's: new ones, changed ones, changed active flags. */
static void keep_ifaces(T_devid dev, const T_device_data* d, T_leftover* lo) {
    for (int x = 0; x < d->netdev_count; x++) {
        const T_netdev* nd = &d->netdevs[x];
        if (nd->db_id != 0 && nd->active == nd->dbactive && nd->dataver <= d->netdev_dataver_db)
            continue;
        T_lo_iface f{dev,
                     nd->db_id,
                     opt_text(nd->label),
                     opt_text(nd->mac),
                     opt_text(nd->ipv4),
                     opt_text(nd->ipv6),
                     nd->mask,
                     nd->pref,
                     nd->cellular ? 1 : 0,
                     nd->active ? 1 : 0,
                     {}};
        for (int c = 0; c < NDS_MAX; c++)
            f.stats[c] = nd->ndstat[c];
        lo->ifaces.push_back(std::move(f));
    }
}

/* The module changes of a device; 0, or -1 when a module has no row yet. */
static int keep_umods(T_devid dev, const T_device_data* d, T_leftover* lo) {
    int rv = 0;
    simpletable_lock(DT_UMS);
    for (int y = 0; y < d->user_modules_elems; y++) {
        const T_umod_memory* e = &d->user_modules[y];
        if (e->db_operation_todo != UMOD_ADD && e->db_operation_todo != UMOD_REMOVE)
            continue;
        int dbidx = user_modules[e->index].dbidx;
        if (dbidx == 0)
            rv = -1;
        else
            lo->umods.push_back({dev, dbidx, e->db_operation_todo == UMOD_ADD ? 1 : 0});
    }
    simpletable_unlock(DT_UMS);
    return rv;
}

/* One pending device, under its lock: 1 when anything of it was kept; *lost
 * set when anything could not be. The choices are those of the key step. */
static int keep_device(T_devid dev, uint16_t f, T_leftover* lo, int* lost) {
    size_t before = lo->regs.size() + lo->vals.size() + lo->ifaces.size() + lo->umods.size();
    const T_device_data* d = &d_devices[dev];
    if (!(f & REG_IN_DB)) {
        T_reg_row row;
        memset(&row, 0, sizeof row);
        reg_row_copy(dev, &row);
        lo->regs.push_back({row.id, row.dev_type, row.agent_profile, row.config_profile, row.devid,
                            row.dev_token, row.cert_token, opt_text(row.machine_id)});
        quvlib_free(row.machine_id, nullptr);
    }
    uint32_t bits = a_upflags[dev].ff_device;
    if ((bits & KEYBIT(KEY_CUSTOM)) && d->custom_data)
        keep_custom(dev, d->custom_data, lo);
    todb_key_sources(dev, d);
    for (int j = 1; j < KEY_MAX_MULTI; j++) {
        if (!(bits & KEYBIT(j)) || j == KEY_CUSTOM)
            continue;
        /* Keys never written lose nothing here. */
        T_keywrite w = todb_key_choice(j, dev, d);
        *lost |= w == KW_WAIT;
        if (w != KW_WRITE)
            continue;
        const T_rich_column_data* c = &oc_data[j];
        lo->vals.push_back({dev, LO_KEY, j,
                            value_text(c->coldata[1].valtype,
                                       c->src + c->src_offset + (size_t)dev * c->src_stride)});
    }
    if (d->varistat_ver_db < d->varistat_ver)
        keep_stats(dev, d, lo);
    if (d->netdev_count_db < d->netdev_count || d->netdev_dataver_updates > d->netdev_dataver_db)
        keep_ifaces(dev, d, lo);
    if (d->user_modules_last_update > d->user_modules_last_sync && keep_umods(dev, d, lo) != 0)
        *lost = 1;
    return lo->regs.size() + lo->vals.size() + lo->ifaces.size() + lo->umods.size() > before;
}

/* The devices the drain still waited for; the counts kept and lost. */
static void keep_devices(T_leftover* lo, int* kept, int* lost) {
    todb_keycols_setup();
    for (int i = 1; i < DEVID_SLOTS - 1; i++) {
        T_devid dev = (T_devid)i;
        if (!(device_flags(dev).load(std::memory_order_relaxed) & POS_USED))
            continue;
        lock_deviceupd(dev, LCK_NOLOCKER, 0);
        uint16_t f = device_flags(dev).load(std::memory_order_relaxed);
        if (device_writeback_waits(f)) {
            int l = 0;
            *kept += keep_device(dev, f, lo, &l);
            *lost += l;
        }
        unlock_deviceupd(dev);
    }
}

/* All values of a profile that waits, when every key is stored; 1 kept,
 * 0 nothing to keep, -1 lost. */
static int keep_profile(T_profile* p, T_leftover* lo) {
    pthread_mutex_lock(&conf_profile_array_lock);
    int db_id = p->db_id, deleted = std::atomic_ref<int>(p->deleted).load();
    pthread_mutex_unlock(&conf_profile_array_lock);
    if (deleted)
        return 0;
    int rv = 0;
    simpletable_lock(DT_CONF_KEYS);
    pthread_mutex_lock(&p->lock);
    int keys = simpletable_elems(DT_CONF_KEYS);
    if (p->synced_to_db != CPS_SYNCED && p->values) {
        T_lo_prof kp{db_id, {}};
        rv = db_id != 0 ? 1 : -1;
        for (const auto& [k, v] : *p->values) {
            if (k < 0 || k >= keys || !conf_keys[k].stored) {
                rv = -1;
                break;
            }
            kp.values.emplace_back(conf_keys[k].dbidx, v);
        }
        if (rv == 1)
            lo->profs.push_back(std::move(kp));
    }
    pthread_mutex_unlock(&p->lock);
    simpletable_unlock(DT_CONF_KEYS);
    return rv;
}

static void keep_profiles(T_leftover* lo, int* kept, int* lost) {
    T_profile** copy = nullptr;
    int n = copy_cp_table(&copy);
    for (int i = 0; i < n; i++) {
        if (!copy[i])
            continue;
        int r = keep_profile(copy[i], lo);
        *kept += r > 0;
        *lost += r < 0;
    }
    quvlib_free(copy, nullptr);
}

static void keep_simcards(T_leftover* lo) {
    simpletable_lock(DT_SIM_CARDS);
    for (int k = 0; k < simcards_changed_elems; k++) {
        const T_sim_card* c = &simcards[simcards_changed[k]];
        if (device_writable(c->last_seen))
            lo->sims.push_back({std::string(c->iccid, strnlen(c->iccid, sizeof c->iccid)),
                                c->last_seen, (long long)c->timestamp});
    }
    simpletable_unlock(DT_SIM_CARDS);
}

/* The file written whole; 0, or -1 with errno set. */
static int write_file(const std::string& path, const std::string& text) {
    T_newfile nf;
    if (newfile_open(&nf, path.c_str(), 0600) != 0)
        return -1;
    if (fwrite(text.data(), 1, text.size(), nf.fp) != text.size()) {
        newfile_abort(&nf);
        return -1;
    }
    return newfile_commit(&nf) == 0 ? 0 : -1;
}

void leftover_keep() {
    T_leftover lo;
    int devs = 0, devs_lost = 0, profs = 0, profs_lost = 0;
    keep_devices(&lo, &devs, &devs_lost);
    keep_profiles(&lo, &profs, &profs_lost);
    keep_simcards(&lo);
    int sims = (int)lo.sims.size();
    if (devs || devs_lost || profs || profs_lost || sims)
        stop_unwritten = 1;
    if (devs_lost || profs_lost)
        quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_CRIT | QDL_NOTHROTTLE,
                          "Shutdown: %d devices (modules or values naming an entry not yet "
                          "stored) and %d profiles not written to DB have no "
                          "form in the kept file and are lost.",
                          devs_lost, profs_lost);
    if (!devs && !profs && !sims)
        return;
    char version[24];
    snprintf(version, sizeof version, "%hu.%hu.%hu.%hu", quvex_version[0], quvex_version[1],
             quvex_version[2], quvex_version[3]);
    std::string path = leftover_path();
    if (path.empty() || write_file(path, leftover_render(lo, version)) != 0) {
        quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_CRIT | QDL_NOTHROTTLE,
                          "Shutdown: %d devices, %d profiles and %d SIM cards not written to DB "
                          "cannot be kept (%s): lost.",
                          devs, profs, sims, path.empty() ? "no home directory" : strerror(errno));
        return;
    }
    quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_CRIT | QDL_NOTHROTTLE,
                      "Shutdown: %d devices, %d profiles and %d SIM cards not written to DB kept "
                      "in %s for the next start.",
                      devs, profs, sims, path.c_str());
}
