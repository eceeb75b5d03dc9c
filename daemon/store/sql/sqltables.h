/* sqltables.h -- the database tables by number and their names. */
#pragma once

enum T_sqltable : int {
    DT_NONE = 0,                  /* no table; empty name */
    DT_DEVICES = 1,               /* devices */
    DT_DEVSTATS = 2,              /* device_stats */
    DT_OSVER = 3,                 /* device_os_versions */
    DT_MONGRPMAP = 4,             /* monitoring_group_device_map */
    DT_STATISTICS = 5,            /* monitoring_group_statistics */
    DT_EVENTS = 6,                /* log_events */
    DT_QUVCONF = 7,               /* product_conf */
    DT_NETDEVS = 8,               /* device_netdevs */
    DT_ALERTS = 9,                /* alerts */
    DT_FWFNAMES = 10,             /* fw_firmware_names */
    DT_CONF_KEYS = 11,            /* config_keys */
    DT_CONF_GROUPS = 12,          /* config_key_groups */
    DT_CONF_PROFILES = 13,        /* config_profiles */
    DT_CONF_VALUES = 14,          /* config_values */
    DT_FLAGS = 15,                /* product_flags */
    DT_HISTORY_INT = 16,          /* device_history */
    DT_WEBTUNNELS = 17,           /* tunnels */
    DT_AGENT_VERSIONS = 18,       /* agent_versions */
    DT_DCL = 19,                  /* data_change_log */
    DT_UMS = 20,                  /* user_modules */
    DT_DEVUMS = 21,               /* device_user_modules */
    DT_APROF = 22,                /* agent_profiles */
    DT_DEVNOTES = 23,             /* device_notes */
    DT_NETDEV_DAILY_TRAFFIC = 24, /* netdevs_daily_traffic */
    DT_DBG_PREPSTUFFER = 25,      /* prepstuffer_test_table */
    DT_SYSLABELS = 26,            /* system_labels_map */
    DT_AUTH_PROF = 27,            /* auth_profiles */
    DT_SIM_CARDS = 28,            /* sim_cards */
    DT_CUSTOM_DATA = 29,          /* device_custom_fields */
    DT_CUSTOM_SCRIPTS = 30,       /* custom_scripts */
    DT_CS_APROF_MAP = 31,         /* custom_scripts_aprof_map */
    DT_CS_DEVT_MAP = 32,          /* custom_scripts_devtype_map */
    DT_MODELS = 33,               /* device_models */
    DT_SNMP_REQS = 34,            /* snmp_requests */
    DT_DCL_ATOMS = 35,            /* data_atom */
};

#define DT_COUNT 36 /* DT_NONE and the 35 tables */

/* Table names by T_sqltable; constant, DT_NONE has the empty name. */
extern const char* const G_dbtbl[DT_COUNT];
