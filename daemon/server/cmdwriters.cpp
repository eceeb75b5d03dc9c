/* cmdwriters.cpp -- the command words and the writers of one-line commands
 * and of the agent-profile values. */
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "agentver.h"
#include "aprof.h"
#include "cmdtext.h"
#include "cmdwriters.h"
#include "simpletables.h"

// Turns a pending request for a device into command text, or into name=value lines for the agent
// profile, and leaves it in the caller's slot; nothing is sent from here. A writer first empties
// the slot through cmd_take_slot, or through cmd_device_slot when the device must also be in use.
// It may then still refuse with a negative code, and at last stores a new string, built by
// cmd_format around a word from this table except in phel_apset. T_dev_cmds indexes the table, so
// the order here must follow that enum.
const char* const dev_cmds[CMD_INDEX] = {
    "",               /* CMD_EMPTY */
    "UPDATE",         /* CMD_UPDATE: firmware, configuration archive */
    "CONFIG",         /* CMD_CONFIG: written by no writer */
    "TUNNEL",         /* CMD_WEBTUNN */
    "TUNNELSTOP",     /* CMD_WEBTUNN_STOP */
    "UPGRADE",        /* CMD_UPGRADE: the agent */
    "TIMESET",        /* CMD_TIMESET */
    "CUSTSCRIPT_ADD", /* CMD_CUSTADD */
    "CUSTSCRIPT_DEL", /* CMD_CUSTDEL */
    "REBOOT",         /* CMD_REBOOT */
    "SENDCFG",        /* CMD_CFGRESEND */
    "SENDCFGDEF",     /* CMD_DEFCFGRESEND */
};

const T_ver_mmp agent_version = {2, 0, 1, 0};

#define AGENT_UPGRADE_FILE "atavikw_upgrade.tgz"
#define REBOOT_MIN_UPTIME 60 /* seconds; a device just up is not rebooted again */
#define APSET_LINE_SIZE 1024

// Formats twice: the first pass writes nothing and returns the length, the second fills a buffer
// of that size plus the terminator. "SENDCFG" measures 7 and gets 8 bytes. The caller owns the
// result.
char* cmd_format(const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass needs a copy taken before it.
    va_copy(again, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char* text = quvlib_alloc(len + 1, nullptr);
    vsnprintf(text, len + 1, fmt, again);
    va_end(again);
    return text;
}

// Frees what the slot held and nulls it, so a writer that refuses later leaves no dangling pointer
// for the caller to free again. The slot must come in as null or as a quvlib allocation.
int cmd_take_slot(char** ddstr) {
    if (!ddstr)
        return QRV_EINVAL;
    quvlib_free(*ddstr, nullptr);
    *ddstr = nullptr;
    return 0;
}

int cmd_device_slot(T_devid devid, char** ddstr) {
    // The range tests come first, so device_flags is not asked about 0 or a number above
    // DEVID_MAX. A refusal here leaves the old text in the slot.
    if (!ddstr || devid == 0 || devid > DEVID_MAX || !(device_flags(devid).load() & POS_USED))
        return QRV_EINVAL;
    return cmd_take_slot(ddstr);
}

int phel_cfgupd(T_devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_take_slot(ddstr) != 0)
        return QRV_EINVAL;
    *ddstr = cmd_format("%s %s", dev_cmds[CMD_UPDATE],
                        get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FN_BACKUP));
    return 0;
}

int phel_cfgresend(T_devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                   T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_take_slot(ddstr) != 0)
        return QRV_EINVAL;
    *ddstr = cmd_format("%s", dev_cmds[CMD_CFGRESEND]);
    return 0;
}

int phel_defcfgresend(T_devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                      T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_take_slot(ddstr) != 0)
        return QRV_EINVAL;
    *ddstr = cmd_format("%s", dev_cmds[CMD_DEFCFGRESEND]);
    return 0;
}

int phel_timeupd(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                 T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_device_slot(devid, ddstr) != 0)
        return QRV_EINVAL;
    /* One second ahead: the agent sets its clock a moment after reading this. */
    *ddstr = cmd_format("%s %lld", dev_cmds[CMD_TIMESET], (long long)time(nullptr) + 1);
    return 0;
}

int phel_reboot(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_device_slot(devid, ddstr) != 0)
        return QRV_EINVAL;
    T_device_data* d = &d_devices[devid];
    // An uptime of 60 is still refused, 61 passes. The slot is already empty here, and d->reboot
    // stays as it was.
    if (d->last_uptime <= REBOOT_MIN_UPTIME) {
        T_devid_str ids;
        didstr_fast(ids, devid);
        quvlib_debug_area(devid, QDA_USERACT, QDL_NOTE,
                          "Delaying REBOOT command for device, reported uptime since last reboot "
                          "is too short (%ld). [%d:%s]",
                          (long)d->last_uptime, (int)devid, ids);
        return QRV_ENOTREADY;
    }
    *ddstr = cmd_format("%s", dev_cmds[CMD_REBOOT]);
    d->reboot = 1;
    return 0;
}

int phel_agupg(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
               T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_device_slot(devid, ddstr) != 0)
        return QRV_EINVAL;
    /* An append may move the list: read the entry under its lock. An index
     * the list does not hold reads as the unknown version. */
    T_ver_mmp have = {0, 0, 0, 0};
    simpletable_lock(DT_AGENT_VERSIONS);
    int idx = d_devices[devid].agver_idx;
    if (idx > 0 && idx < agent_versions_elems)
        for (int i = 0; i < 4; i++)
            have[i] = agent_versions[idx].version[i];
    // The numbers were copied into have, so comparing and logging need no lock.
    simpletable_unlock(DT_AGENT_VERSIONS);
    /* Only ever upwards: a newer agent is not sent back to this one. */
    if (vmmpcmp(have, agent_version) >= 0)
        return QRV_ENOMATCH;
    T_devid_str ids;
    didstr_fast(ids, devid);
    quvlib_debug_area(devid, QDA_DEVDATA, QDL_NOTE, "Exporting agent upgrade. [%d:%s]", (int)devid,
                      ids);
    *ddstr = cmd_format("%s %s", dev_cmds[CMD_UPGRADE], AGENT_UPGRADE_FILE);
    return 0;
}

int phel_apset(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
               T_var_value*, T_linked_data**, int*, int, T_upd_source from) {
    if (cmd_device_slot(devid, ddstr) != 0)
        return QRV_EINVAL;
    if (from != US_USER)
        return QRV_EINAPPR;
    // Grows with the number of options, since line holds one of them at a time. With none exposed
    // the result is an empty string and still 0.
    std::string lines;
    char line[APSET_LINE_SIZE];
    for (int i = 0; i < APR_MAX; i++) {
        if (!agent_options[i].exposed)
            continue;
        snprintf(line, sizeof line, "%s=%d\n", agent_options[i].devkey,
                 get_apval(devid, (T_aprof_nsi_elems)i));
        lines += line;
    }
    *ddstr = quvlib_strdup(lines.c_str(), nullptr);
    return 0;
}
