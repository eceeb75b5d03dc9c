/* stat_vari.cpp -- the various-values subsection (uptime with reboot
 * detection, memory, processes, root space, load, SNMP name and hint) and
 * the device clock, which schedules the clock-setting command. */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "datafile.h"
#include "handlers.h"
#include "ids.h"
#include "registry.h"
#include "statvals.h"

// Splits a status text into name=value lines and applies each to the device's record.
// phand_stat_vari tokenizes the text in place, get_varistat turns the name into a code and
// vari_line dispatches on it. Uptime, memory, processes, root space and load go straight into
// d_devices and are counted as changes, while the SNMP name, the SNMP hint and the clock skew
// become items in the caller's vector. The clock and the reboot check also share the ff_exporter
// bits of a_upflags, where a key K owns bit K - 1.
#define ESC(buf, text) log_text(buf, sizeof buf, text)

// The order must follow T_stat_various, as get_varistat returns the index as the code. No name
// here begins another one, so the first prefix match is also the only one.
const char* const varistat_strings[10] = {
    "",          /* SV_INVALID */
    "uptime",    /* SV_UPTIME */
    "memtotal",  /* SV_MEMTOTAL */
    "memavail",  /* SV_MEMAVAIL */
    "runproc",   /* SV_RUNPROC */
    "rootavail", /* SV_ROOTAVAIL */
    "loadavg",   /* SV_LOADAVG */
    "snmpname",  /* SV_SNMPNAME */
    "sysclock",  /* SV_SYSCLOCK */
    "snmphint",  /* SV_SNMPHINT */
};

#define SKEW_IGNORED 19           /* seconds either way that count as none */
#define SKEW_SAME 9               /* a skew this close to the held one is unchanged */
#define CLOCK_CORRECTION_GAP 1200 /* seconds between two clock-setting commands */

T_stat_various get_varistat(char* text, char** rest) {
    if (!text)
        return SV_INVALID;
    for (int i = SV_UPTIME; i <= SV_SNMPHINT; i++) {
        size_t n = strlen(varistat_strings[i]);
        if (strncmp(text, varistat_strings[i], n) == 0) {
            // A bare "uptime" leaves *rest untouched, and phand_stat_vari rejects it because it
            // starts rest at null. "uptimes=5" matches as well, but leaves "s=5", which fails the
            // test for '=' there.
            if (text[n] != '\0' && rest)
                *rest = text + n;
            return (T_stat_various)i;
        }
    }
    return SV_INVALID;
}

int phel_time(T_devid devid, const char* text, T_linked_data** data, int* data_elems) {
    if (!text)
        return QRV_EINVAL;
    char* end;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good time.
    errno = 0;
    long long devtime = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || devtime < 1)
        return QRV_EINVDATA;
    char ids[8];
    didstr_fast(ids, devid);
    time_t now = ingest_now();
    long long skew = (long long)now - devtime;
    // The skew is stored as an int further down, so a difference that would not survive the cast
    // is refused here. A positive skew means the device's clock is behind.
    if (skew > INT_MAX || skew < INT_MIN) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN,
                          "Device clock %lld out of range, ignoring it. [%d:%s]", devtime,
                          (int)devid, ids);
        return QRV_EINVDATA;
    }
    T_device_data* d = &d_devices[devid];
    if (llabs(skew) <= SKEW_IGNORED) {
        // Only a scheduled command moves last_clock_correction, so skipped reports do not prolong
        // the wait. After a command at 1000, a report at 2200 is still too soon and one at 2201
        // schedules the next.
        skew = 0;
    } else if (now - d->last_clock_correction <= CLOCK_CORRECTION_GAP) {
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_NOTE,
                          "Device clock skew too soon, skipping time correction. [%d:%s]",
                          (int)devid, ids);
    } else {
        a_upflags[devid].ff_exporter |= 1u << (KEY_TIME - 1);
        deviceflag_add(devid, DATA_PRESENT);
        d->last_clock_correction = now;
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_INFO,
                          "Correcting device clock, skew is %lld seconds. [%d:%s]", skew,
                          (int)devid, ids);
    }
    // This comes after the scheduling, so a steadily wrong clock is still corrected although its
    // skew is not reported again. With 100 held, a skew of 109 counts as unchanged and 110 is
    // appended.
    if (llabs(skew - d->timeskew) <= SKEW_SAME)
        return QRV_ENOTUNIQUE;
    stat_append_num(data, data_elems, KEY_TIME, (int)skew);
    return 0;
}

/* Reboot detection on an uptime report of u seconds; 1 when one was seen. */
static int detect_reboot(T_devid devid, uint32_t u, int dcl_token) {
    T_device_data* d = &d_devices[devid];
    // Three signs count: no reboot recorded yet, an uptime that went back, or an uptime shorter
    // than the time between the last two contacts. The third catches a reboot the second misses:
    // with 100 held, contacts 600 seconds apart and a report of 200, the uptime grew, yet the
    // device must have restarted in between.
    int reboot = d->last_reboot == 0 || u < d->last_uptime ||
                 (d->prev_contact != 0 && (time_t)u < d->last_contact - d->prev_contact);
    if (reboot) {
        d->reboot_counter++;
        // The start time is reckoned back from the contact: contact at 10000 with an uptime of 600
        // gives 9400.
        d->last_reboot = d->last_contact - (time_t)u;
        uint32_t bit = 1u << (KEY_REBOOT - 1);
        if (d->reboot && (a_upflags[devid].ff_exporter & bit)) {
            /* The reboot that was asked for has happened. */
            a_upflags[devid].ff_exporter &= ~bit;
            d->reboot = 0;
        }
    }
    // Called for each uptime report, not just after a reboot; the reboot flag serves as the
    // record's "changed" value.
    stat_dcl_num(dcl_token, devid, KEY_NONE, SV_INVALID, STAR_REBOOTS, reboot, d->reboot_counter,
                 TVT_NUM);
    return reboot;
}

/* Skips one leading double quote, or warns that the value came bare. */
static const char* unquote(T_devid devid, const char* ids, const char* v, const char* fmt) {
    // A closing quote stays in the text, which does no harm to the callers: atoll and strtod stop
    // at it.
    if (*v == '"')
        return v + 1;
    char esc[DEVTEXT_LOGSIZE];
    quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN, fmt, ESC(esc, v), (int)devid, ids);
    return v;
}

static int load_line(T_devid devid, const char* ids, const char* v) {
    T_device_data* d = &d_devices[devid];
    int upd = 0;
    v = unquote(devid, ids, v,
                "Device reports load as a direct value (should be string): %s [%d:%s]");
    // strtod skips the blanks between columns, and each round goes on where the last one stopped.
    // Where no number can be read, v does not move, so the later columns keep their held values
    // too.
    for (int i = 0; i < 3; i++) {
        char* end;
        double x = strtod(v, &end);
        /* No column holds a NaN or an infinity. */
        if (end != v && std::isfinite(x) && x != d->load[i]) {
            d->load[i] = x;
            upd++;
        }
        // The text ended before the third column; the columns read so far stay stored and the rest
        // are left as they were.
        if (i < 2 && *end == '\0') {
            char esc[DEVTEXT_LOGSIZE];
            quvlib_debug_area(
                devid, QDA_DEVDATA, QDL_WARN,
                "Device reports load incorrectly (should be 3 doubles). Is: %s [%d:%s]",
                ESC(esc, v), (int)devid, ids);
            break;
        }
        v = end;
    }
    return upd;
}

/* The value of an unsigned field: a negative one stores 0, as the value
 * store does for every key. */
static uint64_t unsigned_value(T_devid devid, const char* ids, T_stat_various sv, const char* v) {
    // atoll stops at the first character that is not a digit, and text without a leading number
    // gives 0.
    long long n = atoll(v);
    if (n >= 0)
        return (uint64_t)n;
    quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN,
                      "Negative number (%lld) to unsigned for %s. [%d:%s]", n, varistat_strings[sv],
                      (int)devid, ids);
    return 0;
}

/* One name=value line; the number of changed fields. sysclock's result
 * goes to *clock_rv. */
static int vari_line(T_devid devid, const char* ids, T_stat_various sv, char* v,
                     T_linked_data** data, int* data_elems, int dcl_token, int* clock_rv) {
    T_device_data* d = &d_devices[devid];
    switch (sv) {
    case SV_UPTIME: {
        v = (char*)unquote(
            devid, ids, v,
            "Device reports uptime as a direct value (should be string): %s [%d:%s]");
        uint32_t u = (uint32_t)unsigned_value(devid, ids, sv, v);
        // Must run before last_uptime is overwritten, since it compares the new uptime with the
        // held one. A reboot adds one to the count and a changed uptime another.
        int upd = detect_reboot(devid, u, dcl_token);
        if (u != d->last_uptime) {
            d->last_uptime = u;
            upd++;
        }
        return upd;
    }
    case SV_MEMTOTAL: {
        uint32_t m = (uint32_t)unsigned_value(devid, ids, sv, v);
        if (m == d->mem_total)
            return 0;
        d->mem_total = m;
        return 1;
    }
    case SV_MEMAVAIL: {
        uint32_t m = (uint32_t)unsigned_value(devid, ids, sv, v);
        int changed = m != d->mem_avail;
        d->mem_avail = m;
        // Logged even when the value is the same; the changed flag tells the two cases apart.
        stat_dcl_num(dcl_token, devid, KEY_NONE, SV_MEMAVAIL, STAR_NONE, changed, (int)m, TVT_NUM);
        return changed;
    }
    case SV_RUNPROC: {
        uint16_t p = (uint16_t)unsigned_value(devid, ids, sv, v);
        if (p == d->processes)
            return 0;
        d->processes = p;
        return 1;
    }
    case SV_ROOTAVAIL: {
        uint64_t r = unsigned_value(devid, ids, sv, v);
        int changed = r != d->rootavail;
        d->rootavail = r;
        stat_dcl_num(dcl_token, devid, KEY_NONE, SV_ROOTAVAIL, STAR_NONE, changed, (long)r,
                     TVT_LONG);
        return changed;
    }
    case SV_LOADAVG:
        return load_line(devid, ids, v);
    case SV_SNMPNAME: {
        size_t n = strlen(v);
        // The closing quote goes first, so a value that is a single quote becomes empty here and
        // the next test no longer matches; n cannot drop below 0.
        if (n > 0 && v[n - 1] == '"')
            v[--n] = '\0';
        if (*v == '"') {
            v++;
            n--;
        }
        // The comparison uses the cleaned and cut copy, the form in which a name is appended. The
        // copy is freed when equal, otherwise the vector takes it over. The result is 0 either
        // way, because the record itself has not changed.
        char* name = stat_copy_for(KEY_SNMPNAME, v, n);
        if (d->snmpname && strcmp(d->snmpname, name) == 0) {
            quvlib_free(name, nullptr);
            return 0;
        }
        stat_append_str(data, data_elems, KEY_SNMPNAME, name);
        return 0;
    }
    case SV_SYSCLOCK:
        *clock_rv = phel_time(devid, v, data, data_elems);
        return 0;
    case SV_SNMPHINT: {
        int n = atoi(v);
        // Keeps n within 1 to 6 before it indexes G_devt_in; text that is not a number gives 0 and
        // is dropped too.
        if (n < 1 || n > 6)
            return 0;
        T_devtype bit = G_devt_in[n];
        if (!valid_devtype(bit) || bit == d->snmp_subdevtype)
            return 0;
        stat_append_num(data, data_elems, KEY_SNMPSUBTYPE, bit);
        quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE, "Processed SNMPHINT with type to %d/%d/%d.", n,
                          (int)bit, (int)bit);
        return 0;
    }
    default:
        return 0;
    }
}

int phand_stat_vari(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int,
                    char**, T_var_value*, T_linked_data** data, int* data_elems, int dcl_token,
                    T_upd_source) {
    if (!ddstr || !*ddstr)
        return QRV_EINVAL;
    char ids[8];
    didstr_fast(ids, devid);
    int upd = 0, rv = 0, clock_rv = 0;
    char* save = nullptr;
    // strtok_r writes a terminator over each newline, so the caller's text is used up, and it
    // passes over empty lines.
    for (char* line = strtok_r(*ddstr, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        char* rest = nullptr;
        T_stat_various sv = get_varistat(line, &rest);
        if (sv == SV_INVALID || !rest || *rest != '=') {
            /* Read on: a later uptime must still reach reboot detection. */
            char esc[DEVTEXT_LOGSIZE];
            quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN, "Skipping bad status line: %s [%d:%s]",
                              ESC(esc, line), (int)devid, ids);
            rv = QRV_EPARSE;
            continue;
        }
        upd += vari_line(devid, ids, sv, rest + 1, data, data_elems, dcl_token, &clock_rv);
    }
    // The version rises by one per report, however many fields changed.
    if (upd > 0) {
        d_devices[devid].varistat_ver++;
        deviceflag_add(devid, STAT_UPDATES | MEM_DIRTY);
    }
    // A parse error outranks the clock's result, and an unchanged skew is a normal outcome that is
    // not passed on.
    if (rv == 0 && clock_rv != QRV_ENOTUNIQUE)
        rv = clock_rv;
    return rv;
}
