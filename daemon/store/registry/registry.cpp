/* registry.cpp -- occupying a device slot and the machine-id index. */
#include <cstring>

#include "aprof.h"
#include "ids.h"
#include "registry.h"

// Filled by mark_newdevice with one entry per occupied slot. The key is a copy of the text in
// std::string, so it does not depend on the lifetime of the record's own machine_id.
std::unordered_map<std::string, T_devid> machid_devid_map;

static char newdevice_caller[] = "mark_newdevice";
static const T_memcaller_source newdevice_source = {newdevice_caller, nullptr};

/* State a new device starts from. The owned texts and arrays among these are
 * NULL already: a slot is taken only while it never held a device. */
static void newdevice_clear(T_device_data* d) {
    d->liveclass_time = 0;
    d->liveclass_miss = 0;
    d->profile_dbid = 0;
    d->agver_idx = 0;
    d->fw_version = nullptr;
    d->des_fw_version = 0;
    d->fwfname = 0;
    d->aprof_idx = 0;
    d->voltage = 0;
    d->signal_strength = 0;
    d->signal_quality = 0;
    d->timeskew = 0;
    d->temperature = 0;
    d->in_since_lasttime = 0;
    d->out_since_lasttime = 0;
    // SS_NONE is the state in which the sync-status machine accepts SA_NEWDEV and SA_DBREAD, so
    // the event that follows occupation decides where the device goes.
    set_sync_status(d, SS_NONE);
    d->sync_status_indb = SS_NONE;
    d->netdev_dataver = 0;
    d->netdev_dataver_updates = 0;
    d->netdev_dataver_db = 0;
    // Count and array are reset together: a count above zero with a null array would send a reader
    // of the entries through a null pointer.
    d->netdev_count = 0;
    d->netdev_count_db = 0;
    d->netdevs = nullptr;
    d->last_uptime = 0;
    d->last_reboot = 0;
    d->reboot_counter = 0;
    d->last_notified_reboot_counter = 0;
    d->mem_avail = 0;
    d->mem_total = 0;
    d->processes = 0;
    d->rootavail = 0;
    d->load[0] = d->load[1] = d->load[2] = 0;
    d->varistat_ver = 0;
    d->varistat_ver_db = 0;
    d->oosi = 0;
    // One word holds the 2-bit counters of keys 1 to 27, so this single store resets them all.
    d->devupdate_failcounter = 0;
    d->dataexport = nullptr;
    d->cfgexport = nullptr;
    d->contacts_last_period = 0;
    d->serno = nullptr;
    d->des_hostname = nullptr;
    d->hostname = nullptr;
}

// Every check that can fail comes before the first write to the slot, so an error return leaves
// the slot and the index as they were.
int mark_newdevice(T_devid idx, T_devtype type, T_upd_source source, time_t creation_time,
                   const char* machine_id) {
    if (machine_id == nullptr || !valid_devid(idx))
        return QRV_EINVAL;
    std::atomic_ref<uint16_t> flags = device_flags(idx);
    /* A deleted number stays out of use until the daemon restarts. */
    if (flags.load(std::memory_order_relaxed) & (POS_USED | DELETED)) {
        T_devid_str ids;
        didstr_fast(ids, idx);
        quvlib_debug_area(idx, QDA_DEVREG, QDL_ERR,
                          "Ignoring new device from source %d as the position is used already. "
                          "[%d:%s]",
                          (int)source, (int)idx, ids);
        return QRV_ENOTUNIQUE;
    }
    // For a source other than US_DEVICE both tokens stay empty strings and are copied into the
    // record like that.
    char dev_token[DEV_TOKEN_SIZE] = "";
    char cert_token[DEV_TOKEN_SIZE] = "";
    /* A registered device must never be left with an empty token. */
    if (source == US_DEVICE && (xstr_128(dev_token) != 0 || xstr_128(cert_token) != 0))
        return QRV_EFAIL;

    T_device_data* d = &d_devices[idx];
    // The whole flag word is replaced, not added to. A device loaded from the database gets
    // REG_IN_DB at once, any other starts with POS_USED alone.
    flags.store(POS_USED | (source == US_USER ? REG_IN_DB : 0), std::memory_order_relaxed);
    a_devices[idx].devtype = type;
    time_t now = time(nullptr);
    d->registration = creation_time;
    d->prev_contact = now;
    set_last_contact(d, now);
    // The first deadline uses profile 0, matching the aprof_idx of 0 set below, and allows 30
    // percent on top of its interval: an interval of 600 gives now + 780 seconds.
    d->next_contact =
        now + (time_t)(1.3 * aprof_word(agent_profiles[0].numeric_elems[APR_INT_REG]).load());
    newdevice_clear(d);
    memcpy(d->dev_token, dev_token, DEV_TOKEN_SIZE);
    memcpy(d->cert_token, cert_token, DEV_TOKEN_SIZE);
    d->machine_id = quvlib_strdup(machine_id, &newdevice_source);
    // emplace does not overwrite: a machine id that is already indexed keeps its earlier device
    // number.
    machid_devid_map.emplace(machine_id, idx);
    return 0;
}
