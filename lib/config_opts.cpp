/* config_opts.cpp -- the 15 typed options: their table of layers and limits,
 * the rules that apply a KEY=value at a level, clamping, and the evaluation
 * of the value in force. */
#include <cctype>
#include <climits>
#include <cstring>

#include <bsd/string.h>

#include "config_priv.h"
#include "qrv.h"
#include "values.h"

#define VNUM(n)                                                                                    \
    { TVT_NUM, {n}, 0 }
#define VBOOL(b)                                                                                   \
    { TVT_SBOOL, {b}, 0 }
#define VUNSET                                                                                     \
    { TVT_NONE, {0}, 0 }
#define LAYER_UNSET                                                                                \
    { VUNSET, VUNSET, VUNSET }

/* Invariant: every option is TVT_NUM or TVT_SBOOL, and every value stored in
 * it has been converted to that type. So no option owns a text, a value is
 * replaced whole, and readers of val_actual need no lock. Rows: key, shell
 * comment, caption, unit, web description, type, levels, exposure, layers
 * 0..2 of (value, min, max), user value, actual value. */
T_quvex_option quvex_options[QOPT_MAX] = {
    /* 0: placeholder; getters read a legacy variable instead */
    {"",
     "",
     "",
     "",
     "",
     TVT_NONE,
     0,
     QEXP_HIDDEN,
     {LAYER_UNSET, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 1: data change log written to its text file */
    {"DCL_FILEEXPORT",
     "# Export the data change log to its text file (empty: off)",
     "Export DCL to file",
     "",
     "Data Change Log is exported as a file",
     TVT_SBOOL,
     QOF_CONFIG | QOF_USER,
     QEXP_VISIBLE,
     {{VBOOL(0), VBOOL(0), VBOOL(1)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 2: data change log written to the database (change tracker) */
    {"DCL_DBEXPORT",
     "# Store the data change log in the database (empty: off)",
     "Changes Tracker enabled",
     "",
     "Data Change Log is stored in DB and available in Change Tracker",
     TVT_SBOOL,
     QOF_CONFIG | QOF_USER,
     QEXP_VISIBLE,
     {{VBOOL(1), VBOOL(0), VBOOL(1)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 3: data change log streamed to external tools */
    {"DCL_STREAMEXPORT",
     "# Stream the data change log to external tools (empty: off)",
     "Pass DCL to additional tools",
     "",
     "Data change log is exported to external tooling",
     TVT_SBOOL,
     QOF_CONFIG | QOF_USER,
     QEXP_VISIBLE,
     {{VBOOL(0), VBOOL(0), VBOOL(1)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 4: SSH port devices use for web tunnels */
    {"SERV_TUNSSH_PORT",
     "# SSH port that devices connect to for web tunnels",
     "Device Webtunnel SSH port",
     "",
     "SSH port that devices use to connect to a webtunnel",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_VISIBLE,
     {{VNUM(22), VNUM(22), VNUM(65535)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 5: listener threads */
    {"LISTENER_THREADS",
     "# Number of threads handling device requests",
     "Number of data threads",
     "",
     "Number or threads handling devices",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(2), VNUM(1), VNUM(32)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 6: default data push interval of agent profiles */
    {"DEVICE_INTERVAL_DEFAULT",
     "# Default data push interval of devices (seconds)",
     "Device connection interval",
     "seconds",
     "Default data push interval for devices",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG | QOF_USER,
     QEXP_VISIBLE,
     {{VNUM(260), VNUM(30), VNUM(86400)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 7: default ping interval of agent profiles */
    {"DEVICE_INTERVAL_PING",
     "# Default ping interval of devices (seconds)",
     "Device ping interval",
     "seconds",
     "Default ping interval for devices",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(10), VNUM(4), VNUM(600)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 8: default debug-mode interval of agent profiles */
    {"DEVICE_INTERVAL_DEBUG",
     "# Default data exchange interval in debug mode (seconds)",
     "Device debug data exchange interval",
     "seconds",
     "Default data exchange interval in debug mode for devices",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(10), VNUM(4), VNUM(3600)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 9: default interval after an error */
    {"DEVICE_INTERVAL_FALLBACK",
     "# Default data exchange interval after an error (seconds)",
     "Device fallback data exchange interval",
     "seconds",
     "Default data exchange interval after an error for devices",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(60), VNUM(60), VNUM(600)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 10: default interval after an error in debug mode */
    {"DEVICE_INTERVAL_FBDEBUG",
     "# Default data exchange interval after an error in debug mode (seconds)",
     "Device fallback data exchange interval",
     "seconds",
     "Default data exchange interval after an error for devices",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(30), VNUM(20), VNUM(600)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 11: small data cycles per big one */
    {"DEVICE_INTERVAL_SMALLCYCLES",
     "# Small data cycles that follow each big data cycle",
     "Device number of small data cycles per big data cycle",
     "amount",
     "Default number of how many smaller cycles are followed by a big data cycle",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(5), VNUM(1), VNUM(100)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 12: tolerated data connection failures */
    {"DEVICE_CONNFAIL_TOLERANCE",
     "# Data connection failures before the data are prepared anew",
     "Device data connection failure tolerance",
     "amount",
     "After how many data connection failures the data are thrown off and prepared anew",
     TVT_NUM,
     QOF_DEFS | QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(5), VNUM(0), VNUM(100)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 13: days the change log stays in the database */
    {"DCL_DB_RETENTION",
     "# Days after which change log rows are removed from the database",
     "DCL DB data retention in days.",
     "days",
     "Number of days after which the DCL data is removed from database (does not affect DCL "
     "file or stream).",
     TVT_NUM,
     QOF_CONFIG,
     QEXP_VISIBLE,
     {{VNUM(5), VNUM(1), VNUM(14)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
    /* 14: firmware downloaded automatically; on in layers 1 and 2 as well */
    {"FIRMWARE_AUTODOWNLOAD",
     "# Download known but missing firmware automatically (empty: off)",
     "Download non-available FW automatically.",
     "",
     "If disabled, the system will not perform any attempts at downloading known but not "
     "available FW version for supported device types.",
     TVT_SBOOL,
     QOF_CONFIG,
     QEXP_VISIBLE,
     {{VBOOL(1), VBOOL(0), VBOOL(1)}, {VBOOL(1), VUNSET, VUNSET}, {VBOOL(1), VUNSET, VUNSET}},
     VUNSET,
     VUNSET},
    /* 15: hours between service restarts */
    {"SERVICE_TTL",
     "# Hours after which the service restarts for database maintenance",
     "Time for periodic service restart and DB maintenance",
     "hours",
     "Periodic DB maintenace requires the service to be offline. In the specified period, the "
     "service is restarted, performing DB maintenance on startup.",
     TVT_NUM,
     QOF_CONFIG,
     QEXP_HIDDEN,
     {{VNUM(24), VNUM(2), VNUM(96)}, LAYER_UNSET, LAYER_UNSET},
     VUNSET,
     VUNSET},
};

std::mutex option_lock;

/* -1, 0, 1 as a sorts before, equal to or after b; both of one numeric type. */
static int num_cmp(const T_var_value* a, const T_var_value* b) {
    switch (a->type) {
    case TVT_LONG:
        return (a->lnum > b->lnum) - (a->lnum < b->lnum);
    case TVT_ULONG:
        return (a->bnum > b->bnum) - (a->bnum < b->bnum);
    case TVT_FLO:
        return (a->real > b->real) - (a->real < b->real);
    default:
        return (a->num > b->num) - (a->num < b->num);
    }
}

static void take_number(T_var_value* dest, const T_var_value* src) {
    uint16_t flags = dest->flags;
    *dest = *src;
    dest->flags = flags;
}

static size_t text_len(const T_var_value* v) {
    return v->str ? strlen(v->str) : 0;
}

static void drop_text(T_var_value* v) {
    if (v->str && !(v->flags & VFLAG_STATIC))
        quvlib_free(v->str, nullptr);
    v->str = nullptr;
}

static int limit_set(const T_var_value* v) {
    return v && v->type != TVT_NONE;
}

int cfgval_apply_min_max(T_var_value* dest, T_var_value* min, T_var_value* max) {
    if (!dest)
        return QRV_EINVAL;
    if (dest->type == TVT_NONE)
        return QRV_EINVDATA;
    if ((limit_set(min) && min->type != dest->type) || (limit_set(max) && max->type != dest->type))
        return QRV_EDATATYPE;
    int corrections = 0;
    if (dest->type == TVT_STR) {
        /* Texts are bounded by length. */
        if (limit_set(min) && text_len(dest) < text_len(min)) {
            drop_text(dest);
            corrections++;
        }
        if (limit_set(max) && text_len(dest) > text_len(max)) {
            if (dest->flags & VFLAG_STATIC)
                dest->str = nullptr;
            else
                dest->str[text_len(max)] = '\0';
            corrections++;
        }
        return corrections;
    }
    if (limit_set(min) && num_cmp(dest, min) < 0) {
        take_number(dest, min);
        corrections++;
    }
    if (limit_set(max) && num_cmp(dest, max) > 0) {
        take_number(dest, max);
        corrections++;
    }
    return corrections;
}

/* Clamps v into the limits of layers 0..top in turn; the corrections made. */
static int clamp_to_layers(T_var_value* v, T_quvex_option* o, int top) {
    int corrections = 0;
    for (int l = 0; l <= top; l++) {
        int r = cfgval_apply_min_max(v, &o->valminmax[l][QVMM_MIN], &o->valminmax[l][QVMM_MAX]);
        if (r > 0)
            corrections += r;
    }
    return corrections;
}

void evaluate_actual_cfg_val(T_quvex_option_id option) {
    if (option <= QOPT_LEGACY_QD_OPTION || option >= QOPT_MAX)
        return;
    T_quvex_option* o = &quvex_options[option];
    T_var_value clamped;
    const T_var_value* cand = nullptr;
    if (o->val_user.type == o->type) {
        clamped = o->val_user;
        cand = clamp_to_layers(&clamped, o, QOPT_LAYERS - 1) ? &clamped : &o->val_user;
    } else {
        for (int l = QOPT_LAYERS - 1; l >= 0 && !cand; l--)
            if (o->valminmax[l][QVMM_VAL].type != TVT_NONE)
                cand = &o->valminmax[l][QVMM_VAL];
    }
    if (!cand || cand->type != o->type)
        return;
    if (o->val_actual.type != o->type)
        o->val_actual = *cand; /* first evaluation, during start-up */
    else if (o->val_actual.num != cand->num)
        __atomic_store_n(&o->val_actual.num, cand->num, __ATOMIC_RELAXED);
}

/* Numbers beyond int reach a numeric option at the nearest int limit, so that
 * clamping then moves them to the right end of the range. */
static void saturate_for_int(T_var_value* v) {
    if (v->type == TVT_LONG)
        *v = VNUM(v->lnum > INT_MAX ? INT_MAX : v->lnum < INT_MIN ? INT_MIN : (int)v->lnum);
    else if (v->type == TVT_ULONG)
        *v = VNUM(v->bnum > (uint64_t)INT_MAX ? INT_MAX : (int)v->bnum);
}

/* Finds the option a key names: the first whose key begins it decides, and
 * the rest must be "", "_MIN" or "_MAX". QOPT_LEGACY_QD_OPTION when none. */
static T_quvex_option_id find_option(const char* key, T_quvex_vmm* kind) {
    for (int i = QOPT_LEGACY_QD_OPTION + 1; i < QOPT_MAX; i++) {
        size_t n = strlen(quvex_options[i].txtkey);
        if (strncmp(key, quvex_options[i].txtkey, n) != 0)
            continue;
        const char* rest = key + n;
        if (!*rest)
            *kind = QVMM_VAL;
        else if (!strcmp(rest, "_MIN"))
            *kind = QVMM_MIN;
        else if (!strcmp(rest, "_MAX"))
            *kind = QVMM_MAX;
        else
            return QOPT_LEGACY_QD_OPTION;
        return (T_quvex_option_id)i;
    }
    return QOPT_LEGACY_QD_OPTION;
}

/* Stores a converted value or limit at a level; the option lock is held. */
static int store_option(T_quvex_option_levels level, T_quvex_option_id id, T_quvex_vmm kind,
                        const T_var_value* value) {
    T_quvex_option* o = &quvex_options[id];
    T_var_value work = *value;
    /* A limit is bounded by the layers beneath; a value also by its own
     * layer's limits, so that the order of a file's lines does not matter. */
    int top = level == QOF_LVL_USER || kind != QVMM_VAL ? level : level + 1;
    int corrections = clamp_to_layers(&work, o, top);
    if (level == QOF_LVL_USER) {
        o->val_user = *value; /* unclamped: the evaluation clamps */
        return corrections;
    }
    o->valminmax[level + 1][kind] = work;
    if (kind != QVMM_VAL) {
        /* A new limit narrows the same limit of the layers above, and every
         * layer's value is brought back inside the layers up to its own. */
        for (int k = level + 2; k < QOPT_LAYERS; k++)
            clamp_to_layers(&o->valminmax[k][kind], o, k - 1);
        for (int k = 1; k < QOPT_LAYERS; k++)
            clamp_to_layers(&o->valminmax[k][QVMM_VAL], o, k);
    }
    return corrections;
}

/* process_cfg_keyval with the text a legacy variable keeps (NULL: derived). */
static int apply_keyval(T_quvex_option_levels level, const char* cfgopt, T_var_value* value,
                        const char* text, T_quvex_option_id* optid) {
    if (optid)
        *optid = QOPT_MAX;
    if (!cfgopt || level < QOF_LVL_DEFS || level >= QOF_LVL_MAX)
        return QRV_EINVAL;
    if (strlen(cfgopt) > QUVEXOPT_KEY_LEN - 1)
        return QRV_ERANGE;
    if (!value && level != QOF_LVL_USER)
        return QRV_EINVAL;

    T_quvex_vmm kind = QVMM_VAL;
    T_quvex_option_id id = find_option(cfgopt, &kind);
    if (id == QOPT_LEGACY_QD_OPTION)
        return level == QOF_LVL_DEFS ? legacy_store(cfgopt, value, text) : QRV_ENOTEXIST;
    if (kind != QVMM_VAL && level == QOF_LVL_USER)
        return QRV_ENOTEXIST;
    T_quvex_option* o = &quvex_options[id];
    if (!(o->level_flags & (1 << level)))
        return QRV_ENOTEXIST;
    if (optid)
        *optid = id;

    std::lock_guard<std::mutex> guard(option_lock);
    if (!value || value->type == TVT_NONE) {
        if (level == QOF_LVL_USER)
            o->val_user = VUNSET;
        evaluate_actual_cfg_val(id);
        return 0;
    }
    T_var_value src = *value;
    if (o->type == TVT_NUM)
        saturate_for_int(&src);
    T_var_value conv = VUNSET;
    conv.type = o->type;
    if (convert_var_value(&conv, &src, PF_STRICT_NUMBER, VFLAG_STATIC, 0, 0) < 0)
        return QRV_EDATATYPE;
    int corrections = store_option(level, id, kind, &conv);
    evaluate_actual_cfg_val(id);
    return corrections;
}

int process_cfg_keyval(T_quvex_option_levels level, const char* cfgopt, T_var_value* value,
                       T_quvex_option_id* optid) {
    return apply_keyval(level, cfgopt, value, nullptr, optid);
}

/* Parses and applies one line. raw, when given, is the value exactly as it
 * was set and stands for the parsed text; else a number keeps its text as
 * written ("0042" stays "0042" for a password), trimmed. */
static int apply_line(T_quvex_option_levels level, const char* str, const char* raw) {
    if (!str)
        return QRV_EINVAL;
    T_quvexopt_key key;
    T_quvexopt_str text;
    T_var_value value;
    int rc =
        parse_keyval(nullptr, const_cast<char*>(str), nullptr, key, sizeof(key), nullptr, &value,
                     text, sizeof(text), PF_LINE_READONLY | PF_FILLBYSTRINGS | PF_SMALLBUFFFAIL);
    if (rc < 0)
        return rc;
    if (raw && strlen(raw) > QUVEXOPT_STR_LEN)
        return QRV_EFULL;
    if (value.type == TVT_STR) {
        if (raw) {
            strlcpy(text, raw, sizeof(text));
            value.str = text;
        }
        return apply_keyval(level, key, &value, nullptr, nullptr);
    }
    T_quvexopt_str numtext;
    if (!raw) {
        const char* v = strchr(str, '=') + 1;
        while (isspace((unsigned char)*v))
            v++;
        size_t n = strlen(v);
        while (n > 0 && isspace((unsigned char)v[n - 1]))
            n--;
        if (n > QUVEXOPT_STR_LEN)
            return QRV_EFULL;
        memcpy(numtext, v, n);
        numtext[n] = '\0';
        raw = numtext;
    }
    return apply_keyval(level, key, &value, raw, nullptr);
}

int process_cfg_keyval_string(T_quvex_option_levels level, const char* str) {
    return apply_line(level, str, nullptr);
}

int process_cfg_env_record(T_quvex_option_levels level, const char* rec) {
    const char* eq = rec ? strchr(rec, '=') : nullptr;
    return apply_line(level, rec, eq ? eq + 1 : nullptr);
}

int cfgval_get_opt_minmax_numeric(T_quvex_option_id option, int* result, int want_min) {
    if (option <= QOPT_LEGACY_QD_OPTION || option >= QOPT_MAX || !result)
        return QRV_EINVDATA;
    T_quvex_option* o = &quvex_options[option];
    if (o->type != TVT_NUM)
        return QRV_EDATATYPE;
    T_quvex_vmm kind = want_min ? QVMM_MIN : QVMM_MAX;
    for (int l = QOPT_LAYERS - 1; l >= 0; l--) {
        if (o->valminmax[l][kind].type == TVT_NUM) {
            *result = o->valminmax[l][kind].num;
            return 0;
        }
    }
    return QRV_EDATATYPE;
}
