/* umod_device.cpp -- the user modules a device reports: registered in the
 * registry, kept per device with what the database still has to do. */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "custom.h"
#include "handlers.h"
#include "utf8.h"

// Applies a device's module report to its own list of entries and marks what the database still
// has to do. phand_stat_umod takes the text line by line, adds each module through
// device_umod_oper and ticks the entry it gets back; entries left without a tick are then removed
// the same way. device_umod_oper finds the module's registry index and changes the state of the
// device's entry for it. Entries are addressed by position, as the list may be reallocated when it
// grows. Ticks must be cleared before the lines are read, and removals must wait until all lines
// are done.
#define ESC(buf, text) log_text(buf, sizeof buf, text)
#define UMOD_COLUMN_MAX 255 /* name and version columns of user_modules */

// Returns a new cleaned string of at most max bytes plus the NUL, which the caller frees. Room
// allows two extra bytes for each bad one that utf8_chars counts: a text of 10 bytes with 1 bad
// gets room 12 and an allocation of 13.
char* copy_capped(const char* text, size_t max) {
    size_t bad;
    utf8_chars(text, &bad);
    size_t room = std::min(strlen(text) + 2 * bad, max);
    char* out = quvlib_alloc(room + 1, nullptr);
    utf8_clean(text, out, SIZE_MAX, room);
    return out;
}

/* A live entry (not under removal, not settled) of the module at index. */
static int live_entry(const T_device_data* d, int index, T_umod_oper state) {
    for (int i = 0; i < d->user_modules_elems; i++) {
        T_umod_oper todo = d->user_modules[i].db_operation_todo;
        if (d->user_modules[i].index != index || todo == UMOD_SKIPDEAD)
            continue;
        // Only removal or not is compared: state UMOD_REMOVE finds an entry under removal, while
        // another state finds one with whatever other work is pending.
        if ((state == UMOD_REMOVE) == (todo == UMOD_REMOVE))
            return i;
    }
    return -1;
}

/* A new entry for index: a settled one again, else one more; -1 when the
 * 8-bit count is used up. */
static int new_entry(T_device_data* d, int index) {
    int pos = -1;
    for (int i = 0; i < d->user_modules_elems && pos < 0; i++)
        if (d->user_modules[i].db_operation_todo == UMOD_SKIPDEAD)
            pos = i;
    if (pos < 0) {
        int n = d->user_modules_elems;
        if (n >= UMOD_DEVICE_MAX)
            return -1;
        // The array grows by one entry and may move, so pointers into it do not survive this call;
        // positions do.
        d->user_modules =
            (T_umod_memory*)quvlib_realloc(d->user_modules, n * sizeof(T_umod_memory),
                                           (n + 1) * sizeof(T_umod_memory), nullptr, 0);
        d->user_modules_elems = n + 1;
        pos = n;
    }
    d->user_modules[pos] = T_umod_memory{(uint16_t)index, UMOD_ADD, UMOD_NOOP};
    return pos;
}

// Returns the entry's position in user_modules, or a negative QRV code. Name and version are
// cleaned and cut to the column size before the registry lookup, so the registry is asked for the
// same text at each report. registry_locked tells whether the caller already holds the registry's
// lock.
int device_umod_oper(T_devid device, const char* name, const char* version, int16_t internal,
                     int16_t available, int16_t approved, int16_t hidden, T_umod_oper operation,
                     int create, int registry_locked) {
    if (!name)
        return QRV_EINVAL;
    // ESC takes the size with sizeof, so its buffer has to be an array, not a pointer.
    char ids[8], esc[DEVTEXT_LOGSIZE];
    didstr_fast(ids, device);
    char* n = copy_capped(name, UMOD_COLUMN_MAX);
    char* v = version ? copy_capped(version, UMOD_COLUMN_MAX) : nullptr;
    int index =
        umod_getcreate(n, v, internal, available, approved, hidden, create, registry_locked, 0);
    int rv;
    if (index < 0) {
        // A second buffer, because name and version are both escaped within one log call.
        char escv[DEVTEXT_LOGSIZE];
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR | QDL_NOTHROTTLE,
                          "Error during adding user module (internal): name: %s, version: %s, "
                          "internal: %d, available: %d, approved: %d",
                          ESC(esc, n), v ? ESC(escv, v) : "N/A", internal, available, approved);
        rv = QRV_EFAIL;
        goto out;
    }
    {
        T_device_data* d = &d_devices[device];
        /* Only entries that count: one waiting for removal is the database's
         * business, and a report of the module again gets a new entry. */
        int live = live_entry(d, index, UMOD_ADD);
        switch (operation) {
        // A pure lookup on the device's list: an entry that counts is preferred, one under removal
        // is the fallback.
        case UMOD_NOOP:
            rv = live >= 0 ? live : live_entry(d, index, UMOD_REMOVE);
            if (rv < 0)
                rv = QRV_ENOMATCH;
            goto out;
        case UMOD_ADD:
            if (live >= 0) {
                quvlib_debug_area(device, QDA_DEVDATA, QDL_DEBUG,
                                  "UM %s already added to device. [%d:%s]", ESC(esc, n), device,
                                  ids);
                // A repeated report is the normal case: the position goes back to the caller, and
                // neither the update time nor the dirty flag is touched.
                rv = live;
                goto out;
            }
            rv = new_entry(d, index);
            if (rv < 0) {
                quvlib_debug_area(device, QDA_DEVDATA, QDL_ERR,
                                  "Too many user modules on device, ignoring %s. [%d:%s]",
                                  ESC(esc, n), device, ids);
                rv = QRV_EFULL;
                goto out;
            }
            quvlib_debug_area(device, QDA_DEVDATA, QDL_INFO, "Added UM %s to device. [%d:%s]",
                              ESC(esc, n), device, ids);
            break;
        case UMOD_REMOVE:
            if (live < 0) {
                if (live_entry(d, index, UMOD_REMOVE) >= 0) {
                    quvlib_debug_area(device, QDA_DEVDATA, QDL_NOTE,
                                      "UM %s already under removal - device too fast / delayed "
                                      "sync. [%d:%s]",
                                      ESC(esc, n), device, ids);
                    rv = QRV_ENOTUNIQUE;
                } else {
                    quvlib_debug_area(device, QDA_DEVDATA, QDL_DEBUG,
                                      "Ignoring UM removal %s as such UM is not present. [%d:%s]",
                                      ESC(esc, n), device, ids);
                    rv = QRV_ENOTEXIST;
                }
                goto out;
            }
            // The entry keeps its place and is only marked. If the module is reported again
            // meanwhile, live_entry passes over this one, and two entries may then share one
            // index.
            d->user_modules[live].db_operation_todo = UMOD_REMOVE;
            quvlib_debug_area(device, QDA_DEVDATA, QDL_INFO, "Removing UM %s from device. [%d:%s]",
                              ESC(esc, n), device, ids);
            rv = live;
            break;
        default:
            rv = QRV_ENOTIMPLEMENTED;
            goto out;
        }
        quvlib_debug_area(device, QDA_DEVDATA, QDL_DEBUG,
                          "Updating last modification time for UMs. [%d:%s]", device, ids);
        // Reached only after a real addition or removal; the other outcomes jump to out, so an
        // unchanged report does not make the device dirty.
        d->user_modules_last_update = time(nullptr);
        deviceflag_add(device, MEM_DIRTY);
    }
out:
    quvlib_free(n, nullptr);
    quvlib_free(v, nullptr);
    return rv;
}

// Treats the text as the full list of the device's modules: what it does not name is removed, so
// an empty text removes every live entry. The text is cut up in place.
int phand_stat_umod(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int,
                    char**, T_var_value*, T_linked_data**, int*, int, T_upd_source from) {
    if (!ddstr || !*ddstr)
        return QRV_EINVAL;
    if (from != US_DEVICE)
        return QRV_EINAPPR;
    T_device_data* d = &d_devices[devid];
    for (int i = 0; i < d->user_modules_elems; i++)
        d->user_modules[i].matching = UMOD_NOOP;
    for (char* line = *ddstr; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = '\0';
        char* first = strchr(line, ':');
        char* name = line[0] == '!' ? line + 1 : line;
        // Skips a line without a colon or with an empty name, such as ":1.0" or "!:1.0". An empty
        // line between two others ends up here too.
        if (!first || first == name) {
            char esc[DEVTEXT_LOGSIZE];
            quvlib_debug_area(0, QDA_DEVDATA, QDL_WARN,
                              "String \"%s\" does not constitute module:version string, "
                              "skipping...",
                              ESC(esc, line));
        } else {
            int16_t hidden = line[0] == '!';
            // The name ends at the first colon and the version starts after the last: "a:b:1.0"
            // gives "a" and "1.0". The last colon must be found before the first is overwritten,
            // since with a single colon they are the same.
            char* version = strrchr(line, ':') + 1;
            *first = '\0';
            while (*version == ' ' || *version == '\t')
                version++;
            size_t vl = strlen(version);
            while (vl > 0 && version[vl - 1] == '\r')
                version[--vl] = '\0'; /* a CR LF line end */
            int pos = device_umod_oper(devid, name, *version ? version : nullptr,
                                       strcmp(name, "atavikw") == 0, 0, 0, hidden, UMOD_ADD, 1, 0);
            // Ticked by position after the call, which may have moved the array. An entry that was
            // already there is ticked as well.
            if (pos >= 0)
                d->user_modules[pos].matching = UMOD_ADD;
        }
        if (!end)
            break;
        line = end + 1;
    }
    // Held over the whole loop because the names and versions passed on point into the registry;
    // the final argument 1 below tells device_umod_oper so.
    simpletable_lock(DT_UMS);
    for (int i = 0; i < d->user_modules_elems; i++) {
        const T_umod_memory m = d->user_modules[i];
        // Entries already settled or under removal are left alone; asking again would only log a
        // removal that came too fast.
        if (m.matching != UMOD_NOOP || m.db_operation_todo == UMOD_SKIPDEAD ||
            m.db_operation_todo == UMOD_REMOVE)
            continue;
        const T_user_module* um = &user_modules[m.index];
        device_umod_oper(devid, um->name, um->version, um->internal, um->available, um->approved,
                         um->hidden, UMOD_REMOVE, 0, 1);
    }
    simpletable_unlock(DT_UMS);
    return 0;
}
