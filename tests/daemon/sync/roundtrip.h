/* roundtrip.h -- what the write-back and load round trip shares between the
 * test and the helper that loads into a fresh process: the registries the
 * start-up holds before the load, and the registry's database-backed state
 * of a device as text. */
#pragma once

#include <cstdio>
#include <string>

#include "aprof.h"
#include "devcustom.h"
#include "netdev.h"
#include "osver.h"
#include "stats.h"
#include "tavikw.h"
#include "usermods.h"

/* Devices 1..RT_DEVICES: three batches of host names, several of interfaces. */
#define RT_DEVICES 2100
#define RT_OSVER_DBID 501

/* Agent profiles 1 and 5 (slots 0 and 1), an OS version of the family with versions by id, and
 * three user modules whose database ids are their indexes. */
inline void rt_registries() {
    aprof_create(1, "Default", 10, 260, 10, 60, 30, 5, 5, 1, 0);
    aprof_create(5, "slow", 10, 600, 10, 60, 30, 5, 5, 0, 0);
    T_ver_mmp v;
    create_ver_mmp("7.2.1", &v, 0, nullptr, 1);
    pthread_mutex_lock(&device_osver_lock);
    add_osver(get_ostype(DEVT_CONEL), "7.2.1", v, RT_OSVER_DBID);
    pthread_mutex_unlock(&device_osver_lock);
    umod_getcreate("", nullptr, 0, 0, 0, 0, 1, 0, 0);
    umod_getcreate("modA", "1.0", 0, 0, 0, 0, 1, 0, 1);
    umod_getcreate("modB", "2.0", 0, 0, 0, 0, 1, 0, 2);
    simpletable_elems_dbsynced(DT_UMS, simpletable_elems(DT_UMS), 0);
}

inline std::string rt_text(const char* s) {
    return s ? "'" + std::string(s) + "'" : "-";
}

/* One line per device: family, keys, profiles, statistics, interfaces,
 * custom values, modules and statistic rings (absent samples as "-"). Not the registration time: memory
 * holds the creation time, the row the time of its insert. */
inline std::string rt_dump(T_devid i) {
    const T_device_data* d = &d_devices[i];
    char b[1024];
    snprintf(b, sizeof b,
             "%d fam %d sub %d mid %s tok %s/%s aprof %d host %s des %s snmp %s serno %s "
             "sim %s fw %d desfw %d volt %.3f temp %d skew %d sig %d/%d/%d/%d ip %s ip6 %s sync %d "
             "up %u mem %u/%u proc %u load %.2f/%.2f/%.2f reb %u last %ld root %llu live %u/%u cfg %d",
             (int)i, (int)a_devices[i].devtype, (int)d->snmp_subdevtype,
             rt_text(d->machine_id).c_str(), d->dev_token, d->cert_token, d->aprof_idx, rt_text(d->hostname).c_str(), rt_text(d->des_hostname).c_str(),
             rt_text(d->snmpname).c_str(), rt_text(d->serno).c_str(),
             rt_text(d->active_sim).c_str(), d->fw_version ? d->fw_version->db_value : 0,
             d->des_fw_version, d->voltage, d->temperature, d->timeskew, d->signal_strength,
             d->signal_quality, d->signal_csq, d->signal_rssi, rt_text(d->simip).c_str(),
             rt_text(d->simip6).c_str(), (int)d->sync_status_indb, d->last_uptime, d->mem_total,
             d->mem_avail, d->processes, d->load[0], d->load[1], d->load[2], d->reboot_counter,
             (long)d->last_reboot, (unsigned long long)d->rootavail, d->liveclass_time,
             d->liveclass_miss, d->profile_dbid);
    std::string out = b;
    for (int x = 0; x < d->netdev_count; x++) {
        const T_netdev* n = &d->netdevs[x];
        snprintf(b, sizeof b, " | if %d %s %d %s %s/%d %s/%d", n->db_id, rt_text(n->label).c_str(),
                 n->active, rt_text(n->mac).c_str(), rt_text(n->ipv4).c_str(), n->mask,
                 rt_text(n->ipv6).c_str(), n->pref);
        out += b;
        for (int k = 0; k < NDS_MAX; k++)
            out += " " + std::to_string(n->ndstat[k]);
    }
    std::string cust;
    for (int k = 0; d->custom_data && k < CUST_VALUES; k++) {
        const T_cust_vector* c = d->custom_data;
        if (c->mask_used_num & (1u << k))
            cust += " n" + std::to_string(k + 1) + "=" + std::to_string(c->nums[k]);
        if (c->txts[k])
            cust += " t" + std::to_string(k + 1) + "=" + rt_text(c->txts[k]);
        if (c->mask_used_flo & (1u << k)) {
            snprintf(b, sizeof b, " f%d=%.3f", k + 1, c->flos[k]);
            cust += b;
        }
    }
    if (!cust.empty())
        out += " | cust" + cust;
    for (int y = 0; y < d->user_modules_elems; y++)
        out += " | um " + std::to_string(d->user_modules[y].index);
    const T_device_stats* ds = &s_devices[i];
    for (int s = 0; s < ds->elems; s++) {
        const Tstat_generic* g = &ds->array[s].data;
        out += " | stat " + std::to_string(ds->array[s].target);
        for (int k = 0; k < g->levels; k++) {
            for (int x = 0; x < g->depth_info[k].l_depth; x++)
                out += g->hist_int[k][x] ? " " + std::to_string((unsigned)g->hist_int[k][x]) : " -";
            out += g->ecra_int[k].val ? " a" + std::to_string((unsigned)g->ecra_int[k].val) : " a-";
        }
    }
    return out + "\n";
}
