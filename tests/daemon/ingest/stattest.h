/* stattest.h -- one device slot of a chosen family for the status handler
 * tests: its record cleared, the push's vector, the SIM card registry
 * emptied, and calls of the handlers as the conversion table makes them. */
#pragma once

#include <string>

#include "dftest.h"
#include "handlers.h"
#include "netdev.h"
#include "registry.h"
#include "simcards.h"
#include "statvals.h"

/* Prepares one device slot for the handler tests and takes it back to empty afterwards. SetUp()
   clears the slot and the SIM card registry and fixes the clock; call() then runs a handler, whose
   items gather in data and elems until drop() frees them, and last() turns the newest one into
   text. The device record, the registry and the flags are global, so what a test leaves behind
   would reach the next one without these resets. */
inline void simcards_reset() {
    simpletable_lock(DT_SIM_CARDS);
    simcard_map.clear();
    /* The array keeps its size and is only zeroed; it may still be null before the first card. */
    if (simcards)
        memset(simcards, 0, (size_t)simcards_allocated * sizeof *simcards);
    /* Both counts go back to 0 together with the map, so that the first card of a test lands at
       index 0. */
    simpletable_elems(DT_SIM_CARDS, 0, 1);
    simpletable_elems_dbsynced(DT_SIM_CARDS, 0, 1);
    simcards_changed_elems = 0;
    simpletable_unlock(DT_SIM_CARDS);
}

/* Also used in the middle of a test to start over. Family and device flags stay as they are;
   family() sets those. */
inline void device_clear(T_devid dev) {
    T_device_data* d = &d_devices[dev];
    /* Each pointer is set to null after the free, since the slot is cleared again in TearDown(). */
    for (char** s : {&d->serno, &d->active_sim, &d->simip, &d->simip6, &d->snmpname})
        quvlib_free(*s, nullptr), *s = nullptr;
    /* The texts inside the records go first, while the array and its count are still valid. */
    for (int i = 0; i < d->netdev_count; i++)
        for (char* s :
             {d->netdevs[i].label, d->netdevs[i].mac, d->netdevs[i].ipv4, d->netdevs[i].ipv6})
            quvlib_free(s, nullptr);
    quvlib_free(d->netdevs, nullptr);
    d->netdevs = nullptr;
    d->netdev_count = 0;
    d->netdev_dataver = d->netdev_dataver_updates = 0;
    d->in_since_lasttime = d->out_since_lasttime = 0;
    d->voltage = 0;
    d->temperature = d->signal_strength = d->signal_quality = d->timeskew = 0;
    d->fw_version = nullptr;
    d->snmp_subdevtype = DEVT_NONE;
    d->last_uptime = 0;
    d->last_reboot = d->last_contact = d->prev_contact = d->last_clock_correction = 0;
    d->reboot_counter = 0;
    d->reboot = 0;
    d->mem_total = d->mem_avail = 0;
    d->processes = 0;
    d->rootavail = 0;
    d->load[0] = d->load[1] = d->load[2] = 0;
    d->varistat_ver = 0;
    a_upflags[dev] = {};
}

class StatDev : public DataLog {
  protected:
    static constexpr T_devid dev = 11;
    T_linked_data* data = nullptr;
    int elems = 0;

    void SetUp() override {
        DataLog::SetUp();
        /* A static initialiser runs once per process, whereas SetUp() runs for each test. */
        static bool locks = (init_device_locks(), true);
        (void)locks;
        device_clear(dev);
        family(DEVT_CONEL);
        simcards_reset();
        /* A fixed time lets the tests compare timestamps and clock skews exactly. */
        ingest_fixed_now = 1700000000;
    }
    void TearDown() override {
        drop();
        device_clear(dev);
        ingest_fixed_now = 0;
        DataLog::TearDown();
    }
    void family(T_devtype t) {
        a_devices[dev].devtype = t;
        /* Overwrites all flags, so marks such as MEM_DIRTY from earlier calls are gone as well. */
        device_flags(dev).store(POS_USED);
    }
    /* Forgets the collected items. */
    void drop() {
        /* Only text items own memory; for other types the value is a number and must not be freed. */
        for (int i = 0; i < elems; i++)
            if (data[i].value.type == TVT_STR)
                quvlib_free(data[i].value.str, nullptr);
        quvlib_free(data, nullptr);
        data = nullptr;
        elems = 0;
    }
    /* One call as the matcher makes it, on a copy of text, as a push of its own. */
    int call(T_convhandler_fn* h, int row, const std::string& text, T_upd_source from = US_DEVICE) {
        fwver_push_start();
        /* The handler takes a char** to writable text, so it gets a copy and the caller's string
           stays intact. */
        char* copy = quvlib_strdup(text.c_str(), nullptr);
        int rv = h(dev, row, &copy, nullptr, nullptr, 1, nullptr, nullptr, &data, &elems, -1, from);
        quvlib_free(copy, nullptr);
        return rv;
    }
    /* The last item, as "KEY_X=value" ("" when none). */
    std::string last() const {
        if (elems == 0)
            return "";
        const T_linked_data& it = data[elems - 1];
        std::string v;
        switch (it.value.type) {
        case TVT_STR:
            v = it.value.str ? it.value.str : "(null)";
            break;
        case TVT_FLO:
            v = std::to_string(it.value.real);
            break;
        default:
            v = std::to_string(it.value.num);
        }
        return std::string(G_keydata[it.key].name) + "=" + v;
    }
};
