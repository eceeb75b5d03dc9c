/* stat_fwver.cpp -- the firmware line: the device's OS version entry (added
 * to the version registry when new), its export bit, and for RutOS the
 * firmware file name that precedes the version. Only a push's first
 * firmware line is read. */
#include <cstring>

#include "datafile.h"
#include "keytarget.h"
#include "osver.h"
#include "simpletables.h"
#include "statvals.h"

/* The OS family whose versions the device reports; OST_UNKNOWN when its
 * firmware line is not read. */
static T_ost fw_family(T_devid devid, const T_linked_data* data, int elems) {
    switch (a_devices[devid].devtype) {
    case DEVT_CONEL:
        return OST_CONELOS;
    case DEVT_TELTO:
        return OST_RUTOS;
    case DEVT_ZTVEKA:
        return OST_ZTVEKAOS;
    case DEVT_SNMP: {
        if (d_devices[devid].snmp_subdevtype == DEVT_CONEL)
            return OST_CONELOS;
        /* The subtype may arrive earlier in this very push. */
        for (int i = 0; i < elems; i++)
            if (data[i].key == KEY_SNMPSUBTYPE && data[i].value.type == TVT_NUM &&
                data[i].value.num == DEVT_CONEL)
                return OST_CONELOS;
        return OST_UNKNOWN;
    }
    default:
        return OST_UNKNOWN;
    }
}

/* RutOS: the name before the version text, e.g. "RUT9_R" of "RUT9_R_00.07.06". */
static void add_fwfname(const char* line, const char* version, T_linked_data** data,
                        int* data_elems) {
    const char* colon = strchr(line, ':');
    const char* from = colon ? colon + 1 : line;
    while (*from == ' ' || *from == '\t')
        from++;
    const char* at = strstr(from, version);
    if (!at) {
        char esc[DEVTEXT_LOGSIZE];
        quvlib_debug_area(0, QDA_DEVDATA, QDL_ERR,
                          "Unable to parse Teltonika FW FWNAME for version \"%s\"",
                          log_text(esc, sizeof esc, line));
        return;
    }
    size_t n = (size_t)(at - from);
    if (n > 0 && from[n - 1] == '_')
        n--;
    char* name = stat_copy_for(KEY_FWFNAME, from, n);
    int idx = add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, name, 1, 0, 0);
    quvlib_free(name, nullptr);
    if (idx < 0)
        return;
    stat_append_num(data, data_elems, KEY_FWFNAME, idx + 1); /* the device holds the name's id */
}

/* Firmware lines read in this thread's push (a listener handles one push at
 * a time); fwver_push_start begins a push. */
static thread_local int fwver_lines;

void fwver_push_start() {
    fwver_lines = 0;
}

int phand_fwver(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                int dcl_token) {
    if (!line || !*line)
        return QRV_EINVAL;
    T_ost family = fw_family(devid, *data, *data_elems);
    if (family == OST_UNKNOWN)
        return QRV_ENOTIMPLEMENTED;
    /* A device runs one firmware: further lines are no news, only new rows. */
    if (++fwver_lines > 1) {
        if (fwver_lines == 2) {
            T_devid_str ids;
            didstr_fast(ids, devid);
            quvlib_debug_area(devid, QDA_DEVDATA, QDL_WARN,
                              "More than one firmware line in one push, only the first is taken. "
                              "[%d:%s]",
                              (int)devid, ids);
        }
        return QRV_ENOTUNIQUE;
    }
    T_ver_mmp ver;
    char* text = parse_fwver(line, &ver, family == OST_RUTOS);
    if (!text)
        return QRV_EPARSE;

    pthread_mutex_lock(&device_osver_lock);
    T_ost_entry* e = find_osver(family, text, nullptr, &ver);
    if (!e)
        e = add_osver(family, text, ver, 0);
    pthread_mutex_unlock(&device_osver_lock);
    int rv = 0;
    if (!e) {
        rv = QRV_EFAIL;
    } else if (d_devices[devid].fw_version == e) {
        stat_dcl_text(dcl_token, devid, KEY_FWVER, 0, line);
        rv = QRV_ENOTUNIQUE;
    } else {
        d_devices[devid].fw_version = e;
        stat_dcl_text(dcl_token, devid, KEY_FWVER, 1, line);
        T_devtype t = a_devices[devid].devtype;
        if (t == DEVT_CONEL || t == DEVT_TELTO) {
            uint32_t bit = 1u << (KEY_FWVER - 1);
            if (device_keyd_export(devid, KEY_FWVER))
                a_upflags[devid].ff_exporter |= bit;
            else
                a_upflags[devid].ff_exporter &= ~bit;
        }
        stat_append_num(data, data_elems, KEY_FWVER, e->db_value);
        if (family == OST_RUTOS)
            add_fwfname(line, text, data, data_elems);
    }
    quvlib_free(text, nullptr);
    return rv;
}
