/* agent_push.cpp -- the data push: checks of the device and its token,
 * the data file through the conversion table, the export verdict for the
 * sync status, the defaults and configuration archives into profiles, and
 * the contact record. */
#include "agent_push.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "aprof.h"
#include "branding.h"
#include "cfgarchive.h"
#include "config.h"
#include "confprof.h"
#include "convtable.h"
#include "keytable.h"
#include "registry.h"

// Applies what a device reports about itself and records the contact. agent_datapush authenticates
// the device, takes its update lock and then passes up to three uploaded parts, in a fixed order,
// to push_datafile, push_defaults and push_config. The data file goes through the conversion table
// and yields a sync verdict, while the two archives are unpacked to lines, turned into key and
// value maps and merged into profiles through key_indexes. The push order kept in the device's
// record ties the pushes together, as one read before the last applied push is answered but not
// applied.
static char push_caller[] = "datapush";
static T_memcaller_source push_source = {push_caller, nullptr};

// Called, when set, after the token check and before the update lock is taken, so the device may
// still change between this call and the second check under the lock.
void (*agent_push_prelock)(T_devid devid) = nullptr;

/* Families whose agents send a defaults archive, by family bit. */
static constexpr auto G_devt_defaults_supported = [] {
    // Indexed directly by the family's bit value, hence DEVT_ANY + 1 entries; the caller masks the
    // type with DEVT_ANY, which keeps the index in range. Unlisted families stay 0 and their
    // defaults are ignored.
    std::array<uint8_t, DEVT_ANY + 1> t{};
    t[DEVT_CONEL] = 1;
    t[DEVT_ZTVEKA] = 1;
    return t;
}();

#define NOTE_SIZE 257
#define NOTE_FIXED "data processed, flags: "

// Joins the names of the keys whose exporter bit is set with '|', key k being bit k - 1. With no
// bit set, or with a buffer under four bytes, descr is left untouched, so the caller must hand
// over a terminated buffer.
void describe_exporter_flags(T_devid devid, char* descr, size_t len) {
    if (!descr || len < 4)
        return;
    uint32_t bits = a_upflags[devid].ff_exporter;
    size_t o = 0;
    for (int k = 1; k <= 27; k++) {
        if (!(bits & (1u << (k - 1))))
            continue;
        const char* name = G_keydata[k].name;
        size_t need = strlen(name) + (o ? 1 : 0);
        // One byte is kept for the terminator. When the next name does not fit, the gap is padded
        // with blanks and the last four bytes become "..." and its NUL. With len 233 and o 225, a
        // name of 7 needs 8, and 225 + 8 + 1 reaches 233: bytes 225 to 228 turn blank and the dots
        // start at 229. With o above 229 the dots overwrite the end of the last name.
        if (o + need + 1 >= len) {
            memset(descr + o, ' ', len - 4 - (o < len - 4 ? o : len - 4));
            memcpy(descr + len - 4, "...", 4);
            return;
        }
        if (o)
            descr[o++] = '|';
        memcpy(descr + o, name, strlen(name));
        o += strlen(name);
        descr[o] = '\0';
    }
}

/* The whole request as received, when dumps are on for the device. */
static void dump_request(T_devid dev, const T_request* req) {
    if (!dump_requests(dev))
        return;
    struct iovec iov = {(void*)req->raw_content, req->raw_content_size};
    dump_write(dev, DDF_DATAPUSH, &iov, 1);
}

/* The export verdict over the keys still waiting for the device. */
static T_sync_data export_verdict(T_devid dev) {
    int yet = 0;
    for (int k = 1; k <= 27; k++) {
        const T_keystruct* kd = &G_keydata[k];
        if ((kd->datab_flags & BF_NOEXPORT) || !(a_upflags[dev].ff_exporter & (1u << (k - 1))))
            continue;
        // A key without tolerance settles the verdict at once, and the return leaves the fail
        // counters of later keys as they were.
        if (kd->key_update_tolerance == 0)
            return SD_NOSYNC;
        // Each push that finds the key still waiting counts one failure. With a tolerance of 3,
        // counts 1 to 3 give SD_NOSYNC_YET and the fourth gives SD_NOSYNC; a result of 0 or below
        // is also taken as out of sync.
        int n = inc_failcounter((T_key_uids)k, dev);
        if (n <= 0 || n > kd->key_update_tolerance)
            return SD_NOSYNC;
        yet = 1;
    }
    return yet ? SD_NOSYNC_YET : SD_SYNC;
}

// Runs under the device's update lock. The parsed store and the line array must both live until
// match_device_data has returned, and they are released separately at the end.
static void push_datafile(T_devid dev, const char* ids, const T_request_field* f, int dcl_token) {
    d_devices[dev].custscript_reported = 0;
    char** lines = nullptr;
    int nlines = 0, stored = 0, content = 0;
    T_parsed_line* store = nullptr;
    linestore_parse(f->content, f->content_size, &lines, &nlines, &store, &stored, &content);
    if (content > 0) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG, "Device flags: %d [%d:%s]",
                          (int)device_flags(dev).load(), (int)dev, ids);
        match_device_data((const char**)lines, store, stored, dev, a_devices[dev].devtype,
                          dcl_token);
    }
    // Taken after the matching, so that it judges the exporter flags as this push leaves them. It
    // also runs for a file without content lines, whose waiting keys therefore still count a
    // failure.
    T_sync_data verdict = export_verdict(dev);
    char note[NOTE_SIZE] = NOTE_FIXED;
    // The names are added only at debug level. The fixed text has 23 characters, so 257 - 1 - 23
    // leaves 233 bytes; the rest of note is zeroed, so it stays terminated even when no name is
    // written.
    if (checkdebug(QDA_DEVSYNC, QDL_DEBUG, dev))
        describe_exporter_flags(dev, note + strlen(NOTE_FIXED), NOTE_SIZE - 1 - strlen(NOTE_FIXED));
    sync_status_process(dev, SA_DEVUPD, verdict, note, ET_DATA);
    linestore_free(store, stored);
    quvlib_free(lines, nullptr);
}

/* The lines of the archive's entry datadir/name; NULL when missing. */
static char** archive_entry_lines(const T_request_field* f, T_qd_varnames name, int* elems) {
    char entry[4096];
    snprintf(entry, sizeof entry, "%s/%s",
             get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_AGENTADATADIR),
             get_config_conststring(QOPT_LEGACY_QD_OPTION, name));
    char** lines = nullptr;
    *elems = 0;
    int rv = archive_arraylines(&push_source, &lines, elems, f->content, f->content_size, nullptr,
                                entry, 0);
    // On failure elems carries the error code instead of a line count, which push_config prints as
    // its err value. A caller must test the returned pointer before it reads elems as a count.
    return rv == 0 ? lines : (*elems = rv, nullptr);
}

static void free_lines(char** lines) {
    // The text is released through the first line's pointer and the array after it, so lines[0]
    // must not be moved or freed by the code that uses the lines.
    if (lines)
        quvlib_free(lines[0], &push_source);
    quvlib_free(lines, &push_source);
}

/* Key indexes of the map's keys, made in one pass under DT_CONF_GROUPS and
 * DT_CONF_KEYS; -1 for a key that could not be made. *own_groups counts the
 * keys that are a group of their own. */
static std::vector<int> key_indexes(const T_map_strstr* map, int* own_groups) {
    std::vector<int> idx;
    idx.reserve(map->size());
    *own_groups = 0;
    // Groups are locked before keys and released in reverse; keep this order wherever both are
    // held, or two threads could wait for each other. Holding both over the whole loop saves a
    // lock round for each key.
    simpletable_lock(DT_CONF_GROUPS);
    simpletable_lock(DT_CONF_KEYS);
    for (const auto& [key, value] : *map) {
        size_t n = 0;
        // The group is the key's leading run of ASCII letters and digits: "wan_ip" belongs to
        // "wan", whereas "hostname" has no other character and so forms a group of its own.
        while (n < key.size() && isalnum((unsigned char)key[n]) && (unsigned char)key[n] < 128)
            n++;
        if (n == key.size())
            (*own_groups)++;
        std::string group = key.substr(0, n);
        char esc[128];
        int g = confgroup_getcreate(group.c_str(), 1, nullptr, 0, 0);
        if (g < 0) {
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Error %s adding new config group: %s",
                              quvlib_retval_string(g), log_text(esc, sizeof esc, group.c_str()));
            // A failed key still takes its place in the vector. The callers walk the same map in
            // the same order and pair entries by position, so leaving one out would shift the
            // values of all later keys.
            idx.push_back(-1);
            continue;
        }
        int k = confkey_getcreate(key.c_str(), g, 1, nullptr, 0, 0);
        if (k < 0)
            quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR, "Error %s adding new config key: %s",
                              quvlib_retval_string(k), log_text(esc, sizeof esc, key.c_str()));
        idx.push_back(k < 0 ? -1 : k);
    }
    simpletable_unlock(DT_CONF_KEYS);
    simpletable_unlock(DT_CONF_GROUPS);
    return idx;
}

// Fills the default profile of a firmware version, found by fw_version and fwfname, the first time
// a device delivers it. Later pushes for the same firmware leave that profile alone.
static void push_defaults(T_devid dev, const char* ids, const T_request_field* f, int dcl_token) {
    if (checkdebug(QDA_GENERIC, QDL_DEBUG, dev)) {
        /* In the daemon's own dump directory, never through a link. */
        char path[4096];
        snprintf(path, sizeof path, "%s/%s_defaults_data_%d",
                 get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_DDUMPDIR), BRAND_SYSTEM_SHORT,
                 dcl_token);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // A write may take only part of the data, so the loop goes on from what was written.
            // An error merely cuts the dump short, and the push continues.
            for (size_t o = 0; o < f->content_size;) {
                ssize_t w = write(fd, f->content + o, f->content_size - o);
                if (w <= 0)
                    break;
                o += (size_t)w;
            }
            close(fd);
        }
    }
    int elems;
    char** lines = archive_entry_lines(f, QD_FN_DEFMERGE, &elems);
    if (!lines) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Unable to process defaults data from device.");
        return;
    }
    quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG, "Defaults data received: %d lines. [%d:%s]",
                      elems, (int)dev, ids);
    T_device_data* d = &d_devices[dev];
    T_map_strstr* map = nullptr;
    T_profile* prof = nullptr;
    int created = 0;
    // The order of this chain matters: the look-up without a created pointer comes before the
    // parse, so a known firmware costs no parsing, and the profile is made only once the map
    // exists, so bad data leaves no empty profile. If created is not 1, another push made the
    // profile in between, and its values are left alone.
    if (!d->fw_version) {
        /* Without a version the look-up matches nothing and every push would
         * make another profile. */
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                          "Firmware version unknown, skipping defaults data. [%d:%s]", (int)dev,
                          ids);
    } else if (conf_profile_getcreate(nullptr, 0, 0, d->fw_version, d->fwfname, 0, 0, 0)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_INFO,
                          "Default profile exists already, skipping...");
    } else if (!(map = pajk(&push_source, lines, elems))) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR, "Failed to process defaults data. [%d:%s]",
                          (int)dev, ids);
    } else if (!(prof =
                     conf_profile_getcreate(&created, 0, 0, d->fw_version, d->fwfname, 0, 0, 0)) ||
               created != 1) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                          "Mid-air collision when creating default profile, skipping... [%d:%s]",
                          (int)dev, ids);
    } else {
        int own_groups;
        std::vector<int> idx = key_indexes(map, &own_groups);
        // The index advances for skipped keys too, which keeps it in step with the map; idx[i - 1]
        // is the entry just tested.
        size_t i = 0;
        for (const auto& [key, value] : *map)
            if (idx[i++] >= 0)
                conf_profile_values_update(US_DEVICE, prof, idx[i - 1], value);
        if (own_groups > 1)
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_WARN,
                              "There were too many (%d) groups equal to key names detected in the "
                              "default data. (2) [%d:%s]",
                              own_groups, (int)dev, ids);
        conf_profile_values_recompute(prof, 1, 1);
    }
    delete map;
    free_lines(lines);
}

// Compares the device's configuration with both the default profile of its firmware and the
// device's own autoprofile. The default profile is only looked up here, so a device whose defaults
// were never stored gets an error and no comparison; agent_datapush therefore runs push_defaults
// first.
static void push_config(T_devid dev, const char* ids, const T_request_field* f) {
    int elems;
    char** lines = archive_entry_lines(f, QD_FN_CFGMERGE, &elems);
    if (!lines) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Unable to process config data from device (err: %d). [%d:%s]", elems,
                          (int)dev, ids);
        return;
    }
    quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG, "Configuration data received: %d lines. [%d:%s]",
                      elems, (int)dev, ids);
    T_device_data* d = &d_devices[dev];
    int created = 0;
    // The autoprofile is keyed by the device id alone and is made when missing, with created
    // telling the two cases apart for the recompute below.
    T_profile* autop = conf_profile_getcreate(&created, 0, dev, nullptr, 0, 0, 0, 0);
    T_profile* defp =
        d->fw_version ? conf_profile_getcreate(nullptr, 0, 0, d->fw_version, d->fwfname, 0, 0, 0)
                      : nullptr;
    T_map_strstr* map = nullptr;
    if (!autop || !defp) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                          "Device does not have a valid default profile. [%d:%s]", (int)dev, ids);
    } else if (!(map = pajk(&push_source, lines, elems))) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR, "Failed to process defaults data. [%d:%s]",
                          (int)dev, ids);
    } else {
        int own_groups;
        std::vector<int> idx = key_indexes(map, &own_groups);
        int def_div = 0, prof_div = 0, fresh = 0;
        size_t i = 0;
        for (const auto& [key, value] : *map) {
            int k = idx[i++];
            if (k < 0)
                continue;
            // Three result codes are counted as differences and 0 is passed over. Any other code
            // is logged without being counted, and the loop goes on to the next key.
            int r = conf_profile_values_check(defp, autop, k, value, 1, 1);
            if (r == QRV_ENOMATCH) {
                prof_div++;
                quvlib_debug_area(
                    dev, QDA_DEVDATA, QDL_DEBUG,
                    "Updating non-defaut config key %d for device autoprofile. [%d:%s]", k,
                    (int)dev, ids);
            } else if (r == QRV_EPARMATCH) {
                def_div++;
                quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG,
                                  "New default config key %d value for device autoprofile. [%d:%s]",
                                  k, (int)dev, ids);
            } else if (r == QRV_ENOTEXIST) {
                fresh++;
                quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG,
                                  "New non-default config key %d for device autoprofile. [%d:%s]",
                                  k, (int)dev, ids);
            } else if (r != 0) {
                quvlib_debug_area(dev, QDA_DEVDATA, QDL_ERR,
                                  "Unknown retval from conf_profile_values_check(): %d", r);
            }
        }
        const int counted = def_div || prof_div || fresh;
        // A profile made just now is recomputed even when no key differed; an existing one only
        // after a counted difference. This precedes the device check, which should see up-to-date
        // profile data.
        if (created == 1 || counted)
            conf_profile_values_recompute(autop, 1, 1);
        if (counted)
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_INFO,
                              "Device config - def.diverging values: %d, prof.diverging values: "
                              "%d, prof.new values: %d. [%d:%s]",
                              def_div, prof_div, fresh, (int)dev, ids);
        int r = conf_profile_check_device(dev);
        if (r < 0) {
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE,
                              "Device config check failed with error %s. [%d:%s]",
                              quvlib_retval_string(r), (int)dev, ids);
        } else {
            if (r == 0)
                quvlib_debug_area(dev, QDA_PROF, QDL_INFO,
                                  "Device conf. profile check result - synced. [%d:%s]", (int)dev,
                                  ids);
            else
                quvlib_debug_area(dev, QDA_PROF, QDL_WARN,
                                  "Device conf. profile check result is NOT a synced state (%d). "
                                  "[%d:%s]",
                                  r, (int)dev, ids);
            // A result of 0 or more doubles as the sync state. Negative results are error codes
            // and must not reach this cast, so they only get logged above and the sync status
            // stays unchanged.
            sync_status_process(dev, SA_DEVCFG, (T_sync_data)r, "CFG data from device", ET_RCFG);
        }
        if (counted)
            conf_profile_check_consumers(autop, LCK_HANDLER_DATA, dev, 0);
        if (own_groups > 1)
            quvlib_debug_area(dev, QDA_DEVDATA, QDL_INFO,
                              "There were too many (%d) groups equal to key names detected in the "
                              "config data (1). [%d:%s]",
                              own_groups, (int)dev, ids);
    }
    delete map;
    free_lines(lines);
}

// Checks run from cheap to costly: fields, id and token come before any lock or file write. The
// order argument is the rank in which requests were read, and atime is the contact time to record.
void agent_datapush(T_request* req, T_agent_answer* ans, int dcl_token, time_t atime,
                    uint64_t order) {
    if (!request_get_field(req, RF_PROTVER, RD_INDEX))
        quvlib_debug_area(0, QDA_DEVDATA, QDL_DEBUG, "Old client - protocol version missing");
    const T_request_field* fid = request_get_field(req, RF_DEVID, RD_INDEX);
    const T_request_field* ftok = request_get_field(req, RF_DEVTOKEN, RD_INDEX);
    if (!fid) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE,
                          "Dropping data push request - Device ID is missing");
        return agent_answer_refuse(ans, AERR_INVID, 600);
    }
    if (!ftok) {
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE,
                          "Dropping data push request - Device token is missing");
        return agent_answer_refuse(ans, AERR_COMME, 3600);
    }
    int valid = 0;
    int num = fid->content ? didstr_tonum(fid->content, &valid) : 0;
    // A well-formed id is exactly four bytes long, so one that converts but has another length is
    // refused too.
    if (!valid || !fid->content || fid->content_size != 4) {
        quvlib_debug_area(
            0, QDA_DEVDATA, QDL_NOTE, "The provided DevID (%hu, content is %s) is invalid.",
            (unsigned short)num, fid->content && *fid->content ? "defined" : "NOT defined");
        return agent_answer_refuse(ans, AERR_INVID, 3600);
    }
    const T_devid dev = (T_devid)num;
    T_devid_str ids;
    didstr_fast(ids, dev);
    if (!agent_slot_live(dev)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "Provided devid does not exist on server.");
        return agent_answer_refuse(ans, AERR_NOTEX, 0);
    }
    if (!agent_token_matches(dev, ftok)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "Device token does not match.");
        return agent_answer_refuse(ans, AERR_INVDA, 1200);
    }
    /* Only an authenticated push may have files written for it. */
    dump_request(dev, req);
    if (agent_push_prelock)
        agent_push_prelock(dev);
    lock_deviceupd(dev, LCK_NOLOCKER, 0);
    ans->devid = dev;
    // From here on each return leaves the update lock held. This flag and devid tell the tail of
    // process_request which lock it has, so both must be set before the next refusal.
    ans->dev_locked = 1;
    /* A deletion may have finished while this push waited for the lock. */
    if (!agent_slot_live(dev) || !agent_token_matches(dev, ftok)) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "Provided devid does not exist on server.");
        return agent_answer_refuse(ans, AERR_NOTEX, 0);
    }
    const T_request_field* fdata = request_get_field(req, RF_FILEDATA, RD_DATA);
    const T_request_field* fdef = request_get_field(req, RF_DEFDATA, RD_DEFAULTS);
    const T_request_field* fcfg = request_get_field(req, RF_CFGDATA, RD_BACKUP);
    if (!fdata && !fdef && !fcfg) {
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE, "Empty data push, discarding.");
        return agent_answer_refuse(ans, AERR_INVDA, 0);
    }
    T_device_data* d = &d_devices[dev];
    // With 12 recorded, a push of order 11 stops here, while 12 or 13 goes on. The agent still
    // gets AERR_OK, but no export is requested and the contact fields keep the newer push's
    // values.
    if (order < d->push_order) {
        /* An older push that lost the race to a newer one: its values are
         * stale. Decided by the order of reading, never by the wall clock,
         * which may step back. */
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_NOTE,
                          "Push older than the device's last contact, not applied. [%d:%s]",
                          (int)dev, ids);
        return agent_answer_refuse(ans, AERR_OK, 0);
    }

    // The marks stand outside the conditions, so a part that was not sent still appears as a short
    // step in the timing line.
    rvec_mark(&ans->steps, "Pbeg");
    if (fdata && fdata->content)
        push_datafile(dev, ids, fdata, dcl_token);
    rvec_mark(&ans->steps, "Pdat");
    if (fdef && fdef->content && G_devt_defaults_supported[a_devices[dev].devtype & DEVT_ANY])
        push_defaults(dev, ids, fdef, dcl_token);
    rvec_mark(&ans->steps, "Pdef");
    if (fcfg && fcfg->content)
        push_config(dev, ids, fcfg);
    rvec_mark(&ans->steps, "Pcfg");

    int interval = get_apval(dev, APR_INT_REG);
    // The old contact time must be saved before set_last_contact replaces it. The next contact
    // counts from atime, not from the end of the processing: atime 1000 with an interval of 60
    // gives 1060.
    d->prev_contact = d->last_contact;
    set_last_contact(d, atime);
    d->next_contact = atime + interval;
    d->contacts_last_period++;
    // Recorded under the lock once all parts are applied, so a waiting older push finds it when
    // its turn comes.
    d->push_order = order;
    // Despite its name the helper only sets code, empty text and delay; with AERR_OK it forms the
    // success answer, to which the tail appends the device's export.
    agent_answer_refuse(ans, AERR_OK, 0);
    ans->response_prep_data_export = 1;
}
