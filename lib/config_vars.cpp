/* config_vars.cpp -- the legacy variables (every KEY=value of the basic
 * definitions and site files that names no option), the numbers the code
 * knows them by, the getters of options and variables, and the mapping of
 * data-file sections onto the variables that name them. */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <bsd/string.h>

#include "config_priv.h"
#include "qrv.h"
#include "values.h"

/* Key texts by T_qd_varnames. */
const char* const qd_varnames[QD_MAX] = {
    "VERSION",                 /* 0 QD_VERSION: must equal the daemon's version */
    "DOMAIN",                  /* 1 QD_DOMAIN: tunnel domain */
    "EXTERNURL",               /* 2 QD_EXTERNURL */
    "TAVIKW_DBN",              /* 3 QD_QUVDBN: database name */
    "BINDIR",                  /* 4 QD_BINDIR: programs, templates, certificate */
    "SRVDIR",                  /* 5 QD_SRVDIRBASE */
    "SRVDIR_SRV",              /* 6 QD_SRVDIR: per-device server-side files */
    "SECRETSDIR",              /* 7 QD_SECRETSDIR */
    "FWUPLOADDIR",             /* 8 QD_FWUPLOADDIR */
    "KEYSDIR",                 /* 9 QD_KEYSDIR */
    "PWFILESDIR",              /* 10 QD_PWFILESDIR */
    "SYSDEVSDIR",              /* 11 QD_SYSDEVSDIR */
    "TAVIKW_HOME",             /* 12 QD_QUVHOME */
    "TAVIKW_SITECONF",         /* 13 QD_QUVSITECFG: site configuration file */
    "DBPASS",                  /* 14 QD_DBPWD: secret */
    "SRVDIR_FW",               /* 15 QD_FWDIR: firmware store */
    "SRVDIR_CLIDATA",          /* 16 QD_CLIDATADIR */
    "SRVDIR_EVREG",            /* 17 QD_EVREGDIR */
    "SRVDIR_EVDATA",           /* 18 QD_EVDATADIR */
    "SRVDIR_CONFIG",           /* 19 QD_CCFGDIR */
    "LOGDIR",                  /* 20 QD_LOGDIR */
    "DCL_FILE",                /* 21 QD_DCL_FILE */
    "DATADUMPDIR",             /* 22 QD_DDUMPDIR */
    "AGENTADATADIR",           /* 23 QD_AGENTADATADIR */
    "SERVID",                  /* 24 QD_SERVID */
    "SCDKEY",                  /* 25 QD_SCDKEY: secret */
    "SFN_DATA",                /* 26 QD_SFN_DATA */
    "FN_DEFAULTS",             /* 27 QD_FN_DEFAULTS */
    "FN_BACKARCH",             /* 28 QD_FN_BACKUP */
    "FN_DEFMERGE",             /* 29 QD_FN_DEFMERGE */
    "FN_CFGMERGE",             /* 30 QD_FN_CFGMERGE */
    "TAVIKW_LOG",              /* 31 QD_QUVLOG */
    "QDLCFG",                  /* 32 QD_QDLCFG: debug configuration file name */
    "PIDLOG",                  /* 33 QD_PIDLOG */
    "APPUSER",                 /* 34 QD_APPUSER */
    "WMGROUP",                 /* 35 QD_WMGROUP */
    "DEVICE_INTERVAL_DEFAULT", /* 36 QD_DEVDEFI: answered from its option */
    "PORT_OFFSET",             /* 37 QD_OFFSET */
    "SERV_TUNSSH_PORT",        /* 38 QD_SERVSSHPORT: answered from its option */
    "TAVIKW_PORT",             /* 39 QD_LISTENPORT */
    "LISTENER_THREADS",        /* 40 QD_LISTENERS: answered from its option */
    "T_SECT_START",            /* 41 QD_SECT_START */
    "T_SECT_END",              /* 42 QD_SECT_END */
    "T_LC_SEPARATOR",          /* 43 QD_LC_SEP */
    "T_SSECT_START",           /* 44 QD_SSECT_START */
    "T_SSECT_END",             /* 45 QD_SSECT_END */
    "T_SCRRES_PREF",           /* 46 QD_SCRRES_PREF */
    "FWDOWN_COMPLETE",         /* 47 QD_FWD_COMPLETE */
    nullptr,                   /* 48 unused */
    "AERR_INVID",              /* 49 QD_AERR_INVID */
    "AERR_NOTEX",              /* 50 QD_AERR_NOTEX */
    "AERR_REGPR",              /* 51 QD_AERR_REGPR */
    "AERR_SERFU",              /* 52 QD_AERR_SERFU */
    "AERR_SERVE",              /* 53 QD_AERR_SERVE */
    "AERR_INVDA",              /* 54 QD_AERR_INVDA */
    "AERR_DATAL",              /* 55 QD_AERR_DATAL */
    "AERR_DATAP",              /* 56 QD_AERR_DATAP */
    "AERR_COMME",              /* 57 QD_AERR_COMME */
    "SYSCTLPATH",              /* 58 QD_SYSCTLPATH */
    "TAVIKW_CACHE",            /* 59 QD_TAVIKW_CACHE */
    "USE_SSL",                 /* 60 QD_USE_SSL */
    "WEBSSH_PORT",             /* 61 QD_WEBSSH_PORT */
    "DEVT_LINB",               /* 62 QD_DEVT_LINB */
    "DEVT_ADVR",               /* 63 QD_DEVT_ADVR */
    "DEVT_OWRT",               /* 64 QD_DEVT_OWRT */
    "DEVT_TELT",               /* 65 QD_DEVT_TELT */
    "DEVT_TEGW",               /* 66 QD_DEVT_TEGW */
    "DEVT_SNMP",               /* 67 QD_DEVT_SNMP */
    "T_SECT_VARS",             /* 68 QD_SECT_VARS: section names, by T_sections */
    "T_SECT_CONF",             /* 69 QD_SECT_CONF */
    "T_SECT_STAT",             /* 70 QD_SECT_STAT */
    "T_SECT_LONGSTAT",         /* 71 QD_SECT_LSTAT */
    "T_SECT_CMDS",             /* 72 QD_SECT_CMDS */
    "T_SECT_CUST",             /* 73 QD_SECT_CUST */
    "T_DS_C_UPTIME",           /* 74 QD_SUBSECT_C_UPTIME: subsection names, by T_subsections */
    "T_DS_F_RCONF",            /* 75 QD_SUBSECT_F_RESOLVCONF */
    "T_DS_C_HOSTNAME",         /* 76 QD_SUBSECT_C_HOSTNAME */
    "T_DS_S_SYS",              /* 77 QD_SUBSECT_S_SYS */
    "T_DS_S_NET",              /* 78 QD_SUBSECT_S_NET */
    "T_DS_S_LAN",              /* 79 QD_SUBSECT_S_LAN */
    "T_DS_S_MWAN",             /* 80 QD_SUBSECT_S_MWAN */
    "T_DS_S_WIFI",             /* 81 QD_SUBSECT_S_WIFI */
    "T_DS_S_VARI",             /* 82 QD_SUBSECT_S_VARIOUS */
    "T_DS_S_MOBI",             /* 83 QD_SUBSECT_S_MOBI */
    "T_DS_S_MODU",             /* 84 QD_SUBSECT_S_MODU */
    "T_DS_S_PORT",             /* 85 QD_SUBSECT_S_PORTS */
    "T_DS_S_UMOD",             /* 86 QD_SUBSECT_S_UMOD */
    "T_DS_F_PPPIP",            /* 87 QD_SUBSECT_F_PPPIP */
};

/* A legacy variable: its typed value and the text it was given. Both owned;
 * text is NULL only for a value of type TVT_NONE. */
struct T_conf_var {
    T_var_value value;
    char* text;
};
typedef std::map<std::string, T_conf_var, std::less<>> T_keyval_map;

/* Filled during start-up only, read-only afterwards. */
static T_keyval_map& conf_values =
    *new T_keyval_map; /* never destroyed: threads may read it during exit */

int g_config_legacy_read = 0;
int g_config_read = 0;
const T_var_value empty_value = {TVT_NONE, {0}, 0};

/* Variables whose value is never shown. */
static const T_qd_varnames secret_vars[] = {QD_DBPWD, QD_SCDKEY};

int cfg_key_is_secret(const char* key, size_t keylen) {
    for (T_qd_varnames v : secret_vars)
        if (strlen(qd_varnames[v]) == keylen && !strncmp(key, qd_varnames[v], keylen))
            return 1;
    return 0;
}

int legacy_store(const char* key, const T_var_value* value, const char* text) {
    T_conf_var rec = {*value, nullptr};
    if (value->type == TVT_STR) {
        rec.value.str = quvlib_strdup(value->str, nullptr);
        rec.value.flags &= ~(VFLAG_STATIC | VFLAG_CONST);
        rec.text = quvlib_strdup(value->str ? value->str : "", nullptr);
    } else if (text) {
        rec.text = quvlib_strdup(text, nullptr);
    } else if (value->type != TVT_NONE) {
        rec.text = var_value_getstring(*value, 1, 0, nullptr, 0, nullptr, 0, STAR_NONE);
    }
    auto it = conf_values.find(key);
    if (it != conf_values.end()) {
        if (it->second.value.type == TVT_STR)
            quvlib_free(it->second.value.str, nullptr);
        quvlib_free(it->second.text, nullptr);
        it->second = rec;
    } else {
        conf_values.emplace(key, rec);
    }
    return 0;
}

static const T_conf_var* legacy_find(T_qd_varnames legacy) {
    if (legacy < QD_VERSION || legacy >= QD_MAX || !qd_varnames[legacy] || !g_config_legacy_read)
        return nullptr;
    auto it = conf_values.find(qd_varnames[legacy]);
    return it == conf_values.end() ? nullptr : &it->second;
}

T_quvex_option_id convert_legacy(T_qd_varnames id) {
    switch (id) {
    case QD_DEVDEFI:
        return QOPT_DEVDATA_DEFINTERVAL;
    case QD_SERVSSHPORT:
        return QOPT_TUN_SSHPORT;
    case QD_LISTENERS:
        return QOPT_LIS_THREADS;
    default:
        return QOPT_LEGACY_QD_OPTION;
    }
}

T_qd_varnames convert_sect_to_qd(T_sections id) {
    return id >= SECT_VARS && id <= SECT_CUST ? (T_qd_varnames)((int)QD_SECT_VARS + id - 1)
                                              : QD_MAX;
}

T_qd_varnames convert_subsect_to_qd(T_subsections id) {
    return id >= SUBSECT_C_UPTIME && id <= SUBSECT_F_PPPIP
               ? (T_qd_varnames)((int)QD_SUBSECT_C_UPTIME + id - 1)
               : QD_MAX;
}

/* An option's value in force as one whole record. Its number changes at run
 * time under the readers (every option is a number or a boolean, replaced by
 * one atomic store), so it is read atomically, never as part of a copy. */
static T_var_value option_actual(T_quvex_option_id id) {
    const T_var_value* a = &quvex_options[id].val_actual;
    T_var_value v = empty_value;
    v.type = a->type;
    v.flags = a->flags;
    if (a->type == TVT_NUM || a->type == TVT_SBOOL)
        v.num = __atomic_load_n(&a->num, __ATOMIC_RELAXED);
    return v;
}

/* The option a getter answers from, or QOPT_LEGACY_QD_OPTION for a variable. */
static T_quvex_option_id answering_option(T_quvex_option_id option, T_qd_varnames legacy) {
    return option == QOPT_LEGACY_QD_OPTION ? convert_legacy(legacy) : option;
}

const T_var_value* get_config_constvalue(T_quvex_option_id option, T_qd_varnames legacy) {
    T_quvex_option_id id = answering_option(option, legacy);
    if (id == QOPT_LEGACY_QD_OPTION) {
        const T_conf_var* rec = legacy_find(legacy);
        return rec ? &rec->value : &empty_value;
    }
    if (id < QOPT_LEGACY_QD_OPTION || id >= QOPT_MAX || !g_config_read)
        return &empty_value;
    return &quvex_options[id].val_actual;
}

const char* get_config_conststring(T_quvex_option_id option, T_qd_varnames legacy) {
    if (answering_option(option, legacy) == QOPT_LEGACY_QD_OPTION) {
        const T_conf_var* rec = legacy_find(legacy);
        return rec && rec->text ? rec->text : "";
    }
    return var_value_getconststring(get_config_constvalue(option, legacy), 1);
}

/* A value as an int; one that int cannot hold gives failure, never a wrapped number. */
static int value_int(const T_var_value* v, int failure) {
    switch (v->type) {
    case TVT_NUM:
    case TVT_SBOOL:
        return __atomic_load_n(&v->num, __ATOMIC_RELAXED); /* options change at run time */
    case TVT_LONG:
        return v->lnum >= INT_MIN && v->lnum <= INT_MAX ? (int)v->lnum : failure;
    case TVT_ULONG:
        return v->bnum <= (uint64_t)INT_MAX ? (int)v->bnum : failure;
    case TVT_FLO:
        if (std::isnan(v->real) || v->real >= 2147483648.0 || v->real <= -2147483649.0)
            return failure;
        return (int)v->real;
    case TVT_STR: {
        if (!v->str || *v->str < '0' || *v->str > '9')
            return failure;
        errno = 0;
        long n = strtol(v->str, nullptr, 10);
        return errno == 0 && n <= INT_MAX ? (int)n : failure;
    }
    default:
        return failure;
    }
}

int get_config_int(T_quvex_option_id option, T_qd_varnames legacy, int failure) {
    return value_int(get_config_constvalue(option, legacy), failure);
}

int get_config_named_int(const char* name, int failure) {
    if (!name || !g_config_legacy_read)
        return failure;
    auto it = conf_values.find(name);
    return it == conf_values.end() ? failure : value_int(&it->second.value, failure);
}

const char* get_config_named_string(const char* name) {
    if (!name || !g_config_legacy_read)
        return nullptr;
    auto it = conf_values.find(name);
    return it == conf_values.end() ? nullptr : it->second.text;
}

int get_config_value(T_quvex_option_id option, T_var_value* resvalue, T_qd_varnames legacy) {
    if (!resvalue)
        return QRV_EINVAL;
    if (option == QOPT_LEGACY_QD_OPTION) {
        if (legacy < QD_VERSION || legacy >= QD_MAX || !qd_varnames[legacy])
            return QRV_EINVAL;
        if (!g_config_legacy_read)
            return QRV_ENOTREADY;
        const T_conf_var* rec = legacy_find(legacy);
        if (!rec)
            return QRV_ENOTEXIST;
        *resvalue = rec->value;
        return 0;
    }
    if (option < QOPT_LEGACY_QD_OPTION || option >= QOPT_MAX)
        return QRV_EINVAL;
    if (!g_config_read)
        return QRV_ENOTREADY;
    *resvalue = option_actual(option);
    return 0;
}

int get_config_string(T_quvex_option_id option, T_qd_varnames legacy, char* optstr, int to_sql) {
    if (!optstr)
        return QRV_EFAIL;
    T_quvex_option_id id = answering_option(option, legacy);
    if (id == QOPT_LEGACY_QD_OPTION) {
        const T_conf_var* rec = legacy_find(legacy);
        if (!rec || !rec->text)
            return QRV_EFAIL;
        strlcpy(optstr, rec->text, QUVEXOPT_STR_LEN + 1);
        return 0;
    }
    if (id < QOPT_LEGACY_QD_OPTION || id >= QOPT_MAX || !g_config_read)
        return QRV_EFAIL;
    if (!var_value_getstring(option_actual(id), 1, 0, optstr, QUVEXOPT_STR_LEN + 1, nullptr, to_sql,
                             STAR_NONE))
        return QRV_EFAIL;
    return 0;
}
