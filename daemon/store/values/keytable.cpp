/* keytable.cpp -- the constant key table, the desired-variant table, the
 * database-write table and the small lookups over them. */
#include <cstring>

#include "keytable.h"

/* Columns: name, arrives as (type, len), builder flags, stored as (type, dslen),
 * area, data-file key, column, table, nature, desired, ignored sources,
 * converter, statistic, tolerance. */
const T_keystruct G_keydata[KEY_MAX_MULTI + 1] = {
    /* KEY_NONE: sentinel, no storage, nothing accepted */
    {"KEY_NONE", TVT_NONE, 0, BF_NONE, TVT_NONE, 0, DS_INVAL, nullptr, nullptr, DT_NONE, KN_NONE,
     DK_NONE, US_ANY, nullptr, STAR_NONE, 0},
    /* KEY_DEVTYPE: family bit in a_devices; the database holds its index */
    {"KEY_DEVTYPE", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 2, DS_MAIN, nullptr, "dev_type", DT_DEVICES,
     KN_DREP, DK_NONE, US_ANY, nullptr, STAR_NONE, 0},
    /* KEY_HOSTNAME: reported and desired host name */
    {"KEY_HOSTNAME", TVT_STR, 64, BF_POLISH, TVT_STR, 0, DS_DATA, nullptr, "hostname", DT_DEVICES,
     KN_DDES, DK_HNAME, 0, nullptr, STAR_NONE, 1},
    /* KEY_FWVER: arrives as text, held as the OS-version entry's database id */
    {"KEY_FWVER", TVT_STR, 32, BF_NONE, TVT_NUM, 0, DS_DATA, nullptr, "os_ver", DT_DEVICES, KN_COMB,
     DK_FWVER, 0, nullptr, STAR_NONE, 2},
    /* KEY_TIME: clock skew; a time-set command clears itself once exported */
    {"KEY_TIME", TVT_NUM, 0, BF_NONE, TVT_NUM, 0, DS_DATA, nullptr, "timeskew", DT_DEVSTATS,
     KN_DREP, DK_NONE, 0, nullptr, STAR_NONE, 1},
    /* KEY_SERNO: serial number; the column holds 255 characters */
    {"KEY_SERNO", TVT_STR, 255, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "serno", DT_DEVICES,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_VOLTAGE: supply voltage */
    {"KEY_VOLTAGE", TVT_FLO, 0, BF_NOEXPORT, TVT_FLO, 0, DS_DATA, nullptr, "voltage", DT_DEVSTATS,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_VOLTAGE, 0},
    /* KEY_TEMPER: temperature */
    {"KEY_TEMPER", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "temperature",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, nullptr, STAR_TEMP, 0},
    /* KEY_FWFNAME: arrives as text, held as an index into fwfnames */
    {"KEY_FWFNAME", TVT_STR, 64, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, "g_fwfname", "fwfname",
     DT_DEVICES, KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SYNCSTAT: sync status as stored in the database */
    {"KEY_SYNCSTAT", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "sync", DT_DEVSTATS,
     KN_UREP, DK_NONE, US_DEVICE, nullptr, STAR_NONE, 0},
    /* KEY_CFGUPD: governing configuration profile */
    {"KEY_CFGUPD", TVT_NONE, 0, BF_NONE, TVT_NUM, 0, DS_DATA, nullptr, "config_profile", DT_DEVICES,
     KN_META, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_REGTIME: set by the database, read as Unix time, never written */
    {"KEY_REGTIME", TVT_NONE, 0, BF_MEMONLY | BF_NOEXPORT | BF_UNIXTIME, TVT_LONG, 0, DS_DATA,
     nullptr, "registered", DT_DEVICES, KN_META, DK_NONE, US_DEVICE, nullptr, STAR_NONE, 0},
    /* KEY_TUNNEL: no column; the view is the tunnel slot's text */
    {"KEY_TUNNEL", TVT_NONE, 0, BF_NONE, TVT_NUM, 0, DS_DATA, "g_tunstat", nullptr, DT_NONE,
     KN_META, DK_NONE, 0, nullptr, STAR_NONE, 1},
    /* KEY_AGVER: arrives as text, held as an index into agent_versions */
    {"KEY_AGVER", TVT_STR, 12, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, "g_appversion", "agent_version",
     DT_DEVICES, KN_DREP, DK_NONE, 0, nullptr, STAR_NONE, 1},
    /* KEY_REBOOT: memory only; pending until the device reports the reboot */
    {"KEY_REBOOT", TVT_NONE, 0, BF_MEMONLY, TVT_NUM, 0, DS_DATA, nullptr, "", DT_NONE, KN_META,
     DK_NONE, 0, nullptr, STAR_NONE, 0},
    /* KEY_ASIM: active SIM slot */
    {"KEY_ASIM", TVT_STR, 32, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "active_sim", DT_DEVICES,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SIGS: signal strength */
    {"KEY_SIGS", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "signal_strength",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, nullptr, STAR_SIGSTR, 0},
    /* KEY_SIGQ: signal quality */
    {"KEY_SIGQ", TVT_NUM, 0, BF_NONE, TVT_NUM, 0, DS_DATA, nullptr, "signal_quality", DT_DEVSTATS,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_APROF: held as an agent-profile slot */
    {"KEY_APROF", TVT_NONE, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "agent_profile",
     DT_DEVICES, KN_META, DK_NONE, US_DEVICE, nullptr, STAR_NONE, 0},
    /* KEY_MACHID: machine id reported by the agent */
    {"KEY_MACHID", TVT_STR, 180, BF_NOEXPORT, TVT_STR, 0, DS_DATA, "g_machid", "machine_id",
     DT_DEVICES, KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SNMPNAME: name reported through SNMP */
    {"KEY_SNMPNAME", TVT_STR, 64, BF_POLISH, TVT_STR, 0, DS_DATA, nullptr, "snmpname", DT_DEVICES,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_CUSTOM: memory only; the values live in custom_data */
    {"KEY_CUSTOM", TVT_STR, 0, BF_MEMONLY, TVT_STR, 0, DS_DATA, nullptr, "", DT_NONE, KN_META,
     DK_NONE, 0, nullptr, STAR_NONE, 0},
    /* KEY_MODELNAME: arrives as text, held as an index into modelnames */
    {"KEY_MODELNAME", TVT_STR, 128, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "model", DT_DEVICES,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SIMIP: IPv4 address of the mobile interface */
    {"KEY_SIMIP", TVT_STR, 16, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "sim_ipaddr", DT_DEVSTATS,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SIMIP6: IPv6 address of the mobile interface */
    {"KEY_SIMIP6", TVT_STR, 48, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "sim_ip6addr",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SNMPSUBTYPE: family bit in memory, index in the database, 0 as NULL */
    {"KEY_SNMPSUBTYPE", TVT_NUM, 0, BF_NOEXPORT | BF_ZERONULL, TVT_NUM, 0, DS_DATA, nullptr,
     "snmp_subdevtype", DT_DEVICES, KN_DREP, DK_NONE, US_USER, dbconvert_snmpsubdevtype, STAR_NONE,
     0},
    /* KEY_SIGCSQ: CSQ figure */
    {"KEY_SIGCSQ", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "signal_csq", DT_DEVSTATS,
     KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_SIGRSSI: RSSI figure */
    {"KEY_SIGRSSI", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "signal_rssi",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, nullptr, STAR_NONE, 0},
    /* KEY_MAX_MULTI: sentinel, no storage, nothing accepted */
    {"KEY_MAX_MULTI", TVT_NONE, 0, BF_NONE, TVT_NONE, 0, DS_INVAL, nullptr, nullptr, DT_NONE,
     KN_NONE, DK_NONE, US_ANY, nullptr, STAR_NONE, 0},
};

const T_deskeystruct G_deskeys[DK_MAX + 1] = {
    {KEY_NONE, "", DT_NONE},                        /* DK_NONE */
    {KEY_HOSTNAME, "hostname_desired", DT_DEVICES}, /* DK_HNAME */
    {KEY_FWVER, "os_ver_desired", DT_DEVICES},      /* DK_FWVER */
    {KEY_NONE, "", DT_NONE},                        /* DK_MAX: end of range */
};

const uint16_t tbl_can_sync_into_db[KEY_MAX_MULTI + 1] = {
    0, /* KEY_NONE: never written */
    1, /* KEY_DEVTYPE */
    1, /* KEY_HOSTNAME */
    1, /* KEY_FWVER: decided by can_sync_into_db */
    1, /* KEY_TIME */
    1, /* KEY_SERNO */
    1, /* KEY_VOLTAGE */
    1, /* KEY_TEMPER */
    1, /* KEY_FWFNAME: decided by can_sync_into_db */
    1, /* KEY_SYNCSTAT */
    1, /* KEY_CFGUPD: decided by can_sync_into_db */
    1, /* KEY_REGTIME */
    1, /* KEY_TUNNEL */
    1, /* KEY_AGVER: decided by can_sync_into_db */
    1, /* KEY_REBOOT */
    1, /* KEY_ASIM */
    1, /* KEY_SIGS */
    1, /* KEY_SIGQ */
    1, /* KEY_APROF: decided by can_sync_into_db */
    1, /* KEY_MACHID */
    1, /* KEY_SNMPNAME */
    0, /* KEY_CUSTOM: never written through the key path */
    1, /* KEY_MODELNAME: decided by can_sync_into_db */
    1, /* KEY_SIMIP */
    1, /* KEY_SIMIP6 */
    1, /* KEY_SNMPSUBTYPE */
    1, /* KEY_SIGCSQ */
    1, /* KEY_SIGRSSI */
    0, /* KEY_MAX_MULTI: never written */
};

T_key_uids get_key(int number) {
    if (number < KEY_NONE || number >= KEY_MAX_MULTI)
        return KEY_NONE;
    return (T_key_uids)number;
}

T_deskeys get_key_desire(T_key_uids key, T_upd_source source) {
    switch (source) {
    case US_DEVICE:
        return DK_NONE;
    case US_USER:
    case US_AUTO:
        if (key == KEY_HOSTNAME)
            return DK_HNAME;
        if (key == KEY_FWVER)
            return DK_FWVER;
        return DK_NONE;
    default:
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "Unsupported source during %s.",
                          "get_key_desire");
        return DK_NONE;
    }
}

T_key_uids match_key_on_keyval_str(const char* text) {
    if (text == nullptr)
        return KEY_NONE;
    for (int k = KEY_NONE; k < KEY_MAX_MULTI; k++) {
        if (G_keydata[k].keyval_key != nullptr && strcmp(G_keydata[k].keyval_key, text) == 0)
            return (T_key_uids)k;
    }
    return KEY_NONE;
}
