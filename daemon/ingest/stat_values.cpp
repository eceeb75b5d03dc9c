/* stat_values.cpp -- line helpers of single device values: serial number,
 * supply voltage, temperature, active SIM, signal figures, model name and
 * the mobile addresses. Each compares with the device's held value and
 * appends one item when it changed. */
#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "datafile.h"
#include "devices.h"
#include "ids.h"
#include "simpletables.h"
#include "statvals.h"

// Turns the text of one status line into a typed value and queues it in the caller's item list. A
// helper cuts out the value, usually compares it with what d_devices holds and returns
// QRV_ENOTUNIQUE when nothing changed. The held values are only read here; a change leaves through
// the stat_append calls. Model name, CSQ and RSSI are queued without a comparison. Active SIM,
// temperature and signal strength also go to the stat_dcl functions, changed or not, with a flag
// of 1 or 0.
#define ESC(buf, text) log_text(buf, sizeof buf, text)

/* Length of the run of letters and digits text begins with. */
static size_t alnum_run(const char* text) {
    size_t n = 0;
    // The cast is needed because isalnum is undefined for negative char values. The terminator
    // ends the run, so "12AB-7" gives 4 and an empty text 0.
    while (isalnum((unsigned char)text[n]))
        n++;
    return n;
}

/* 1 when the held text is exactly the first n bytes of text. */
static int same_text(const char* held, const char* text, size_t n) {
    // The length test comes first so that memcmp stays inside held. A null held text equals
    // nothing, which makes a device's first value a change.
    return held && strlen(held) == n && memcmp(held, text, n) == 0;
}

int phel_serno(T_devid devid, const char* line, T_linked_data** data, int* data_elems) {
    const char* v = stat_value_text(line);
    if (!v)
        return QRV_EPARSE;
    size_t n = alnum_run(v);
    char* copy = stat_copy_for(KEY_SERNO, v, n);
    // The copy is compared, not the line's text, because the copy is what would be stored. It is
    // freed here when unchanged and otherwise handed to the item list below.
    if (same_text(d_devices[devid].serno, copy, strlen(copy))) {
        quvlib_free(copy, nullptr);
        return QRV_ENOTUNIQUE;
    }
    stat_append_str(data, data_elems, KEY_SERNO, copy);
    return 0;
}

int phel_asim(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
              int dcl_token) {
    const char* v = stat_value_text(line);
    if (!v)
        return QRV_EPARSE;
    char* copy = stat_copy_for(KEY_ASIM, v, alnum_run(v));
    const char* held = d_devices[devid].active_sim;
    if (same_text(held, copy, strlen(copy))) {
        quvlib_free(copy, nullptr);
        stat_dcl_text(dcl_token, devid, KEY_ASIM, 0, v);
        return QRV_ENOTUNIQUE;
    }
    // The note needs an earlier SIM: a device's first report is not a switch. The log shows the
    // whole value text, while the copy holds only its leading letters and digits.
    if (held) {
        char ids[8], e1[DEVTEXT_LOGSIZE], e2[DEVTEXT_LOGSIZE];
        didstr_fast(ids, devid);
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_NOTE,
                          "SIM card switch detected, was: %s is: %s. [%d:%s]", ESC(e1, held),
                          ESC(e2, v), (int)devid, ids);
    }
    stat_dcl_text(dcl_token, devid, KEY_ASIM, 1, v);
    stat_append_str(data, data_elems, KEY_ASIM, copy);
    return 0;
}

int phel_voltage(T_devid devid, const char* line, T_linked_data** data, int* data_elems) {
    const char* v = stat_value_text(line);
    if (!v)
        return QRV_EPARSE;
    // atof stops at the unit, so "12.1 V" gives 12.1. The comparison has no tolerance: any
    // difference from the held figure is queued.
    double volts = atof(v);
    if (volts == d_devices[devid].voltage)
        return QRV_ENOTUNIQUE;
    stat_append_flo(data, data_elems, KEY_VOLTAGE, volts);
    return 0;
}

int phel_temperature(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                     int dcl_token) {
    const char* v = stat_value_text(line);
    if (!v)
        return QRV_EPARSE;
    int t;
    if (a_devices[devid].devtype == DEVT_TELTO) {
        /* Tenths of a degree; a figure no int holds is no temperature. */
        double tenths = atof(v) / 10.0;
        // The test is negated so that NaN, which fails every comparison, is refused together with
        // infinity and huge figures before the conversion to int.
        if (!(std::fabs(tenths) < 1e9))
            return QRV_EINVDATA;
        // lround rounds halves away from zero: "345" becomes 34.5 and then 35, "-345" becomes -35.
        t = (int)std::lround(tenths);
    } else {
        t = atoi(v);
    }
    // Whole degrees are compared, so a move from 341 to 344 tenths stays at 34 and is no change.
    if (t == d_devices[devid].temperature) {
        stat_dcl_num(dcl_token, devid, KEY_TEMPER, SV_INVALID, STAR_NONE, 0, t, TVT_NUM);
        return QRV_ENOTUNIQUE;
    }
    stat_append_num(data, data_elems, KEY_TEMPER, t);
    stat_dcl_num(dcl_token, devid, KEY_TEMPER, SV_INVALID, STAR_NONE, 1, t, TVT_NUM);
    return 0;
}

int phel_sigany(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token, T_key_uids key) {
    // The four wrappers below each pass one of these keys, so this refusal concerns only direct
    // callers.
    if (key != KEY_SIGS && key != KEY_SIGQ && key != KEY_SIGCSQ && key != KEY_SIGRSSI)
        return QRV_EINVAL;
    const char* v = strchr(line, ':');
    if (!v)
        return QRV_EPARSE;
    v++;
    while (*v == ' ' || *v == '\t')
        v++;
    // An empty value must be refused before atoi, which would turn it into a reading of 0.
    if (*v == '\0')
        return QRV_EPARSE;
    int n = atoi(v);
    const T_device_data* d = &d_devices[devid];
    // Only strength and quality are compared with a held value; CSQ and RSSI are appended at each
    // reading. Only strength is reported through stat_dcl_num, in both outcomes.
    if (key == KEY_SIGS && n == d->signal_strength) {
        stat_dcl_num(dcl_token, devid, key, SV_INVALID, STAR_NONE, 0, n, TVT_NUM);
        return QRV_ENOTUNIQUE;
    }
    if (key == KEY_SIGQ && n == d->signal_quality)
        return QRV_ENOTUNIQUE;
    if (key == KEY_SIGS)
        stat_dcl_num(dcl_token, devid, key, SV_INVALID, STAR_NONE, 1, n, TVT_NUM);
    stat_append_num(data, data_elems, key, n);
    return 0;
}

int phel_sigstr(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token) {
    return phel_sigany(devid, line, data, data_elems, dcl_token, KEY_SIGS);
}
int phel_sigqua(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token) {
    return phel_sigany(devid, line, data, data_elems, dcl_token, KEY_SIGQ);
}
int phel_sigcsq(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token) {
    return phel_sigany(devid, line, data, data_elems, dcl_token, KEY_SIGCSQ);
}
int phel_sigrssi(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                 int dcl_token) {
    return phel_sigany(devid, line, data, data_elems, dcl_token, KEY_SIGRSSI);
}

int phel_model(T_devid, const char* line, T_linked_data** data, int* data_elems) {
    // 12 is the length of "Product name", so the colon search starts right behind the label, and
    // this test keeps line + 12 inside the text. A line without a usable name counts as unchanged,
    // which frame() does not log.
    if (strlen(line) < 12)
        return QRV_ENOTUNIQUE;
    const char* colon = strchr(line + 12, ':');
    if (!colon)
        return QRV_ENOTUNIQUE;
    const char* name = colon + 1;
    while (*name == ' ' || *name == '\t')
        name++;
    if (*name == '\0')
        return QRV_ENOTUNIQUE;
    char* cut = stat_copy_for(KEY_MODELNAME, name, strlen(name));
    // The table hands back an index, negative on failure, and the copy is freed in both cases.
    int idx = add_name_in_simpletable_strint(DT_MODELS, &modelnames, &modelname_map, cut, 1, 0, 0);
    quvlib_free(cut, nullptr);
    if (idx < 0)
        return QRV_EFAIL;
    /* The device holds the name's id: its index plus 1. */
    stat_append_num(data, data_elems, KEY_MODELNAME, idx + 1);
    return 0;
}

int phel_simip(T_devid devid, const char* line, T_linked_data** data, int* data_elems, int ipv6) {
    // The first colon after "IP" ends the label, so the colons within an IPv6 address stay part of
    // v.
    const char* colon = strchr(line + 2, ':');
    if (!colon)
        return QRV_ENOTIMPLEMENTED;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    const T_key_uids key = ipv6 ? KEY_SIMIP6 : KEY_SIMIP;
    const char* held = ipv6 ? d_devices[devid].simip6 : d_devices[devid].simip;
    if (held && strcmp(held, v) == 0)
        return QRV_ENOTUNIQUE;
    char ids[8], e1[DEVTEXT_LOGSIZE], e2[DEVTEXT_LOGSIZE];
    didstr_fast(ids, devid);
    // "Unassigned" clears a held address by queuing a null text; when none is held there is
    // nothing to clear.
    if (strcmp(v, "Unassigned") == 0) {
        if (!held)
            return QRV_ENOTUNIQUE;
        stat_append_str(data, data_elems, key, nullptr);
        quvlib_debug_area(devid, QDA_DEVDATA, QDL_DEBUG, "Unsetting SIM IP (line was '%s') [%d:%s]",
                          ESC(e1, line), (int)devid, ids);
        return 0;
    }
    unsigned char addr[16];
    // inet_pton serves only as a syntax check on the whole of v, and addr is not used afterwards.
    // The text is stored as written, so another spelling of the same IPv6 address counts as a
    // change. The 16 bytes fit either family.
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, v, addr) != 1)
        return QRV_EPARSE;
    stat_append_str(data, data_elems, key, stat_copy_for(key, v, strlen(v)));
    quvlib_debug_area(devid, QDA_DEVDATA, QDL_DEBUG, "Setting SIM IP to %s (line was '%s') [%d:%s]",
                      ESC(e1, v), ESC(e2, line), (int)devid, ids);
    return 0;
}
