/* agent_register.cpp -- registration of a device (a new slot with fresh
 * tokens, or the known machine's existing one) and the connection check,
 * which only checks what a registration would need. */
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent_answer.h"
#include "mongrps.h"
#include "registry.h"

// Turns a registration request into the identity text a device keeps, or into an error text with a
// delay. agent_register checks the fields first, then takes newdevice_lock and either hands back
// the slot the machine id map knows or searches for a free one, creates the device there and adds
// it to the first monitoring group. A new device's update lock is taken inside newdevice_lock and
// stays held on return, passed on through ans->devid and ans->dev_locked. agent_connect runs
// similar field checks but takes no lock here and creates nothing.
#define REG_ATTEMPTS 4
#define REG_BIG_STEPS 15 /* steps of the drawn length before single steps */

/* Error answers of a registration: the text and two colons. */
#define REGERR(t) t "::"

/* The answer "ABCD:token:certtoken" for device dev; the caller holds
 * newdevice_lock or dev's update lock, under which tokens are written. */
static void answer_tokens(T_agent_answer* ans, T_devid dev, uint16_t delay) {
    // The id text goes into ans->didstr as well as into the answer, so the later steps find it
    // there. The answer is built in ans->text and that same buffer is then handed to
    // agent_answer_set.
    didstr_fast(ans->didstr, dev);
    snprintf(ans->text, sizeof ans->text, "%s:%s:%s", ans->didstr, d_devices[dev].dev_token,
             d_devices[dev].cert_token);
    agent_answer_set(ans, ans->text, delay);
}

/* The next candidate number: the drawn step for the first steps, then 1,
 * wrapping from 65534 to 1. */
static T_devid next_candidate(T_devid cand, int step, int* steps_taken) {
    // The counter belongs to the caller and runs on across attempts, so the drawn step serves 15
    // moves per request, not per attempt. Taking 1 off before the modulo and adding it back after
    // keeps 0 from ever coming out: from 65530 with step 10, 65539 % 65534 is 5, giving 6.
    int by = (*steps_taken)++ < REG_BIG_STEPS ? step : 1;
    return (T_devid)((cand - 1 + by) % (DEVID_SLOTS - 1) + 1);
}

// A deleted device's number counts as taken too, so the search passes over it just like one in
// use.
static bool slot_taken(T_devid d) {
    return device_flags(d).load(std::memory_order_relaxed) & (POS_USED | DELETED);
}

/* A known machine gets its device's registration back. The caller holds
 * newdevice_lock and releases it. */
static void known_machine(T_agent_answer* ans, T_devid dev, const T_request_field* mid) {
    char shown[MACHID_MAX + 1];
    T_devid_str ids;
    didstr_fast(ids, dev);
    quvlib_debug_area(dev, QDA_DEVREG, QDL_NOTE,
                      "Machine ID \"%s\" already exists on server, returning existing "
                      "registration to new registration request. [%d:%s]",
                      agent_field_log(shown, sizeof shown, mid), (int)dev, ids);
    // The map entry alone is not enough: tokens are handed out only when the slot is marked as in
    // use. Otherwise the device gets a general error with delay 60, and no new slot is searched
    // for in its place.
    if (device_flags(dev).load(std::memory_order_relaxed) & POS_USED) {
        answer_tokens(ans, dev, 20);
        return;
    }
    quvlib_debug_area(0, QDA_DEVREG, QDL_ERR,
                      "Machine ID present in map but device position not taken - mid-air "
                      "colission with duplicated machine-id suspected.");
    agent_answer_set(ans, REGERR(AGERR_GENERAL), 60);
}

// Everything up to the lock only reads the request, so a refusal there leaves no trace in the
// registry. On success the function returns with the new device's update lock held; on the other
// ways out, any update lock taken here has been released again.
void agent_register(T_request* req, T_agent_answer* ans) {
    const T_request_field* f = request_get_field(req, RF_DEVTYPE, RD_INDEX);
    if (f == nullptr || f->content == nullptr) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid registration request - device type missing");
        return agent_answer_set(ans, REGERR(AGERR_DEVTYPE), 3600);
    }
    T_devtype family = parse_devtype(f->content);
    if (family == DEVT_NONE) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring registration request - unknown device type");
        return agent_answer_set(ans, REGERR(AGERR_DEVTYPE), 3600);
    }
    f = request_get_field(req, RF_PROTVER, RD_INDEX);
    if (f == nullptr) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid registration request - protocol version missing");
        return agent_answer_set(ans, REGERR(AGERR_PROTVER), 3600);
    }
    // Zero and negative numbers are refused here; version 1 is still accepted, but without a
    // machine id.
    long protocol = agent_field_number(f);
    if (protocol <= 0) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid registration request - unknown protocol version.");
        return agent_answer_set(ans, REGERR(AGERR_PROTVER), 3600);
    }
    // Stays null for protocol 1, which makes machid an empty text further down. From protocol 2 on
    // the field must be present, and its text length must equal content_size: a zero byte inside,
    // as in 6 bytes with the zero at the fourth, gives strlen 3 and is refused.
    const T_request_field* mid = nullptr;
    if (protocol >= 2) {
        mid = request_get_field(req, RF_MACHID, RD_INDEX);
        if (mid == nullptr || mid->content == nullptr) {
            quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                              "Ignoring invalid connection request - machine id is missing");
            return agent_answer_set(ans, REGERR(AGERR_MACHID), 3600);
        }
        /* Stored whole or not at all: a cut id would name another machine. */
        if (mid->content_size > MACHID_MAX || strlen(mid->content) != mid->content_size) {
            quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                              "Ignoring registration request - machine id too long (%ld) or "
                              "not a text",
                              (long)mid->content_size);
            return agent_answer_set(ans, REGERR(AGERR_MACHID), 3600);
        }
    }
    if (int sv = agent_servid_check(req, QDA_DEVREG, "registration"))
        return agent_answer_set(ans, REGERR(AGERR_SERVID), sv == SERVID_MISSING ? 3600 : 600);
    const char* machid = mid ? mid->content : "";

    // Held from the map look-up until the new device exists, so two requests with one machine id
    // are handled one after the other and the second does not search on an outdated look-up. Each
    // return below this point must release it first.
    pthread_mutex_lock(&newdevice_lock);
    // An empty id identifies no machine, so it skips the look-up and goes on to a new slot.
    if (machid[0] != '\0') {
        auto known = machid_devid_map.find(machid);
        if (known != machid_devid_map.end()) {
            known_machine(ans, known->second, mid);
            pthread_mutex_unlock(&newdevice_lock);
            return;
        }
    }

    // 0 means no wish. The preferred number is only where the search starts: if it is taken, the
    // search moves on, and an invalid one is logged and replaced by a drawn start.
    T_devid preferred = 0;
    f = request_get_field(req, RF_PREFDEVID, RD_INDEX);
    if (f != nullptr) {
        int valid = 0;
        int n = didstr_tonum(f->content, &valid);
        if (valid && valid_devid(n))
            preferred = (T_devid)n;
        else
            quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE, "The preferred DevID is invalid.");
    }
    rvec_mark(&ans->steps, "Rbeg");
    long r = random();
    rvec_mark(&ans->steps, "Rrnd");
    // Both values come from one draw. With r = 70000 the start is 70000 % 65534 + 1 = 4467 and the
    // step 70000 % 256 + 1 = 113, so a taken 4467 leads to 4580. The step is never 0, so the
    // search always moves.
    T_devid cand = preferred ? preferred : (T_devid)(r % (DEVID_SLOTS - 1) + 1);
    int step = (int)(r % 256) + 1, steps_taken = 0;
    /* With every number taken the search must end: the big steps, then one
     * full round of single steps, reach every number. */
    long examined = 0;
    const long examine_max = REG_BIG_STEPS + (DEVID_SLOTS - 1);

    for (int attempt = 0; attempt < REG_ATTEMPTS; attempt++) {
        // The flags are read here without the device's update lock, which makes this a cheap
        // preselection; the slot is checked again once that lock is held.
        while (slot_taken(cand)) {
            if (++examined > examine_max) {
                pthread_mutex_unlock(&newdevice_lock);
                quvlib_debug_area(0, QDA_DEVREG, QDL_ERR,
                                  "No free device number left, returning error.");
                return agent_answer_set(ans, REGERR(AGERR_GENERAL), 600);
            }
            cand = next_candidate(cand, step, &steps_taken);
        }
        rvec_mark(&ans->steps, "Rdid");
        lock_deviceupd(cand, LCK_NOLOCKER, 0);
        // The slot may have been filled while we waited for its lock. After the continue, the loop
        // above sees it as taken and moves to another number.
        if (device_flags(cand).load(std::memory_order_relaxed) & POS_USED) {
            unlock_deviceupd(cand);
            continue;
        }
        // A failed creation costs one of the four attempts. cand is not advanced here, so the same
        // number is tried again if it still looks free.
        if (mark_newdevice(cand, family, US_DEVICE, time(nullptr), machid) != 0) {
            unlock_deviceupd(cand);
            continue;
        }
        sync_status_process(cand, SA_NEWDEV, SD_UNKW, "device registers", ET_DATA | ET_RCFG);
        rvec_mark(&ans->steps, "Rcrt");
        // The tokens are copied while both locks are held, so the answer belongs to the device
        // just created.
        answer_tokens(ans, cand, 0);
        pthread_mutex_unlock(&newdevice_lock);
        /* Outside newdevice_lock: a deletion of this device waits for its
         * update lock, which is held until the tail. */
        if (T_mongrp* head = mongrp_first()) {
            pthread_mutex_lock(&head->lock);
            (*head->devices)[cand] = cand;
            pthread_mutex_unlock(&head->lock);
        }
        rvec_mark(&ans->steps, "Rgrp");
        // These two fields tell the answer tail which device's update lock it has to release.
        // Setting them without holding the lock, or returning here without setting them, would
        // break that handover.
        ans->devid = cand;
        ans->dev_locked = 1;
        return;
    }
    pthread_mutex_unlock(&newdevice_lock);
    // Reached when four slots in turn were filled meanwhile or could not be created; an exhausted
    // number range ends inside the loop instead.
    quvlib_debug_area(0, QDA_DEVREG, QDL_ERR,
                      "Too many registration loops for device, returning error.");
    agent_answer_set(ans, REGERR(AGERR_GENERAL), 600);
}

// The errors are sent bare here, without the two colons a registration adds, because this answer
// has no token fields. Passing all checks gives an empty text with delay 0. It does not tell
// whether a number is free or the machine already known.
void agent_connect(T_request* req, T_agent_answer* ans) {
    const T_request_field* f = request_get_field(req, RF_DEVTYPE, RD_INDEX);
    if (f == nullptr || f->content == nullptr) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid connect request - device type missing");
        return agent_answer_set(ans, AGERR_DEVTYPE, 3600);
    }
    if (parse_devtype(f->content) == DEVT_NONE) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid connect request - unknown device type");
        return agent_answer_set(ans, AGERR_DEVTYPE, 3600);
    }
    f = request_get_field(req, RF_PROTVER, RD_INDEX);
    if (f == nullptr) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid connect request - protocol version missing");
        return agent_answer_set(ans, AGERR_PROTVER, 3600);
    }
    // Version 1 is refused here although agent_register accepts it. A field that yields a number
    // below 2 takes the same way out.
    if (agent_field_number(f) < 2) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring connect request for protocol version 1 or invalid protocol "
                          "version.");
        return agent_answer_set(ans, AGERR_PROTVER, 3600);
    }
    if (int sv = agent_servid_check(req, QDA_DEVREG, "connect"))
        return agent_answer_set(ans, AGERR_SERVID, sv == SERVID_MISSING ? 3600 : 600);
    f = request_get_field(req, RF_PREFDEVID, RD_INDEX);
    // The number may be left out, but an invalid one is an error here, while a registration merely
    // ignores it. A valid number that is already taken passes.
    if (f != nullptr) {
        int valid = 0;
        int n = didstr_tonum(f->content, &valid);
        if (!valid || !valid_devid(n)) {
            quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE, "The requested DevID is invalid.");
            return agent_answer_set(ans, AGERR_GENERAL, 600);
        }
    }
    f = request_get_field(req, RF_MACHID, RD_INDEX);
    // An empty id is refused as well, which is stricter than the registration's own check.
    if (f == nullptr || f->content == nullptr || f->content_size == 0) {
        quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE,
                          "Ignoring invalid connection request - machine id is missing or empty");
        return agent_answer_set(ans, AGERR_MACHID, 3600);
    }
    agent_answer_set(ans, "", 0);
    rvec_mark(&ans->steps, "Cbeg");
}
