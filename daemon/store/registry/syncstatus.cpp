/* syncstatus.cpp -- the device sync-status machine. It takes no lock: the
 * caller holds the device's update lock, which guards the device's flags,
 * update bits, state and out-of-sync bits changed here. */
#include "syncstatus.h"

#include "datafiles.h"
#include "devices.h"
#include "ids.h"

// Indexed directly by the state value, so the order must follow T_sync_status and a new state
// needs its name at the same position.
const char* const G_sync_statuses[SS_MAX + 1] = {
    "SS_NONE", /* 0 */
    "SS_REG",  /* 1 */
    "SS_PEND", /* 2 */
    "SS_SYNC", /* 3 */
    "SS_TBS",  /* 4 */
    "SS_ERR",  /* 5 */
    "SS_MAX",  /* 6 */
};

/* Bits of d_devices[].oosi: what is out of sync. */
#define OOSI_DATA 1
// Separate bits let one kind be settled while the other still waits; a value of 3 means both are
// out of sync.
#define OOSI_CFG 2

// Key numbers start at 1 and bits at 0, hence the minus 1: key 1 would be bit 0.
#define CFGUPD_BIT (1u << (KEY_CFGUPD - 1))

/* One event on one device. */
struct T_sync_event {
    // Built once per call and only read by the steps. With neither kind selected, the steps leave
    // the out-of-sync and export bits alone and can at most change the state.
    T_devid dev;
    T_devid_str ids; /* the device id string, for the log lines */
    bool data;       /* ET_DATA selected */
    bool cfg;        /* ET_RCFG selected */
};

/* Clear: the selected kinds agree; the state is in sync once nothing is out. */
static void step_clear(const T_sync_event* ev) {
    T_device_data* d = &d_devices[ev->dev];
    if (ev->data)
        d->oosi &= ~OOSI_DATA;
    if (ev->cfg) {
        d->oosi &= ~OOSI_CFG;
        // Withdraws the request that step_raise made for the configuration key, so that it does
        // not outlive the disagreement.
        a_upflags[ev->dev].ff_exporter &= ~CFGUPD_BIT;
    }
    // With oosi 3 and only data selected, 2 remains and the state stays what it was; a later clear
    // for the configuration brings 0 and SS_SYNC.
    if (d->oosi == 0)
        set_sync_status(d, SS_SYNC);
}

/* Mark: the selected kinds are out of sync. */
static void step_mark(const T_sync_event* ev) {
    T_device_data* d = &d_devices[ev->dev];
    if (ev->data)
        d->oosi |= OOSI_DATA;
    if (ev->cfg)
        d->oosi |= OOSI_CFG;
    // Tests the whole mask, not just the bits added now, so a kind marked by an earlier event is
    // enough to give SS_TBS.
    if (d->oosi != 0)
        set_sync_status(d, SS_TBS);
}

/* Raise: make the next contact carry what is out of sync, of every kind
 * (all) or of the selected kinds only. */
static void step_raise(const T_sync_event* ev, bool all) {
    // What is raised comes from the stored bits, so a newly found disagreement must go through
    // step_mark first. With oosi 3 and only data selected, all also raises the configuration,
    // while without it only DATA_PRESENT is set.
    uint8_t oosi = d_devices[ev->dev].oosi;
    std::atomic_ref<uint16_t> flags = device_flags(ev->dev);
    if ((oosi & OOSI_DATA) && (all || ev->data))
        flags.fetch_or(DATA_PRESENT, std::memory_order_relaxed);
    if ((oosi & OOSI_CFG) && (all || ev->cfg)) {
        flags.fetch_or(CFG_EXPORT, std::memory_order_relaxed);
        // Unlike the flag word, this word is changed by a plain read-modify-write, so it depends
        // on the caller holding the update lock. The configuration needs both this bit and
        // CFG_EXPORT.
        a_upflags[ev->dev].ff_exporter |= CFGUPD_BIT;
        quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_DEBUG,
                          "%s: setting FF exporter flag: %d. [%d:%s]", "sync_status_process",
                          KEY_CFGUPD, ev->dev, ev->ids);
    }
}

/* Drop files: the database agrees, so the stale export files go, and with
 * them the mark of each kind whose file was there. */
static void step_drop_files(const T_sync_event* ev) {
    std::atomic_ref<uint16_t> flags = device_flags(ev->dev);
    // The mark is tested before the removal, so no file is touched for an unmarked kind. If
    // remove_dataf returns anything but 0, the mark stays set.
    uint16_t marks = flags.load(std::memory_order_relaxed);
    if (ev->data && (marks & DATA_PRESENT) && remove_dataf(ev->ids, DATAF_DATA, 1) == 0)
        flags.fetch_and((uint16_t)~DATA_PRESENT, std::memory_order_relaxed);
    if (ev->cfg && (marks & CFG_EXPORT) && remove_dataf(ev->ids, DATAF_CFGEXPORT, 1) == 0)
        flags.fetch_and((uint16_t)~CFG_EXPORT, std::memory_order_relaxed);
}

// The origin matters most in SS_TBS and SS_ERR, where only a report from the device can prove a
// refusal or end one.
static bool is_dev_action(T_sync_action sa) {
    return sa == SA_DEVUPD || sa == SA_DEVCFG;
}
static bool is_db_action(T_sync_action sa) {
    return sa == SA_DBUPD || sa == SA_DBCFG;
}
// SD_UNKW is left out on purpose of the callers: from_none and from_reg give it a meaning of its
// own, the later states reject it.
static bool disagrees(T_sync_data sd) {
    return sd == SD_NOSYNC || sd == SD_NOSYNC_YET;
}

/* Each returns whether the event was handled; an unhandled one changes nothing. */

static bool from_none(const T_sync_event* ev, T_sync_action sa, T_sync_data sd) {
    T_device_data* d = &d_devices[ev->dev];
    // A registration carries no verdict worth reading here: sd is ignored and the device waits in
    // SS_REG for its first comparison.
    if (sa == SA_NEWDEV) {
        set_sync_status(d, SS_REG);
    } else if (sa == SA_DBREAD) {
        if (sd == SD_SYNC) {
            step_clear(ev);
        } else if (disagrees(sd)) {
            step_mark(ev);
            // Raises every kind that is marked, since no earlier export can be assumed for a
            // device just loaded.
            step_raise(ev, true);
        } else if (sd == SD_UNKW) {
            // Nothing is marked or raised for an unknown verdict; the next device or database
            // event decides in from_reg.
            set_sync_status(d, SS_REG);
        } else {
            quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                              "unhandled datasync status %d. [%d:%s]", sd, ev->dev, ev->ids);
            return false;
        }
    } else if (sa != SA_STATCHECK) {
        quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                          "unhandled sync action %d in sync status %d. [%d:%s]", sa, SS_NONE,
                          ev->dev, ev->ids);
        return false;
    }
    return true;
}

// An unknown verdict counts as a disagreement here, so the device is sent the data rather than
// left undecided. For example, SA_DEVUPD with SD_UNKW and ET_DATA on oosi 0 gives oosi 1, sets
// DATA_PRESENT and ends in SS_TBS.
static bool from_reg(const T_sync_event* ev, T_sync_action sa, T_sync_data sd) {
    if (is_dev_action(sa) || is_db_action(sa)) {
        if (sd == SD_SYNC) {
            step_clear(ev);
        } else if (disagrees(sd) || sd == SD_UNKW) {
            step_mark(ev);
            step_raise(ev, true);
        } else {
            quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_WARN,
                              "invalid sync data state %d provided in sync status %d. [%d:%s]", sd,
                              SS_REG, ev->dev, ev->ids);
            return false;
        }
    } else if (sa != SA_STATCHECK) {
        quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                          "unhandled sync action %d in sync status %d. [%d:%s]", sa, SS_REG,
                          ev->dev, ev->ids);
        return false;
    }
    return true;
}

// step_clear enters SS_SYNC only with no bit left in oosi, so a further SD_SYNC is accepted
// without any work. On a disagreement the selected kinds are the ones to raise.
static bool from_sync(const T_sync_event* ev, T_sync_action sa, T_sync_data sd) {
    if (is_dev_action(sa) || is_db_action(sa)) {
        if (disagrees(sd)) {
            step_mark(ev);
            step_raise(ev, false);
        } else if (sd != SD_SYNC) {
            quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_WARN,
                              "invalid sync data state in sync state %d. [%d:%s]", SS_SYNC, ev->dev,
                              ev->ids);
            return false;
        }
    } else if (sa != SA_STATCHECK) {
        quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                          "unhandled status action %d in state %d. [%d:%s]", sa, SS_SYNC, ev->dev,
                          ev->ids);
        return false;
    }
    return true;
}

// Here the source of a verdict counts: a device that disagrees may be refusing an export, while a
// disagreement from the database side only adds work. An SD_NOSYNC from the device never adds a
// bit to oosi.
static bool from_tbs(const T_sync_event* ev, T_sync_action sa, T_sync_data sd) {
    T_device_data* d = &d_devices[ev->dev];
    if (is_dev_action(sa)) {
        if (sd == SD_SYNC) {
            step_clear(ev);
        } else if (sd == SD_NOSYNC) {
            /* A refusal counts only for a kind that is pending. */
            if (((d->oosi & OOSI_DATA) && ev->data) || ((d->oosi & OOSI_CFG) && ev->cfg)) {
                // With oosi 2, a data report of SD_NOSYNC does not get here: data was not pending,
                // the raise below finds nothing selected, and the state stays SS_TBS. With oosi 1
                // the same report leads to SS_ERR.
                set_sync_status(d, SS_ERR);
                quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_NOTE,
                                  "device refusing sync data. [%d:%s]", ev->dev, ev->ids);
            }
            // Runs after a refusal too, so the pending kind is offered again at the next contact
            // even in SS_ERR.
            step_raise(ev, false);
        } else if (sd == SD_NOSYNC_YET) {
            // Within tolerance the export is renewed, but the device is not blamed and stays in
            // SS_TBS.
            step_raise(ev, false);
        } else {
            quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                              "invalid sync data status %d in state %d. [%d:%s]", sd, SS_TBS,
                              ev->dev, ev->ids);
            return false;
        }
    } else if (is_db_action(sa)) {
        if (sd == SD_SYNC) {
            /* A raise after the clear would find nothing of the selected kinds. */
            step_drop_files(ev);
            step_clear(ev);
        } else if (disagrees(sd)) {
            // A change of the other kind joins what is pending: oosi 1 with ET_RCFG becomes 3, and
            // only the configuration is raised now.
            step_mark(ev);
            step_raise(ev, false);
        } else {
            quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                              "ivalid sync data status %d in state %d. [%d:%s]", sd, SS_TBS,
                              ev->dev, ev->ids);
            return false;
        }
    } else if (sa != SA_STATCHECK) {
        quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                          "unhandled status action %d in state %d. [%d:%s]", sa, SS_TBS, ev->dev,
                          ev->ids);
        return false;
    }
    return true;
}

/* The device leaves SS_ERR only by a report that agrees, never by the database. */
static bool from_err(const T_sync_event* ev, T_sync_action sa, T_sync_data sd) {
    if (is_dev_action(sa)) {
        if (sd == SD_SYNC) {
            // Agreement on one kind is not enough while the other is out: oosi 3 with data agreed
            // becomes 2 and the device stays in SS_ERR.
            step_clear(ev);
        } else if (disagrees(sd)) {
            // No mark is made, so only kinds already in oosi are sent again; a disagreement about
            // another kind leaves no trace.
            step_raise(ev, false);
        } else {
            quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                              "invalid sync data state %d in state %d. [%d:%s]", sd, SS_ERR,
                              ev->dev, ev->ids);
            return false;
        }
    } else if (!is_db_action(sa) && sa != SA_STATCHECK) {
        quvlib_debug_area(ev->dev, QDA_DEVSYNC, QDL_ERR,
                          "unhandled status action %d in state %d. [%d:%s]", sa, SS_ERR, ev->dev,
                          ev->ids);
        return false;
    }
    return true;
}

// Turns et into the two kind switches, hands the event to the handler of the current state and
// logs the change. The handlers write the new state into the device record themselves and return
// only whether the combination was accepted.
T_sync_status sync_status_process(T_devid devidx, T_sync_action sa, T_sync_data sd,
                                  const char* srcnote, int et) {
    // Must come first, as the number indexes the device arrays from here on.
    if (devidx > DEVID_MAX)
        return SS_MAX;
    T_sync_event ev = {devidx, "", (et & ET_DATA) != 0, (et & ET_RCFG) != 0};
    didstr_fast(ev.ids, devidx);
    T_device_data* d = &d_devices[devidx];
    quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_SUPERDEBUG,
                      "Processing sync status, current is %d/%d. [%d:%s]", d->sync_status,
                      d->sync_status_indb, devidx, ev.ids);
    // An unused slot has no state to move. The check precedes the dispatch, so a newly registered
    // device must have POS_USED before its SA_NEWDEV event.
    if (!(device_flags(devidx).load(std::memory_order_relaxed) & POS_USED))
        return SS_MAX;

    // Kept because the handlers overwrite the stored state; the log below needs the old value for
    // comparison.
    T_sync_status initial = d->sync_status;
    bool handled = false;
    switch (initial) {
    case SS_NONE:
        handled = from_none(&ev, sa, sd);
        break;
    case SS_REG:
        handled = from_reg(&ev, sa, sd);
        break;
    // Any event moves the device on, even SA_STATCHECK, and counts as handled. From SS_ERR an
    // agreeing device report can then bring it back.
    case SS_PEND:
        quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_WARN,
                          "device is in invalid sync state %d. [%d:%s]", SS_PEND, devidx, ev.ids);
        set_sync_status(d, SS_ERR);
        handled = true;
        break;
    case SS_SYNC:
        handled = from_sync(&ev, sa, sd);
        break;
    case SS_TBS:
        handled = from_tbs(&ev, sa, sd);
        break;
    case SS_ERR:
        handled = from_err(&ev, sa, sd);
        break;
    default:
        quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_ERR, "invalid status %d. [%d:%s]", initial,
                          devidx, ev.ids);
        break;
    }

    // A changed state means that one of the cases above ran, so the old value is within the name
    // table; the default case changes nothing and never gets here with a bad index.
    if (d->sync_status != initial)
        quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_DEBUG,
                          "changing device status from %d/%s to %d/%s, source: %s [%d:%s]", initial,
                          G_sync_statuses[initial], d->sync_status, G_sync_statuses[d->sync_status],
                          srcnote ? srcnote : "n/a", devidx, ev.ids);
    quvlib_debug_area(devidx, QDA_DEVSYNC, QDL_SUPERDEBUG,
                      "processing sync status, resulting is %d/%d. [%d:%s]", d->sync_status,
                      d->sync_status_indb, devidx, ev.ids);
    // SS_MAX tells the caller that the event was not accepted; the stored state itself is
    // unchanged then.
    return handled ? d->sync_status : SS_MAX;
}
