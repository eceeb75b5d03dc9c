/* log_cfg.cpp -- the debug configuration file: levels per area, the singled-out
 * device, throttling and the debugging switches other parts read. Outside text
 * (keys, values, lines) only ever travels as "%s" arguments. */
#include <cstdlib>
#include <cstring>

#include "ids.h"
#include "log.h"
#include "mem.h"
#include "qrv.h"

// Applies key=value lines at once to the global logging state, so a later line overrides an
// earlier one and a key absent from the file keeps its current value. quvlib_read_cfg passes each
// line to cfg_line, which tries the key first as an area with a level name, then as a numeric
// switch. An unusable line is skipped and reading goes on. Malformed lines, unknown keys and
// unparsable values are reported only when verbose is set, while out-of-range numbers are reported
// either way.
#define CFG_MSG_LEVEL (QDL_WARN | QDL_NOTHROTTLE)

/* The level the value begins with, or -1. */
static int cfg_level_of(const char* value) {
    // Only as many characters as the level name has are compared: getline leaves the newline on
    // the value, so an exact comparison would fail.
    for (int l = 0; l < QDL_COUNT; l++)
        if (strncmp(value, QDL_CFG_prefixes[l], strlen(QDL_CFG_prefixes[l])) == 0)
            return l;
    return -1;
}

static int cfg_area_of(const char* key) {
    for (int i = 0; i < QDAL_MAX; i++)
        if (strcmp(key, QDA_CFG_prefixes[i]) == 0)
            return i;
    return -1;
}

static void cfg_set_throttle(long v) {
    if (v > 0) {
        dbg_throttle = 1;
    } else if (dbg_throttle) {
        // The flush has to come first, because flush_throttled returns at once when dbg_throttle
        // is 0. The assignment after it is still needed, since the flush also returns early while
        // no log is open.
        flush_throttled(1);
        dbg_throttle = 0;
    }
    if (dbg_throttle)
        quvlib_debug_area(0, QDA_DBGSYS, CFG_MSG_LEVEL, "Message throttling is enabled.");
}

static void cfg_set_device(long v) {
    if (v < 0 || v > 65536) {
        quvlib_debug_area(0, QDA_DBGSYS, CFG_MSG_LEVEL,
                          "Device ID to debug is out of bounds - must be between 0 and %d.", 65536);
        // The device chosen before stays in force.
        return;
    }
    debugged_device = (T_devid)(v & 0xffff);
    if (debugged_device != 0) {
        T_devid_str ids;
        didstr_fast(ids, debugged_device);
        quvlib_debug_area(debugged_device, QDA_GENERIC, CFG_MSG_LEVEL,
                          "Enabled debug messages for device. [%d:%s]", debugged_device, ids);
    }
}

/* A numeric key: 1 when key is one, whatever its value did. */
static int cfg_numeric(const char* key, const char* value, int verbose) {
    // The position in this table is the case number in the switch below, so both must change
    // together: DBG_THR_INT is entry 5 and case 5.
    static const char* const keys[] = {
        "DBG_NOLIMIT",  "DBG_MEMIN",   "DBG_DUMPDATAPUSH", "DBG_DUMPDATARESP",
        "DBG_THROTTLE", "DBG_THR_INT", "DBG_DEVICE",       "DBG_DBDATA_DUMP",
    };
    int k = -1;
    for (int i = 0; i < (int)(sizeof(keys) / sizeof(keys[0])); i++)
        if (strcmp(key, keys[i]) == 0)
            k = i;
    if (k < 0)
        return 0;
    char* end;
    long v = strtol(value, &end, 10);
    // strtol stops at the first character that is not part of the number, so 60 followed by a
    // newline gives 60. Only a value that does not begin with a number leaves end at value.
    if (end == value) {
        if (verbose)
            quvlib_debug_area(0, QDA_DBGSYS, CFG_MSG_LEVEL,
                              "Debug-CFG key %s must have number as value, ignored...", key);
        // The key was recognised, so cfg_line must not report it as unknown too.
        return 1;
    }
    switch (k) {
    case 0:
        dbgbuf_allow_dynamic = (int)v;
        break;
    case 1:
        memin = (int)v;
        break;
    case 2:
        global_datarequests_dump = (int)v;
        break;
    case 3:
        global_dataresponses_dump = (int)v;
        break;
    case 4:
        cfg_set_throttle(v);
        break;
    case 5: {
        // Clamped while still a long: 70000 becomes 3600, whereas casting it to unsigned short
        // first would wrap it to 4464.
        long c = v < 30 ? 30 : v > 3600 ? 3600 : v;
        dbg_throttle_interval = (unsigned short)c;
        if (c != v)
            quvlib_debug_area(0, QDA_DBGSYS, CFG_MSG_LEVEL,
                              "Throttle interval out of bounds. Set to %d.", (int)c);
        break;
    }
    case 6:
        cfg_set_device(v);
        break;
    case 7: {
        long c = v < 0 ? 0 : v > 100 ? 100 : v;
        dbg_db_datadump_items = (unsigned short)c;
        if (c != v)
            quvlib_debug_area(0, QDA_DBGSYS, CFG_MSG_LEVEL,
                              "Number of DB datadump items out of bounds. Set to %d.", (int)c);
        break;
    }
    }
    return 1;
}

static void cfg_line(char* line, int verbose) {
    if (line[0] == '#')
        return;
    // Only the first '=' splits the line, so a value may contain more of them. An empty line has
    // none and counts as malformed.
    char* eq = strchr(line, '=');
    if (!eq) {
        if (verbose)
            quvlib_debug_area(0, QDA_DBGSYS, QDL_ERR | QDL_NOTHROTTLE,
                              "Debug-CFG line malformed (must begin with # or contain valid "
                              "key=value pair), line: %s",
                              line);
        return;
    }
    *eq = '\0';
    const char* key = line;
    const char* value = eq + 1;
    int area = cfg_area_of(key);
    if (area >= 0) {
        int level = cfg_level_of(value);
        if (level >= 0) {
            debuglevels[area] = (unsigned short)level;
            return;
        }
        if (verbose)
            quvlib_debug_area(0, QDA_DBGSYS, CFG_MSG_LEVEL,
                              "Debug-CFG key %s has invalid value %s, ignored...", key, value);
    } else if (cfg_numeric(key, value, verbose)) {
        return;
    }
    if (verbose)
        quvlib_debug_area(0, QDA_DBGSYS, QDL_NOTE | QDL_NOTHROTTLE,
                          "Debug-CFG: Ignoring non-understood line %s.", key);
}

int quvlib_read_cfg(const char* path, int verbose) {
    if (!path) {
        if (!debug_cfg_fname[0])
            return QRV_EINVAL;
        path = debug_cfg_fname;
    }
    FILE* f = fopen(path, "re");
    if (!f)
        return QRV_ENOTEXIST;
    // Remembered only once the file has opened, so a path that fails leaves the reload name as it
    // was. On a reload both pointers name the same buffer, which snprintf must not copy onto
    // itself.
    if (path != debug_cfg_fname)
        snprintf(debug_cfg_fname, sizeof(debug_cfg_fname), "%s", path);
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0)
        cfg_line(line, verbose);
    // getline reuses and grows this one buffer for all lines, so it is freed once, after the loop.
    free(line);
    fclose(f);
    return 0;
}
