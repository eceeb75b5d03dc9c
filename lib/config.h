/* config.h -- the configuration store: 15 typed options built in layers
 * (compiled-in, basic definitions and site file, tavikw.ini, user), the legacy
 * variables of the basic definitions and site files, their getters, and the
 * configuration files that fill them. */
#pragma once

#include "tw_common.h"

/* Levels at which a KEY=value arrives; bit L of an option's level_flags admits level L. */
enum T_quvex_option_levels : int {
    QOF_LVL_DEFS = 0,   /* base_defs and the site configuration */
    QOF_LVL_CONFIG = 1, /* tavikw.ini */
    QOF_LVL_USER = 2,   /* user.ini and the user-option webservice */
    QOF_LVL_MAX = 3,
};
#define QOF_DEFS (1 << QOF_LVL_DEFS)
#define QOF_CONFIG (1 << QOF_LVL_CONFIG)
#define QOF_USER (1 << QOF_LVL_USER)

enum T_quvex_exposure : int {
    QEXP_HIDDEN = 0,
    QEXP_VISIBLE = 1, /* listed to the web user */
};

enum T_quvex_option_id : int {
    QOPT_LEGACY_QD_OPTION = 0, /* getters: read the legacy variable instead */
    QOPT_DCL_EXP_FILE = 1,
    QOPT_DCL_EXP_DB = 2,
    QOPT_DCL_EXP_STREAM = 3,
    QOPT_TUN_SSHPORT = 4,
    QOPT_LIS_THREADS = 5,
    QOPT_DEVDATA_DEFINTERVAL = 6,
    QOPT_APR_INT_PING = 7,
    QOPT_APR_INT_DEBUG = 8,
    QOPT_APR_INT_FALLBACK = 9,
    QOPT_APR_INT_FBDEBUG = 10,
    QOPT_APR_SMALLCYCLES = 11,
    QOPT_APR_CONNFAILTOL = 12,
    QOPT_DCL_DB_RETENTION = 13,
    QOPT_FW_DOWNLOAD = 14,
    QOPT_TTL = 15,
    QOPT_MAX = 16,
};

/* Legacy variables the code asks for by number; 48 is unused (no name). */
enum T_qd_varnames : int {
    QD_VERSION = 0,
    QD_DOMAIN = 1,
    QD_EXTERNURL = 2,
    QD_QUVDBN = 3,
    QD_BINDIR = 4,
    QD_SRVDIRBASE = 5,
    QD_SRVDIR = 6,
    QD_SECRETSDIR = 7,
    QD_FWUPLOADDIR = 8,
    QD_KEYSDIR = 9,
    QD_PWFILESDIR = 10,
    QD_SYSDEVSDIR = 11,
    QD_QUVHOME = 12,
    QD_QUVSITECFG = 13,
    QD_DBPWD = 14,
    QD_FWDIR = 15,
    QD_CLIDATADIR = 16,
    QD_EVREGDIR = 17,
    QD_EVDATADIR = 18,
    QD_CCFGDIR = 19,
    QD_LOGDIR = 20,
    QD_DCL_FILE = 21,
    QD_DDUMPDIR = 22,
    QD_AGENTADATADIR = 23,
    QD_SERVID = 24,
    QD_SCDKEY = 25,
    QD_SFN_DATA = 26,
    QD_FN_DEFAULTS = 27,
    QD_FN_BACKUP = 28,
    QD_FN_DEFMERGE = 29,
    QD_FN_CFGMERGE = 30,
    QD_QUVLOG = 31,
    QD_QDLCFG = 32,
    QD_PIDLOG = 33,
    QD_APPUSER = 34,
    QD_WMGROUP = 35,
    QD_DEVDEFI = 36,
    QD_OFFSET = 37,
    QD_SERVSSHPORT = 38,
    QD_LISTENPORT = 39,
    QD_LISTENERS = 40,
    QD_SECT_START = 41,
    QD_SECT_END = 42,
    QD_LC_SEP = 43,
    QD_SSECT_START = 44,
    QD_SSECT_END = 45,
    QD_SCRRES_PREF = 46,
    QD_FWD_COMPLETE = 47,
    QD_AERR_INVID = 49,
    QD_AERR_NOTEX = 50,
    QD_AERR_REGPR = 51,
    QD_AERR_SERFU = 52,
    QD_AERR_SERVE = 53,
    QD_AERR_INVDA = 54,
    QD_AERR_DATAL = 55,
    QD_AERR_DATAP = 56,
    QD_AERR_COMME = 57,
    QD_SYSCTLPATH = 58,
    QD_TAVIKW_CACHE = 59,
    QD_USE_SSL = 60,
    QD_WEBSSH_PORT = 61,
    QD_DEVT_LINB = 62,
    QD_DEVT_ADVR = 63,
    QD_DEVT_OWRT = 64,
    QD_DEVT_TELT = 65,
    QD_DEVT_TEGW = 66,
    QD_DEVT_SNMP = 67,
    QD_SECT_VARS = 68,
    QD_SECT_CONF = 69,
    QD_SECT_STAT = 70,
    QD_SECT_LSTAT = 71,
    QD_SECT_CMDS = 72,
    QD_SECT_CUST = 73,
    QD_SUBSECT_C_UPTIME = 74,
    QD_SUBSECT_F_RESOLVCONF = 75,
    QD_SUBSECT_C_HOSTNAME = 76,
    QD_SUBSECT_S_SYS = 77,
    QD_SUBSECT_S_NET = 78,
    QD_SUBSECT_S_LAN = 79,
    QD_SUBSECT_S_MWAN = 80,
    QD_SUBSECT_S_WIFI = 81,
    QD_SUBSECT_S_VARIOUS = 82,
    QD_SUBSECT_S_MOBI = 83,
    QD_SUBSECT_S_MODU = 84,
    QD_SUBSECT_S_PORTS = 85,
    QD_SUBSECT_S_UMOD = 86,
    QD_SUBSECT_F_PPPIP = 87,
    QD_MAX = 88,
};

/* Data-file sections and subsections; their wire names are legacy variables. */
enum T_sections : int {
    SECT_NONE = 0,
    SECT_VARS = 1,
    SECT_CONF = 2,
    SECT_STAT = 3,
    SECT_LSTAT = 4,
    SECT_CMDS = 5,
    SECT_CUST = 6,
    SECT_MAX = 7,
};

enum T_subsections : int {
    SUBSECT_NONE = 0,
    SUBSECT_C_UPTIME = 1,
    SUBSECT_F_RESOLVCONF = 2,
    SUBSECT_C_HOSTNAME = 3,
    SUBSECT_S_SYS = 4,
    SUBSECT_S_NET = 5,
    SUBSECT_S_LAN = 6,
    SUBSECT_S_MWAN = 7,
    SUBSECT_S_WIFI = 8,
    SUBSECT_S_VARIOUS = 9,
    SUBSECT_S_MOBI = 10,
    SUBSECT_S_MODU = 11,
    SUBSECT_S_PORTS = 12,
    SUBSECT_S_UMOD = 13,
    SUBSECT_F_PPPIP = 14,
    SUBSECT_MAX = 15,
};

#define QUVEXOPT_KEY_LEN 64  /* longest key a configuration line may carry */
#define QUVEXOPT_STR_LEN 128 /* longest text a configuration line may carry */
typedef char T_quvexopt_key[QUVEXOPT_KEY_LEN + 1];
typedef char T_quvexopt_str[QUVEXOPT_STR_LEN + 1];

/* Layers of valminmax: 0 compiled-in, 1 set at QOF_LVL_DEFS, 2 set at QOF_LVL_CONFIG. */
#define QOPT_LAYERS 3
enum T_quvex_vmm : int {
    QVMM_VAL = 0,
    QVMM_MIN = 1,
    QVMM_MAX = 2,
};

struct T_quvex_option {
    T_quvexopt_key txtkey; /* key in files and webservices */
    char txtdesc[512];     /* comment in shell syntax, not used by the daemon */
    char caption[65];      /* web user interface texts */
    char unit[65];
    char webdesc[512];
    T_valtype type;                        /* TVT_NUM or TVT_SBOOL */
    int level_flags;                       /* QOF_DEFS | QOF_CONFIG | QOF_USER */
    int exposure_flags;                    /* T_quvex_exposure */
    T_var_value valminmax[QOPT_LAYERS][3]; /* layer x T_quvex_vmm; TVT_NONE = unset */
    T_var_value val_user;                  /* the user's value, no limits of its own */
    T_var_value val_actual;                /* the value in force */
};

/* Row 0 is a placeholder; rows 1..15 the options. */
extern T_quvex_option quvex_options[QOPT_MAX];
/* Key texts by T_qd_varnames; NULL for the unused number 48. */
extern const char* const qd_varnames[QD_MAX];
/* The basic definitions file has been read / all configuration has been read. */
extern int g_config_legacy_read;
extern int g_config_read;
/* Handed out for settings that do not exist or cannot be read yet. */
extern const T_var_value empty_value;

/* ---- Store (config_opts.cpp, config_vars.cpp) ---- */

/* Applies one KEY=value at a level: corrections made (0..3), or -1, -13, -4, -22. */
int process_cfg_keyval(T_quvex_option_levels level, const char* cfgopt, T_var_value* value,
                       T_quvex_option_id* optid);
/* Parses and applies one KEY=value line: as process_cfg_keyval, or -1, -2, -19. */
int process_cfg_keyval_string(T_quvex_option_levels level, const char* str);
void evaluate_actual_cfg_val(T_quvex_option_id option);
/* Clamps dest into [min, max]; corrections (0..2), -1, -12 unset dest, -22 limit type. */
int cfgval_apply_min_max(T_var_value* dest, T_var_value* min, T_var_value* max);
int cfgval_get_opt_minmax_numeric(T_quvex_option_id option, int* result, int want_min);

/* Never NULL; must not be changed or freed. */
const T_var_value* get_config_constvalue(T_quvex_option_id option, T_qd_varnames legacy);
/* The text of a setting without copying; "" when it has none. A legacy variable
 * always keeps the text it was given, also when that text reads as a number. */
const char* get_config_conststring(T_quvex_option_id option, T_qd_varnames legacy);
int get_config_int(T_quvex_option_id option, T_qd_varnames legacy, int failure);
/* A legacy variable the code knows only by name (an optional one, outside the
 * numbered set), as an int; failure when it is absent or not a number. */
int get_config_named_int(const char* name, int failure);
/* The same as a text; NULL when it is absent. */
const char* get_config_named_string(const char* name);
int get_config_value(T_quvex_option_id option, T_var_value* resvalue, T_qd_varnames legacy);
/* optstr is a T_quvexopt_str; 0 or QRV_EFAIL. */
int get_config_string(T_quvex_option_id option, T_qd_varnames legacy, char* optstr, int to_sql);

T_qd_varnames convert_sect_to_qd(T_sections id);
T_qd_varnames convert_subsect_to_qd(T_subsections id);
T_quvex_option_id convert_legacy(T_qd_varnames id);

/* The user-options JSON document; a new text the caller frees (config_json.cpp). */
char* get_user_config(int only_option, int add_opercode, int opercode, const char* opernote);

/* ---- Files (config_files.cpp, config_write.cpp) ---- */

#define QUV_PATH_LEN 4096
/* By level: "base_defs", "tavikw.ini", "user.ini"; level -1 is the debug configuration. */
extern const char* const configuration_files[QOF_LVL_MAX];
#define CFG_LEVEL_DEBUG (-1)
/* The directory where base_defs was found: the system's home directory. */
extern char g_quvpath[QUV_PATH_LEN];

int read_cfg_file_wrapper(int level, const char* direct_path, char* respath, int verbose);
int read_cfg_file(const char* fpath, int level, int verbose);
int write_cfg_file(const char* fpath, int level);
int write_user_config();
