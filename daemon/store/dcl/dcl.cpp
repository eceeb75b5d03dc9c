/* dcl.cpp -- the change-log registry, its name tables, and the atoms that
 * say what a record is about. */
#include "dcl.h"

// Translates a value's key, various value or statistic target into the atom that says what a
// change-log record is about, and keeps the registry and the channel masks. dcl_param_atomize
// checks nature and context, chooses the id and passes the atom to dcl_dump_atom, which logs it by
// number and name. The name tables are indexed directly by the enum numbers, so their order must
// follow the enums.
T_dcl_registry dcl;
uint16_t dcl_id_logcfg[DCL_ATOM_MAX];

/* Also the names of the rows of data_atom. */
const char* const dcl_id_str[DCL_ATOM_MAX + 1] = {
    "NONE",                   /* DCL_ATOM_NONE */
    "Selected SIM card",      /* DCL_ATOM_SELECTED_SIM: KEY_ASIM */
    "Temperature",            /* DCL_ATOM_TEMPERATURE: KEY_TEMPER */
    "Allocable memory",       /* DCL_ATOM_MEMAVAIL: SV_MEMAVAIL */
    "RootFS free space",      /* DCL_ATOM_ROOTAVAIL: SV_ROOTAVAIL */
    "Reboot counter",         /* DCL_ATOM_REBOOTS: STAR_REBOOTS */
    "Firmware version",       /* DCL_ATOM_FWVER: KEY_FWVER */
    "Agent version",          /* DCL_ATOM_AGVER: KEY_AGVER, agent context */
    "Synchronization status", /* DCL_ATOM_SYNCSTAT: produced by nothing */
    "Signal Strength",        /* DCL_ATOM_SIGSTR: KEY_SIGS */
    "MAX",                    /* DCL_ATOM_MAX */
};

/* Field keys of the line protocol: a blank is escaped by a backslash. */
const char* const dcl_id_str_influx[DCL_ATOM_MAX + 1] = {
    "NONE",
    "Selected\\ SIM\\ card",
    "Temperature",
    "Allocable\\ memory",
    "RootFS\\ free\\ space",
    "Reboot\\ counter",
    "Firmware\\ version",
    "Agent\\ version",
    "Synchronization\\ status",
    "Signal\\ Strength",
    "MAX",
};

// The size follows the enum: a value added there without a string here still compiles, but leaves
// a null pointer at the end and shifts the names behind it.
const char* const dcl_context_str[DCL_CONTEXT_MAX + 1] = {
    "device", "agent", "profile", "firmware", "webtunnel", "sshtunnel", "server", "MAX",
};

const char* const dcl_nature_str[DCL_NATURE_MAX + 1] = {
    "reported", "desired", "computed", "config", "status", "action result", "MAX",
};

const char* const dcl_source_str[DCL_SOURCE_MAX + 1] = {
    "server", "script", "device", "user", "MAX",
};

// Indexed by bit position, not by the bit itself: DCL_FILE_EXPORT is 4, which is bit 2 and so
// entry 2.
const char* const dcl_stream_str[3] = {
    "stream", /* DCL_STREAM_EXPORT */
    "SQL DB", /* DCL_DB_EXPORT */
    "file",   /* DCL_FILE_EXPORT */
};

// With the count including the closing entry, context 7 gives "MAX", while 8 or -1 gives "invalid"
// instead of reading outside the table.
static const char* name_or_invalid(const char* const* names, int count, int n) {
    return n >= 0 && n < count ? names[n] : "invalid";
}

void dcl_dump_atom(T_dcl_atom* atom, T_qdl level) {
    if (atom == nullptr || level > QDL_SUPERDEBUG) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR, "Invalid call of %s.", __PRETTY_FUNCTION__);
        // Only a missing atom ends the call; an excessive level is reported and the dump still
        // goes ahead.
        if (atom == nullptr)
            return;
    }
    quvlib_debug_area(0, QDA_STATIS, level,
                      "DCL atom dump: id/context/nature: %d/%d/%d    converted: %s/%s/%s",
                      (int)atom->id, (int)atom->context, (int)atom->nature,
                      name_or_invalid(dcl_id_str, DCL_ATOM_MAX + 1, atom->id),
                      name_or_invalid(dcl_context_str, DCL_CONTEXT_MAX + 1, atom->context),
                      name_or_invalid(dcl_nature_str, DCL_NATURE_MAX + 1, atom->nature));
}

T_dcl_id dcl_param_atomize(T_dcl_atom* atom, T_key_uids key, T_stat_various stat,
                           T_stat_target star, T_dcl_nature nature, T_dcl_context context) {
    // Checked only when there is an atom to fill. Without one, a bad nature or context fails the
    // comparisons below and also ends in DCL_ATOM_NONE.
    if (atom != nullptr && (nature < DCL_NATURE_REPORTED || nature > DCL_NATURE_ACTRESULT ||
                            context < DCL_CONTEXT_DEVICE || context > DCL_CONTEXT_QUVEX)) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR, "%s: called with invalid nature/context: %d/%d",
                          __PRETTY_FUNCTION__, (int)nature, (int)context);
        return DCL_ATOM_NONE;
    }
    T_dcl_id id = DCL_ATOM_NONE;
    bool device_report = nature == DCL_NATURE_REPORTED && context == DCL_CONTEXT_DEVICE;
    // Stored before the id is known, so that the warning dump of an untracked value shows the
    // context and nature asked for.
    if (atom != nullptr && (key != KEY_NONE || stat != SV_INVALID || star != STAR_NONE)) {
        atom->context = context;
        atom->nature = nature;
    }
    if (key != KEY_NONE) {
        switch (key) {
        case KEY_FWVER:
            id = device_report ? DCL_ATOM_FWVER : DCL_ATOM_NONE;
            break;
        case KEY_TEMPER:
            id = device_report ? DCL_ATOM_TEMPERATURE : DCL_ATOM_NONE;
            break;
        case KEY_ASIM:
            id = device_report ? DCL_ATOM_SELECTED_SIM : DCL_ATOM_NONE;
            break;
        case KEY_SIGS:
            id = device_report ? DCL_ATOM_SIGSTR : DCL_ATOM_NONE;
            break;
        // The agent version belongs to the agent, so it needs the agent context; reported in the
        // device context it is not tracked.
        case KEY_AGVER:
            id = nature == DCL_NATURE_REPORTED && context == DCL_CONTEXT_AGENT ? DCL_ATOM_AGVER
                                                                             : DCL_ATOM_NONE;
            break;
        default:
            break;
        }
    }
    // Later selectors override earlier ones: KEY_TEMPER together with SV_MEMAVAIL gives
    // DCL_ATOM_MEMAVAIL, and STAR_REBOOTS beats both. An untracked statistic leaves the key's id
    // standing.
    if (stat != SV_INVALID && device_report) {
        if (stat == SV_MEMAVAIL)
            id = DCL_ATOM_MEMAVAIL;
        else if (stat == SV_ROOTAVAIL)
            id = DCL_ATOM_ROOTAVAIL;
    }
    if (star == STAR_REBOOTS && device_report)
        id = DCL_ATOM_REBOOTS;

    if (id != DCL_ATOM_NONE) {
        if (atom != nullptr) {
            atom->id = id;
            dcl_dump_atom(atom, QDL_DEBUG);
        }
    } else {
        // Here atom->id keeps whatever the caller had in it, so the return value, not the atom,
        // tells whether the value is tracked.
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN,
                          "DCL atomize: called with an invalid atom description.");
        if (atom != nullptr)
            dcl_dump_atom(atom, QDL_WARN);
    }
    return id;
}
