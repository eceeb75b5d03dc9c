/* sqltables.cpp -- the names of the database tables, by T_sqltable. */
#include "sqltables.h"

const char* const G_dbtbl[DT_COUNT] = {
    "",                            /* DT_NONE */
    "devices",                     /* DT_DEVICES: one row per device */
    "device_stats",                /* DT_DEVSTATS: last values and liveness */
    "device_os_versions",          /* DT_OSVER: known OS and firmware versions */
    "monitoring_group_device_map", /* DT_MONGRPMAP: group members */
    "monitoring_group_statistics", /* DT_STATISTICS */
    "log_events",                  /* DT_EVENTS: event log, daemon and user interface */
    "product_conf",                /* DT_QUVCONF: settings shared with the interface */
    "device_netdevs",              /* DT_NETDEVS: network interfaces */
    "alerts",                      /* DT_ALERTS */
    "fw_firmware_names",           /* DT_FWFNAMES: firmware file names */
    "config_keys",                 /* DT_CONF_KEYS */
    "config_key_groups",           /* DT_CONF_GROUPS */
    "config_profiles",             /* DT_CONF_PROFILES */
    "config_values",               /* DT_CONF_VALUES: values of the profiles */
    "product_flags",               /* DT_FLAGS: the device-commit counter */
    "device_history",              /* DT_HISTORY_INT: statistics history */
    "tunnels",                     /* DT_WEBTUNNELS: tunnel slots */
    "agent_versions",              /* DT_AGENT_VERSIONS */
    "data_change_log",             /* DT_DCL: change-log rows */
    "user_modules",                /* DT_UMS */
    "device_user_modules",         /* DT_DEVUMS: modules installed on devices */
    "agent_profiles",              /* DT_APROF */
    "device_notes",                /* DT_DEVNOTES */
    "netdevs_daily_traffic",       /* DT_NETDEV_DAILY_TRAFFIC */
    "prepstuffer_test_table",      /* DT_DBG_PREPSTUFFER: bulk executor tests */
    "system_labels_map",           /* DT_SYSLABELS */
    "auth_profiles",               /* DT_AUTH_PROF: SMS router logins */
    "sim_cards",                   /* DT_SIM_CARDS */
    "device_custom_fields",        /* DT_CUSTOM_DATA: custom values */
    "custom_scripts",              /* DT_CUSTOM_SCRIPTS */
    "custom_scripts_aprof_map",    /* DT_CS_APROF_MAP: scripts by agent profile */
    "custom_scripts_devtype_map",  /* DT_CS_DEVT_MAP: scripts by device family */
    "device_models",               /* DT_MODELS: model names */
    "snmp_requests",               /* DT_SNMP_REQS */
    "data_atom",                   /* DT_DCL_ATOMS: change-log atoms */
};
