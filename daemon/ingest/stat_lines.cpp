/* stat_lines.cpp -- the four line handlers of the system, module, mobile
 * WAN and mobile subsections: a common frame of checks, then the line's
 * first letters choose its helper (statvals.h). */
#include <cctype>
#include <cstring>

#include "handlers.h"
#include "statvals.h"

// Routes one status line to the helper that reads its value. The four public handlers at the end
// each pass a name, a dispatcher and a blank-line choice to frame(), which checks the source, the
// pointers, the device number and the table row before a dispatcher sees the text. Dispatchers
// switch on the first letter and then compare longer words. A known line without a helper usually
// ends as QRV_ENOTIMPLEMENTED, an unlisted first letter as QRV_EPARSE. The helper's result goes
// back to the caller unchanged, and frame() decides which results are logged.
typedef int T_dispatch(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                       int dcl_token);

// Case matters, and a line shorter than word does not match, because strncmp meets the line's
// terminator first.
static int begins(const char* line, const char* word) {
    return strncmp(line, word, strlen(word)) == 0;
}

/* begins() from offset at, for a line that reaches that far. */
static int begins_at(const char* line, size_t at, const char* word) {
    // strnlen keeps line + at within the text: at worst it points to the terminator, as for
    // "Product" with at 7, where the empty rest matches no word.
    return strnlen(line, at) == at && begins(line + at, word);
}

/* Checks, dispatch and the error line every handler shares. */
static int frame(const char* name, T_dispatch* dispatch, int skip_blank, T_devid devid,
                 int cc_entry, char** ddstr, T_linked_data** data, int* data_elems, int dcl_token,
                 T_upd_source from) {
    // A push from another source leaves here, before the error line below, so it is refused
    // without a log entry.
    if (from != US_DEVICE)
        return QRV_EINAPPR;
    int rv;
    const char* line = ddstr ? *ddstr : nullptr;
    // The order of these tests matters: devid and cc_entry must be in range before they index
    // a_devices and cc_tbl. devt_support is a bit mask, so the row accepts the device when it
    // shares a bit with devtype.
    if (!data || !data_elems || !line) {
        rv = QRV_EINVAL;
    } else if (devid < 1 || devid > DEVID_MAX || cc_entry < 0 || cc_entry >= CC_TBL_ROWS ||
               !(cc_tbl[cc_entry].devt_support & a_devices[devid].devtype)) {
        rv = QRV_EDATATYPE;
    } else {
        // p only finds out whether the line is blank; the dispatcher is still handed line from its
        // first byte.
        const char* p = line;
        while (skip_blank && isspace((unsigned char)*p))
            p++;
        // With skip_blank a blank line ends as QRV_ENOTIMPLEMENTED, which is not logged. Any other
        // line needs at least four characters, so the dispatchers may read line[1] and line[2]
        // without a length test of their own.
        if (skip_blank && *p == '\0')
            rv = QRV_ENOTIMPLEMENTED;
        else if (strlen(line) <= 3)
            rv = QRV_EINVDATA;
        else
            rv = dispatch(devid, line, data, data_elems, dcl_token);
    }
    // An unchanged value and a line nobody reads are everyday results and would flood the log, so
    // these two codes are left out.
    if (rv < 0 && rv != QRV_ENOTUNIQUE && rv != QRV_ENOTIMPLEMENTED) {
        char esc[DEVTEXT_LOGSIZE];
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "(%s) Error %d parsing line: %s", name, rv,
                          line ? log_text(esc, sizeof esc, line) : "");
    }
    return rv;
}

static int sys_line(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                    int dcl_token) {
    switch (line[0]) {
    case 'F':
        return begins(line, "Firmware") ? phand_fwver(devid, line, data, data_elems, dcl_token)
                                        : QRV_ENOTIMPLEMENTED;
    case 'P':
        // Offset 7 is the length of "Product", so both "Product name" and "Product Name" reach the
        // model helper. Other lines with P count as unchanged and stay out of the log.
        if (begins(line + 1, "roduct") &&
            (begins_at(line, 7, " name") || begins_at(line, 7, " Name")))
            return phel_model(devid, line, data, data_elems);
        return QRV_ENOTUNIQUE;
    case 'S':
        // The second letter separates "Serial Number" from "Supply Voltage". With any other second
        // letter, as in "System", the line is a parse error and gets logged.
        if (line[1] == 'e')
            return begins(line, "Serial Number") ? phel_serno(devid, line, data, data_elems)
                                                 : QRV_ENOTIMPLEMENTED;
        if (line[1] == 'u')
            return begins(line, "Supply Voltage") ? phel_voltage(devid, line, data, data_elems)
                                                  : QRV_ENOTIMPLEMENTED;
        return QRV_EPARSE;
    case 'T':
        return begins(line, "Temperature")
                   ? phel_temperature(devid, line, data, data_elems, dcl_token)
                   : QRV_ENOTIMPLEMENTED;
    case 'C':
    case 'H':
    case 'M':
    case 'R':
    case 'U':
        return QRV_ENOTIMPLEMENTED;
    default:
        return QRV_EPARSE;
    }
}

// The unnamed last parameter is there only to fit T_dispatch; phel_iccid takes no dcl_token.
static int module_line(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                       int) {
    switch (line[0]) {
    case 'I':
        return begins(line, "ICCID") ? phel_iccid(devid, line, data, data_elems)
                                     : QRV_ENOTIMPLEMENTED;
    case 'M':
    case 'R':
    case 'S':
        return QRV_ENOTIMPLEMENTED;
    default:
        return QRV_EPARSE;
    }
}

static int mwan_line(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                     int dcl_token) {
    switch (line[0]) {
    case 'S':
        if (line[1] != 'I')
            return QRV_ENOTIMPLEMENTED;
        return begins(line, "SIM") ? phel_asim(devid, line, data, data_elems, dcl_token)
                                   : QRV_EPARSE;
    case 'I':
        if (line[1] != 'P')
            return QRV_ENOTIMPLEMENTED;
        // The word starts at index 3 in "IP Address" and at index 5 in "IPv6 Address". The last
        // argument tells phel_simip which of the two addresses it is to compare and store.
        if (line[2] == ' ' && (begins_at(line, 3, "Address") || begins_at(line, 3, "address")))
            return phel_simip(devid, line, data, data_elems, 0);
        if (line[2] == 'v' && (begins_at(line, 5, "Address") || begins_at(line, 5, "address")))
            return phel_simip(devid, line, data, data_elems, 1);
        return QRV_ENOTIMPLEMENTED;
    case 'F':
    case 'R':
    case 'T':
    case 'U':
        return QRV_ENOTIMPLEMENTED;
    default:
        return QRV_EPARSE;
    }
}

/* A keyword matches a line that begins with it, or a shorter line that
 * begins the keyword. */
static int keyword(const char* line, const char* word) {
    // Only the shorter length is compared: "CSQ: 17" is tested on 3 characters, while the bare
    // line "Signal" matches "Signal Strength" on its 6.
    size_t n = strlen(line), k = strlen(word);
    return strncmp(line, word, n < k ? n : k) == 0;
}

static int mobile_line(T_devid devid, const char* line, T_linked_data** data, int* data_elems,
                       int dcl_token) {
    switch (line[0]) {
    case 'C':
        return line[1] == 'S' && keyword(line, "CSQ")
                   ? phel_sigcsq(devid, line, data, data_elems, dcl_token)
                   : QRV_ENOTIMPLEMENTED;
    case 'R':
        // The second letter alone is not enough: "RSRP" also has an S there, but differs from
        // "RSSI" at the third letter and ends as QRV_ENOTIMPLEMENTED.
        return line[1] == 'S' && keyword(line, "RSSI")
                   ? phel_sigrssi(devid, line, data, data_elems, dcl_token)
                   : QRV_ENOTIMPLEMENTED;
    case 'S':
        // Strength is tried before quality, so a line cut within the shared "Signal " goes to
        // phel_sigstr, which returns QRV_EPARSE for want of a colon.
        if (keyword(line, "Signal Strength"))
            return phel_sigstr(devid, line, data, data_elems, dcl_token);
        if (keyword(line, "Signal Quality"))
            return phel_sigqua(devid, line, data, data_elems, dcl_token);
        return QRV_ENOTIMPLEMENTED;
    case 'B':
    case 'L':
    case 'N':
    case 'O':
    case 'P':
    case 'T':
        return QRV_ENOTIMPLEMENTED;
    default:
        return QRV_EPARSE;
    }
}

// The line comes from *ddstr alone, so the parsed-line and key parameters stay unnamed, here and
// in the three handlers below. The name string serves only the error line.
int phel_stat_sys(T_devid devid, int cc_entry, char** ddstr, const T_parsed_line*, const char**,
                  int, char**, T_var_value*, T_linked_data** data, int* data_elems, int dcl_token,
                  T_upd_source from) {
    return frame("phel_stat_sys", sys_line, 0, devid, cc_entry, ddstr, data, data_elems, dcl_token,
                 from);
}

int phel_stat_mwan(T_devid devid, int cc_entry, char** ddstr, const T_parsed_line*, const char**,
                   int, char**, T_var_value*, T_linked_data** data, int* data_elems, int dcl_token,
                   T_upd_source from) {
    return frame("phel_stat_mwan", mwan_line, 0, devid, cc_entry, ddstr, data, data_elems,
                 dcl_token, from);
}

int phel_stat_module(T_devid devid, int cc_entry, char** ddstr, const T_parsed_line*, const char**,
                     int, char**, T_var_value*, T_linked_data** data, int* data_elems,
                     int dcl_token, T_upd_source from) {
    return frame("phel_stat_module", module_line, 0, devid, cc_entry, ddstr, data, data_elems,
                 dcl_token, from);
}

int phel_stat_mobile(T_devid devid, int cc_entry, char** ddstr, const T_parsed_line*, const char**,
                     int, char**, T_var_value*, T_linked_data** data, int* data_elems,
                     int dcl_token, T_upd_source from) {
    // Of the four handlers only this one sets skip_blank, so blank lines in the mobile subsection
    // pass without an error entry.
    return frame("phel_stat_mobile", mobile_line, 1, devid, cc_entry, ddstr, data, data_elems,
                 dcl_token, from);
}
