/* confprof_check.cpp -- whether a device follows the profile that governs it:
 * one reported value against the device's automatic and default profiles,
 * and the governing profile's expanded values against both.
 *
 * The governing values are compared with a default profile once, and each
 * device then only walks its own automatic profile, so that checking every
 * consumer of a large profile costs about the size of the automatic profiles.
 * Divergence lines name keys only: values hold Wi-Fi keys and VPN secrets. */
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "confprof.h"
#include "registry.h"

int conf_profile_values_check(T_profile* default_profile, T_profile* config_profile, int keyidx,
                              const std::string& value, int update, int merge) {
    if (keyidx < 0 || keyidx >= simpletable_elems(DT_CONF_KEYS) ||
        (!default_profile && !config_profile))
        return QRV_EINVAL;
    if (config_profile) {
        int rv = 1;
        pthread_mutex_lock(&config_profile->lock);
        T_map_intstr* m = config_profile->values;
        auto it = m ? m->find(keyidx) : T_map_intstr::iterator();
        if (m && it != m->end()) {
            if (it->second == value) {
                rv = 0;
            } else {
                if (merge)
                    it->second.append("\n").append(value);
                if (update)
                    it->second = value;
                if (merge || update)
                    cp_value_changed(config_profile, keyidx);
                rv = QRV_ENOMATCH;
            }
        }
        pthread_mutex_unlock(&config_profile->lock);
        if (rv != 1)
            return rv;
    }
    int rv = QRV_ENOTEXIST;
    if (default_profile) {
        pthread_mutex_lock(&default_profile->lock);
        T_map_intstr* m = default_profile->values;
        auto it = m ? m->find(keyidx) : T_map_intstr::iterator();
        if (m && it != m->end())
            rv = it->second == value ? 0 : QRV_EPARMATCH;
        pthread_mutex_unlock(&default_profile->lock);
        if (rv == 0)
            return 0;
    }
    if (update && config_profile) {
        pthread_mutex_lock(&config_profile->lock);
        if (config_profile->values) {
            (*config_profile->values)[keyidx] = value;
            cp_value_changed(config_profile, keyidx);
        }
        pthread_mutex_unlock(&config_profile->lock);
    }
    return rv;
}

/* ---- Device check ---- */

/* A map's entries in key order, in one block. */
typedef std::vector<std::pair<int, std::string>> T_flat;

/* Position of key in a flat map, or -1. */
static int flat_find(const T_flat& f, int key) {
    auto it = std::lower_bound(f.begin(), f.end(), key,
                               [](const std::pair<int, std::string>& e, int k) { return e.first < k; });
    return it != f.end() && it->first == key ? (int)(it - f.begin()) : -1;
}

/* 0, or QRV_EEMPTY when the profile has no such map. */
static int flat_copy(T_profile* p, int expanded, T_flat* out) {
    pthread_mutex_lock(&p->lock);
    const T_map_intstr* m = expanded ? p->expanded_profile : p->values;
    if (m)
        out->assign(m->begin(), m->end());
    pthread_mutex_unlock(&p->lock);
    return m ? 0 : QRV_EEMPTY;
}

/* How a default profile stands to each governing value. */
enum : uint8_t { DV_SAME = 0, DV_DIFF = 1, DV_ABSENT = 2 };

/* The governing values compared with one default profile. */
struct T_gov_default {
    T_flat def;
    std::vector<uint8_t> verdict; /* per governing entry */
    int diffs;                    /* entries with DV_DIFF */
};

static void compare_default(const T_flat& gov, T_gov_default* gd) {
    gd->verdict.assign(gov.size(), DV_ABSENT);
    gd->diffs = 0;
    size_t j = 0;
    for (size_t i = 0; i < gov.size(); i++) {
        while (j < gd->def.size() && gd->def[j].first < gov[i].first)
            j++;
        if (j < gd->def.size() && gd->def[j].first == gov[i].first) {
            gd->verdict[i] = gd->def[j].second == gov[i].second ? DV_SAME : DV_DIFF;
            gd->diffs += gd->verdict[i] == DV_DIFF;
        }
    }
}

/* The key's name made fit for a log line; the DT_CONF_KEYS row lock is held. */
static const char* loggable_key(int keyidx, char* buf, size_t size) {
    const char* s = keyidx >= 0 && keyidx < simpletable_elems(DT_CONF_KEYS) ? conf_keys[keyidx].key
                                                                             : "?";
    return log_text(buf, size, s);
}

/* The divergence lines of one device, in the order of the comparison:
 * governing keys, then automatic keys. */
static void log_divergences(T_devid dev, const T_flat& gov, const T_gov_default& gd,
                            const T_flat& aut) {
    char ids[5], name[256];
    didstr_fast(ids, dev);
    simpletable_lock(DT_CONF_KEYS);
    size_t a = 0;
    for (size_t g = 0; g < gov.size(); g++) {
        while (a < aut.size() && aut[a].first < gov[g].first)
            a++;
        int k = gov[g].first;
        if (a < aut.size() && aut[a].first == k) {
            if (aut[a].second != gov[g].second)
                quvlib_debug_area(dev, QDA_PROF, QDL_NOTE,
                                  "Key (%s) from directive profile is present in autoprofile and "
                                  "the value differs. [%d:%s]",
                                  loggable_key(k, name, sizeof name), dev, ids);
        } else if (gd.verdict[g] == DV_DIFF) {
            quvlib_debug_area(dev, QDA_PROF, QDL_NOTE,
                              "Key (%s) from directive profile is present in defprofile only and "
                              "the default value differs. [%d:%s]",
                              loggable_key(k, name, sizeof name), dev, ids);
        } else if (gd.verdict[g] == DV_ABSENT && checkdebug(QDA_PROF, QDL_DEBUG, dev)) {
            quvlib_debug_area(dev, QDA_PROF, QDL_DEBUG,
                              "Key (%s) from directive profile is not present in autoprofile "
                              "neither in default profile - assuming it does not belong to the "
                              "device and CFG is okay. [%d:%s]",
                              loggable_key(k, name, sizeof name), dev, ids);
        }
    }
    for (const auto& [k, v] : aut) {
        int g = flat_find(gov, k);
        if (g >= 0) {
            if (gov[g].second != v)
                quvlib_debug_area(dev, QDA_PROF, QDL_NOTE,
                                  "Key (%s) from autoprofile is present in directive profile "
                                  "with different value. [%d:%s]",
                                  loggable_key(k, name, sizeof name), dev, ids);
            continue;
        }
        int d = flat_find(gd.def, k);
        if (d >= 0 && gd.def[d].second != v)
            quvlib_debug_area(dev, QDA_PROF, QDL_NOTE,
                              "Key (%s) from autoprofile diverges from default but it is not "
                              "present in directive profile. [%d:%s]",
                              loggable_key(k, name, sizeof name), dev, ids);
    }
    simpletable_unlock(DT_CONF_KEYS);
}

/* The divergences of one automatic profile: a governing key differing from
 * the automatic value counts twice (once from each side), a governing key
 * the device lacks counts when the default differs, an automatic key outside
 * the governing profile counts when it differs from the default. */
static int divergences(T_devid dev, const T_flat& gov, const T_gov_default& gd,
                       const T_flat& aut) {
    int d = gd.diffs;
    for (const auto& [k, v] : aut) {
        int g = flat_find(gov, k);
        if (g >= 0) {
            d -= gd.verdict[g] == DV_DIFF; /* decided by the automatic value instead */
            d += 2 * (gov[g].second != v);
            continue;
        }
        int j = flat_find(gd.def, k);
        d += j >= 0 && gd.def[j].second != v;
    }
    if ((d > 0 && checkdebug(QDA_PROF, QDL_NOTE, dev)) || checkdebug(QDA_PROF, QDL_DEBUG, dev))
        log_divergences(dev, gov, gd, aut);
    return d;
}

/* device_profiles found all three profiles; any other result is the verdict. */
#define CHECK_GO_ON (-100)

static T_profile* governing_of(int profile_dbid) {
    pthread_mutex_lock(&conf_profile_array_lock);
    auto it = conf_profile_dbiidx.find(profile_dbid);
    T_profile* p = it != conf_profile_dbiidx.end() ? get_cp_ptr(it->second, 1) : nullptr;
    pthread_mutex_unlock(&conf_profile_array_lock);
    return p;
}

/* The governing, default and automatic profile of a device. */
static int device_profiles(T_devid dev, T_profile** gov, T_profile** def, T_profile** aut) {
    if (!(device_flags(dev).load(std::memory_order_relaxed) & POS_USED))
        return QRV_ENOTEXIST;
    const T_device_data* d = &d_devices[dev];
    if (d->profile_dbid == 0)
        return SD_SYNC;
    *gov = governing_of(d->profile_dbid);
    if (!*gov)
        return QRV_EINVDATA;
    *def = conf_profile_getcreate(nullptr, 0, 0, d->fw_version, d->fwfname, 0, 0, 0);
    if (!*def)
        return QRV_EINVDATA;
    *aut = conf_profile_getcreate(nullptr, 0, dev, nullptr, 0, 0, 0, 0);
    if (!*aut)
        return SD_UNKW;
    if (*gov == *aut)
        return QRV_EINAPPR;
    return CHECK_GO_ON;
}

/* The verdict once the profiles are known; gd (with gd_ready) may come from
 * an earlier device with the same governing and default profile. */
static int check_with(T_devid dev, T_profile* def, T_profile* aut,
                      const T_flat* govvals, T_gov_default* gd, bool* gd_ready) {
    T_flat autvals;
    if (flat_copy(aut, 0, &autvals) != 0)
        return QRV_EINVDATA;
    if (!*gd_ready) {
        if (flat_copy(def, 0, &gd->def) != 0)
            return QRV_EINVDATA;
        if (!govvals)
            return SD_UNKW;
        compare_default(*govvals, gd);
        *gd_ready = true;
    }
    return divergences(dev, *govvals, *gd, autvals) > 0 ? SD_NOSYNC : SD_SYNC;
}

int conf_profile_check_device(T_devid devidx) {
    if (devidx >= DEVID_SLOTS)
        return QRV_ENOTEXIST;
    T_profile *gov, *def, *aut;
    int rv = device_profiles(devidx, &gov, &def, &aut);
    if (rv != CHECK_GO_ON)
        return rv;
    T_flat govvals;
    bool have_gov = flat_copy(gov, 1, &govvals) == 0;
    T_gov_default gd;
    bool gd_ready = false;
    return check_with(devidx, def, aut, have_gov ? &govvals : nullptr, &gd, &gd_ready);
}

int conf_profile_check_consumers(T_profile* profile, T_locker locker, int except, int recursive) {
    (void)recursive;
    if (!profile)
        return QRV_EINVAL;
    std::vector<T_devid> devs;
    T_flat govvals;
    pthread_mutex_lock(&profile->lock);
    devs.assign(profile->consumers, profile->consumers + profile->consumers_elems);
    bool have_gov = profile->expanded_profile != nullptr;
    if (have_gov)
        govvals.assign(profile->expanded_profile->begin(), profile->expanded_profile->end());
    pthread_mutex_unlock(&profile->lock);

    /* One comparison per default profile (firmware version and file). */
    std::map<T_profile*, std::pair<T_gov_default, bool>> defaults;
    int fed = 0;
    for (T_devid dev : devs) {
        if (dev == 0 || dev == except || dev >= DEVID_SLOTS)
            continue;
        /* The state machine wants the update lock; a caller holding it under
         * its role keeps it. */
        bool held = locker != LCK_NOLOCKER &&
                    std::atomic_ref<T_locker>(d_devices[dev].locker).load(
                        std::memory_order_relaxed) == locker;
        if (!held)
            lock_deviceupd(dev, LCK_NOLOCKER, 0);
        T_profile *gov, *def, *aut;
        int sd = device_profiles(dev, &gov, &def, &aut);
        if (sd == CHECK_GO_ON && gov == profile) {
            auto& [gd, ready] = defaults[def];
            sd = check_with(dev, def, aut, have_gov ? &govvals : nullptr, &gd, &ready);
        } else if (sd == CHECK_GO_ON) {
            /* Listed here but governed by another profile now. */
            sd = conf_profile_check_device(dev);
        }
        if (sd >= 0) {
            sync_status_process(dev, SA_DEVCFG, (T_sync_data)sd, "CFG profile consumer check",
                                ET_RCFG);
            fed++;
        }
        if (!held)
            unlock_deviceupd(dev);
    }
    return fed;
}
