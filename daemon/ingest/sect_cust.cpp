/* sect_cust.cpp -- the custom section of a push: the device's custom values,
 * and the custom scripts it reports, reconciled with those its agent profile
 * assigns into the device's queue of uploads and removals. */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "custom.h"
#include "custscripts.h"
#include "handlers.h"

// phand_sect_cust goes once through the items of the section: custom_value puts changed values
// into the device's vector, and reported_script collects the reported scripts in a local array.
// Two passes under the registry lock then compare that array with the agent profile, the first
// looking for missing scripts and the second for surplus or differing ones. The second relies on
// the marks the first has set, so their order matters. The counts of changed values and of queued
// operations decide at the end which flags the device gets.
#define ESC(buf, text) log_text(buf, sizeof buf, text)
// The three prefixes custom_num, custom_txt and custom_flo have the same length, so one constant
// serves for all of them.
#define CUST_PREFIX_LEN 10 /* "custom_num" */
// Size of the local array of reported scripts; the loop that fills it must stop at this number.
#define CS_REPORTED_MAX 9
#define CS_FILE_PREFIX "custom_script_"

/* One script the device reports. */
struct T_custscript_matching_record {
    int script_id;
    int version;
    // Starts at 0, is set by the profile pass and read by the report pass.
    int present_at_profile;
};

// Creates the vector on first use. custom_value calls this only once a value has proved usable, so
// a device that sends nothing valid gets no vector. The masks are read right after, so the new
// block has to start zeroed.
static T_cust_vector* cust_vector(T_devid dev) {
    T_device_data* d = &d_devices[dev];
    if (!d->custom_data)
        d->custom_data = (T_cust_vector*)quvlib_alloc(sizeof(T_cust_vector), nullptr);
    return d->custom_data;
}

// Expects a value that value_is_number has accepted, since the default branch reads the real
// member.
static int64_t as_int64(const T_var_value* v) {
    switch (v->type) {
    case TVT_NUM:
        return v->num;
    case TVT_LONG:
        return v->lnum;
    case TVT_ULONG:
        return v->bnum > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v->bnum;
    default: /* a real is cut; NaN and what int64 cannot hold are pinned */
        // NaN is the one value that differs from itself.
        if (!(v->real == v->real))
            return 0;
        // The limit lies a little below 2^63, about 9.223e18, so the cast further down stays in
        // range, where it would otherwise be undefined. A value such as 9.21e18 is therefore
        // pinned too.
        if (v->real >= 9.2e18)
            return INT64_MAX;
        if (v->real <= -9.2e18)
            return INT64_MIN;
        return (int64_t)v->real;
    }
}

/* One custom_num/txt/flo item; 1 when a value changed. */
static int custom_value(T_devid dev, const char* ids, const T_parsed_line* item, const char* body,
                        int offset) {
    const char* key = item->key;
    /* Exactly one digit 1..9 ends the key: custom_num10 is no slot 1. */
    if (strlen(key) != CUST_PREFIX_LEN + 1 || key[CUST_PREFIX_LEN] < '1' ||
        key[CUST_PREFIX_LEN] > '9')
        return 0;
    // Digits 1 to 9 become slots 0 to 8: custom_num3 uses slot 2 and bit 4 in the masks.
    int i = key[CUST_PREFIX_LEN] - '1';
    uint16_t bit = 1u << i;
    const T_var_value* v = &item->value;
    if (strncmp(key, "custom_num", CUST_PREFIX_LEN) == 0) {
        if (!value_is_number(v)) {
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                              "Agent reports non-numeric value as numeric from custom sciript. "
                              "[%d:%s]",
                              dev, ids);
            return 0;
        }
        int64_t n = as_int64(v);
        T_cust_vector* c = cust_vector(dev);
        // The mask tells a stored 0 from a slot never filled, so a first report of 0 still counts
        // as a change.
        if ((c->mask_used_num & bit) && c->nums[i] == n)
            return 0;
        c->nums[i] = n;
        c->mask_used_num |= bit;
        c->mask_upd[CS_TYPE_NUM] |= bit;
        return 1;
    }
    if (strncmp(key, "custom_txt", CUST_PREFIX_LEN) == 0) {
        char* text = nullptr;
        if (v->type == TVT_STR && v->str)
            text = copy_capped(v->str, CUST_TXT_MAX);
        else if (value_is_number(v) && (text = body_value_text(body, offset))) {
            // The reader types a text such as 007 as a number, so its written form is fetched
            // again from the section body. That copy has no length limit of its own, so it is cut
            // here and the long one is freed.
            char* capped = copy_capped(text, CUST_TXT_MAX);
            quvlib_free(text, nullptr);
            text = capped;
        }
        if (!text) {
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                              "Agent reports non-textual value as text from custom script. "
                              "[%d:%s]",
                              dev, ids);
            return 0;
        }
        T_cust_vector* c = cust_vector(dev);
        // The comparison comes after the cut, so a change beyond CUST_TXT_MAX is not seen as one.
        // Texts need no mask of used slots, since a NULL pointer marks an empty one.
        if (c->txts[i] && strcmp(c->txts[i], text) == 0) {
            quvlib_free(text, nullptr);
            return 0;
        }
        quvlib_free(c->txts[i], nullptr);
        // The vector owns the text from here on; the old one was released just before.
        c->txts[i] = text;
        c->mask_upd[CS_TYPE_TXT] |= bit;
        return 1;
    }
    if (strncmp(key, "custom_flo", CUST_PREFIX_LEN) == 0) {
        if (!value_is_number(v)) {
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                              "Agent reports non-numeric value as real numeric from custom "
                              "sciript. [%d:%s]",
                              dev, ids);
            return 0;
        }
        double f = value_as_double(v);
        T_cust_vector* c = cust_vector(dev);
        // The comparison is exact, so the smallest difference counts as a change. The mask again
        // sets a stored 0 apart from an unused slot.
        if ((c->mask_used_flo & bit) && c->flos[i] == f)
            return 0;
        c->flos[i] = f;
        c->mask_used_flo |= bit;
        c->mask_upd[CS_TYPE_FLO] |= bit;
        return 1;
    }
    return 0;
}

/* A positive decimal number at *p, which moves past it; 0 when none. */
static int positive_number(const char** p) {
    // strtol would accept leading blanks and a sign, so the first character must be a digit;
    // otherwise *p does not move.
    if (**p < '0' || **p > '9')
        return 0;
    errno = 0;
    char* end;
    long n = strtol(*p, &end, 10);
    *p = end;
    // Zero, a number beyond int and one beyond long all give 0, although *p has already passed the
    // digits.
    return errno == 0 && n > 0 && n <= INT_MAX ? (int)n : 0;
}

/* One script item; 1 when it was kept in *rec. */
static int reported_script(T_devid dev, const char* ids, const T_parsed_line* item,
                           T_custscript_matching_record* rec) {
    char esc[DEVTEXT_LOGSIZE];
    // A value the reader typed as a number cannot be a script name and is refused as well.
    if (item->value.type != TVT_STR || !item->value.str) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Invalid value type for custom script name. [%d:%s]", dev, ids);
        return 0;
    }
    // The name carries the id and the version: /opt/custom_script_12.3.sh gives id 12 and version
    // 3, and what follows the version is ignored. *rec is written only when both are found.
    const char* path = item->value.str;
    const char* slash = strrchr(path, '/');
    const char* file = slash ? slash + 1 : path; /* no directory: the whole value */
    if (strncmp(file, CS_FILE_PREFIX, strlen(CS_FILE_PREFIX)) != 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR, "Invalid custom script name (%s). [%d:%s]",
                          ESC(esc, path), dev, ids);
        return 0;
    }
    const char* p = file + strlen(CS_FILE_PREFIX);
    int id = positive_number(&p);
    if (id == 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Unable to get custom script id from %s. [%d:%s]", ESC(esc, item->key),
                          dev, ids);
        return 0;
    }
    if (*p != '.') {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Cannot find custom script id x version delimiter in %s. [%d:%s]",
                          ESC(esc, item->key), dev, ids);
        return 0;
    }
    p++;
    int version = positive_number(&p);
    if (version == 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Unable to get custom script version from %s. [%d:%s]",
                          ESC(esc, item->key), dev, ids);
        return 0;
    }
    *rec = T_custscript_matching_record{id, version, 0};
    return 1;
}

/* Logs a refused queue operation; 1 when it was queued. */
static int queued(T_devid dev, const char* ids, int r, const char* dup, const char* other) {
    // The two formats take different arguments: dup gets the device and its id text, other gets
    // the error code ahead of them. Strings passed in must match that order.
    if (r == 0)
        return 1;
    if (r == QRV_EFULL)
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Custom script operation queue is full for device. [%d:%s]", dev, ids);
    else if (r == QRV_ENOTUNIQUE)
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN, dup, dev, ids);
    else
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR, other, r, dev, ids);
    return 0;
}

// The result points into the registry map, so it may be used only while map_custscripts_lock is
// held.
static const T_custscript_record* registry_script(int id) {
    auto f = map_custscripts.find(id);
    return f == map_custscripts.end() ? nullptr : &f->second;
}

int phand_sect_cust(T_devid devid, int, char** ddstr, const T_parsed_line* linestore, const char**,
                    int linecount, char**, T_var_value*, T_linked_data**, int*, int,
                    T_upd_source from) {
    if (!ddstr || !*ddstr)
        return QRV_EINVAL;
    if (from != US_DEVICE)
        return QRV_EINAPPR;
    char ids[8];
    didstr_fast(ids, devid);
    T_custscript_matching_record rep[CS_REPORTED_MAX];
    int reported = 0, data_updates = 0, agent_updates = 0, too_many = 0;
    // The section header is item 0 and drops out by its type, as do plain text lines.
    for (int k = 0; linestore && k < linecount; k++) {
        const T_parsed_line* item = &linestore[k];
        if (item->type != TDC_KEYVAL || !item->key)
            continue;
        if (!strncmp(item->key, "custom_num", CUST_PREFIX_LEN) ||
            !strncmp(item->key, "custom_txt", CUST_PREFIX_LEN) ||
            !strncmp(item->key, "custom_flo", CUST_PREFIX_LEN)) {
            data_updates +=
                custom_value(devid, ids, item, *ddstr, item->lptr_po - linestore[0].lptr_po - 1);
        } else if (!strncmp(item->key, "script", 6)) {
            if (reported == CS_REPORTED_MAX) {
                // The message appears for the first surplus script only; later ones are dropped
                // silently.
                if (!too_many++)
                    quvlib_debug_area(devid, QDA_DEVDATA, QDL_ERR,
                                      "Too many custom scripts, ignoring some (max is %d). [%d:%s]",
                                      CS_REPORTED_MAX, devid, ids);
                continue;
            }
            // A refused item adds 0, so the next one uses the same entry of rep.
            reported += reported_script(devid, ids, item, &rep[reported]);
        }
    }

    T_devtype type = a_devices[devid].devtype;
    // A profile index out of range falls back to profile 0.
    int ap = d_devices[devid].aprof_idx;
    if (ap < 0 || ap >= AGENT_PROFILE_SLOTS)
        ap = 0;
    // Held over both passes, because the records they look up are used in place and not copied.
    pthread_mutex_lock(&map_custscripts_lock);
    /* Profile pass: what the profile assigns and the device lacks goes up. */
    const int* assigned = agent_profiles[ap].custom_scripts;
    // The list of assigned scripts ends at its first 0 or when all slots are used.
    for (int s = 0; s < APROF_CUSTSCRIPTS && assigned[s] != 0; s++) {
        int found = 0;
        for (int r = 0; r < reported && !found; r++)
            if (rep[r].script_id == assigned[s])
                found = rep[r].present_at_profile = 1;
        // A script the device already has needs no upload here; its version is checked in the
        // report pass.
        if (found)
            continue;
        const T_custscript_record* cs = registry_script(assigned[s]);
        // devt_supported is a bit mask of device types. A script missing from the registry or not
        // meant for this type is left out without a message.
        if (!cs || !(cs->devt_supported & type))
            continue;
        agent_updates += queued(devid, ids, cs_update_oper(devid, assigned[s], CS_UPLOAD),
                                "Duplicate custom script upload request. [%d:%s]",
                                "Unable to schedule custom script update request: %d [%d:%s]");
    }
    /* Report pass: what the device should not have goes, another version is
     * replaced. */
    for (int r = 0; r < reported; r++) {
        // For a script outside the profile cs stays NULL, which also keeps it out of the version
        // check below.
        int remove = !rep[r].present_at_profile;
        const T_custscript_record* cs = nullptr;
        if (!remove) {
            cs = registry_script(rep[r].script_id);
            // Assigned but unknown to the registry: there is no version to compare with, so the
            // script is left alone on the device.
            if (!cs) {
                quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                                  "Found custom script id (%d) assigned in profile but "
                                  "non-existent.",
                                  rep[r].script_id);
                continue;
            }
            remove = !(cs->devt_supported & type);
        }
        if (remove)
            agent_updates += queued(devid, ids, cs_update_oper(devid, rep[r].script_id, CS_REMOVE),
                                    "Duplicate custom script removal request. [%d:%s]",
                                    "Unable to schedule custom script removal request: %d [%d:%s]");
        // Any difference counts, so a device with a higher version than the registry is changed
        // too. The replacement queues two operations but adds 1 to agent_updates.
        if (cs && cs->version != rep[r].version &&
            queued(devid, ids, cs_update_upd(devid, rep[r].script_id),
                   "Duplicate custom script request. [%d:%s]",
                   "Unable to schedule custom script update: %d [%d:%s]")) {
            agent_updates++;
            quvlib_debug_area(0, QDA_DEVDATA, QDL_INFO,
                              "Device custom script id/verison (%d) needs update to version %d.",
                              rep[r].script_id, cs->version);
        }
    }
    pthread_mutex_unlock(&map_custscripts_lock);

    // Key numbers map to bits from 1 upwards, so key 1 would have bit 0.
    const uint32_t bit = 1u << (KEY_CUSTOM - 1);
    if (agent_updates) {
        a_upflags[devid].ff_exporter |= bit;
        deviceflag_add(devid, DATA_PRESENT);
    } else {
        a_upflags[devid].ff_exporter &= ~bit;
    }
    // Values that repeat what is stored leave data_updates at 0, and the device is then not marked
    // dirty on their account.
    if (data_updates) {
        a_upflags[devid].ff_device |= bit;
        deviceflag_add(devid, MEM_DIRTY);
    }
    if (reported)
        d_devices[devid].custscript_reported = (uint8_t)reported;
    return 0;
}
