/* convtable.cpp -- the constant conversion table and its row search. */
#include <cstring>

#include "convtable.h"
#include "handlers.h"
#include "server/cmdwriters.h"

/* Family masks of the rows. */
#define F_LOZS 0x35  /* Linux, OpenWRT, ZT-Veka, SNMP */
#define F_C 0x02     /* ICR OS */
#define F_CTZS 0x3a  /* ICR OS, RutOS, ZT-Veka, SNMP */
#define F_CZS 0x32   /* ICR OS, ZT-Veka, SNMP */
#define F_CZ 0x12    /* ICR OS, ZT-Veka */
#define F_ALL 0x3f   /* every family */
#define F_LCOTZ 0x1f /* every family but SNMP */
#define F_CTZ 0x1a   /* ICR OS, RutOS, ZT-Veka */

// clang-format off
/* key, families, section / subsection, relations, usage, handler, reserved */
const T_convconv cc_tbl[CC_TBL_ROWS] = {
    /* 0: empty, matches nothing */
    {KEY_NONE, 0, SECT_NONE, SUBSECT_NONE, REL_NONE, REL_NONE,
     USAGE_NONE, nullptr, {0}},
    /* 1: host-name line; its text is the host name, in and out */
    {KEY_HOSTNAME, F_LOZS, SECT_STAT, SUBSECT_C_HOSTNAME, REL_PART, REL_PART,
     USAGE_DIRECT, nullptr, {0}},
    /* 2: ICR OS host name: export lookup only; without a section no line is written */
    {KEY_HOSTNAME, F_C, SECT_NONE, SUBSECT_NONE, REL_NONE, REL_NONE,
     USAGE_NONE, nullptr, {0}},
    /* 3: system status lines */
    {KEY_MAX_MULTI, F_CTZS, SECT_STAT, SUBSECT_S_SYS, REL_PART, REL_PART,
     USAGE_DIRECT, phel_stat_sys, {0}},
    /* 4: mobile WAN status lines */
    {KEY_MAX_MULTI, F_CZS, SECT_STAT, SUBSECT_S_MWAN, REL_PART, REL_PART,
     USAGE_DIRECT, phel_stat_mwan, {0}},
    /* 5: module status lines */
    {KEY_MAX_MULTI, F_CTZS, SECT_LSTAT, SUBSECT_S_MODU, REL_PART, REL_PART,
     USAGE_DIRECT, phel_stat_module, {0}},
    /* 6: mobile status lines */
    {KEY_MAX_MULTI, F_CZS, SECT_STAT, SUBSECT_S_MOBI, REL_PART, REL_PART,
     USAGE_DIRECT, phel_stat_mobile, {0}},
    /* 7: user modules, the whole subsection */
    {KEY_MAX_MULTI, F_CZ, SECT_LSTAT, SUBSECT_S_UMOD, REL_PART, REL_WHOLE,
     USAGE_DIRECT, phand_stat_umod, {0}},
    /* 8: the variables section, whole */
    {KEY_MAX_MULTI, F_ALL, SECT_VARS, SUBSECT_NONE, REL_WHOLE, REL_NONE,
     USAGE_DIRECT, phand_sect_vars, {0}},
    /* 9: firmware upgrade command (export) */
    {KEY_FWVER, F_CTZ, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_fwupgver, {0}},
    /* 10: configuration update command (export) */
    {KEY_CFGUPD, F_LCOTZ, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_cfgupd, {0}},
    /* 11: tunnel command (export) */
    {KEY_TUNNEL, F_LCOTZ, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_tunnel, {0}},
    /* 12: LAN status, the whole subsection */
    {KEY_MAX_MULTI, F_CZ, SECT_STAT, SUBSECT_S_LAN, REL_PART, REL_WHOLE,
     USAGE_DIRECT, phand_stat_lan, {0}},
    /* 13: network interfaces, the whole subsection */
    {KEY_MAX_MULTI, F_ALL, SECT_STAT, SUBSECT_S_NET, REL_PART, REL_WHOLE,
     USAGE_DIRECT, phand_stat_net, {0}},
    /* 14: various values, the whole subsection */
    {KEY_MAX_MULTI, F_ALL, SECT_STAT, SUBSECT_S_VARIOUS, REL_PART, REL_WHOLE,
     USAGE_DIRECT, phand_stat_vari, {0}},
    /* 15: agent upgrade command (export) */
    {KEY_AGVER, F_LCOTZ, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_agupg, {0}},
    /* 16: agent-profile values (export) */
    {KEY_APROF, F_LCOTZ, SECT_VARS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_apset, {0}},
    /* 17: time setting command (export) */
    {KEY_TIME, F_LCOTZ, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_timeupd, {0}},
    /* 18: custom-script operations (export) */
    {KEY_CUSTOM, F_LCOTZ, SECT_CUST, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_custupd, {0}},
    /* 19: the custom section, whole */
    {KEY_MAX_MULTI, F_LCOTZ, SECT_CUST, SUBSECT_NONE, REL_WHOLE, REL_NONE,
     USAGE_DIRECT, phand_sect_cust, {0}},
    /* 20: PPP address, the whole subsection */
    {KEY_MAX_MULTI, F_ALL, SECT_STAT, SUBSECT_F_PPPIP, REL_PART, REL_WHOLE,
     USAGE_DIRECT, phand_file_pppip, {0}},
    /* 21: reboot command (export) */
    {KEY_REBOOT, F_LCOTZ, SECT_CMDS, SUBSECT_NONE, REL_PART, REL_NONE,
     USAGE_DIRECT, phel_reboot, {0}},
    /* 22: empty, matches nothing */
    {KEY_NONE, 0, SECT_NONE, SUBSECT_NONE, REL_NONE, REL_NONE,
     USAGE_NONE, nullptr, {0}},
};
// clang-format on

/* The relations a line-store item of kind ct fits: a header only a whole
 * row of its level, a body line only a line row. */
static int kind_fits(const T_convconv* row, T_data_content ct) {
    switch (ct) {
    case TDC_SECTION:
        return row->sect_rel == REL_WHOLE && row->subsect_rel == REL_NONE;
    case TDC_SUBSECTION:
        return row->sect_rel == REL_PART && row->subsect_rel == REL_WHOLE;
    case TDC_KEYVAL:
    case TDC_TEXT:
        return row->sect_rel == REL_PART &&
               (row->subsect_rel == REL_NONE || row->subsect_rel == REL_PART);
    default:
        return 0;
    }
}

static int keyval_fits(const T_convconv* row, const char* charuid) {
    const char* kv = G_keydata[row->keyuid].keyval_key;
    return kv && charuid && strcmp(kv, charuid) == 0;
}

int find_convconv_idx(const T_key_uids* keyuid, const char* charuid, const T_data_content* data_ct,
                      const T_devtype* devtype, const T_sections* match_section,
                      const T_subsections* match_subsection, int data_from_db) {
    if (!keyuid && !charuid && !match_section)
        return QRV_EINVAL;
    for (int i = 0; i < CC_TBL_ROWS; i++) {
        const T_convconv* row = &cc_tbl[i];
        if (row->devt_support == 0) /* the empty rows */
            continue;
        if (devtype && !(row->devt_support & *devtype))
            continue;
        if (match_section && row->sect != *match_section)
            continue;
        if (match_subsection && row->subsect != *match_subsection)
            continue;
        if (keyuid) {
            if (row->keyuid == *keyuid)
                return i;
            continue;
        }
        if (data_ct && !kind_fits(row, *data_ct))
            continue;
        if (data_ct && *data_ct == TDC_KEYVAL && !data_from_db && !keyval_fits(row, charuid))
            continue;
        return i;
    }
    return QRV_ENOTEXIST;
}
