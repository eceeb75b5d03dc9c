-- Schema of the tables the daemon uses, for tests and local runs.
-- The production schema belongs to the web user interface; this one is
-- written from the columns the daemon reads and writes. Sections follow
-- the daemon's subsystems; keep each table in the section of its owner.

-- ---------------------------------------------------------------------
-- Foundation library
-- ---------------------------------------------------------------------

-- Bulk executor checks: one column per value type, a unique key for
-- insert-or-update, and a BIGINT id so that ids beyond 2^31 can be tried.
CREATE TABLE prepstuffer_test_table (
    id        BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
    id_device INT NOT NULL,
    num       INT NULL,
    lnum      BIGINT NULL,
    ulnum     BIGINT UNSIGNED NULL,
    str       VARCHAR(255) NULL,
    sbool     TINYINT NULL,
    flo       DOUBLE NULL,
    utime     DATETIME NULL,
    UNIQUE KEY (id_device)
) ENGINE=InnoDB;

-- ---------------------------------------------------------------------
-- Device store
-- ---------------------------------------------------------------------

-- Devices: one row per device number (1..65534), registered by the daemon,
-- stamped with gui_version by the user interface when it changes a row.
CREATE TABLE devices (
    id_device         INT NOT NULL PRIMARY KEY,
    devid             CHAR(4) NOT NULL DEFAULT '',      -- device id string
    device_token      CHAR(32) NULL,
    cert_token        CHAR(32) NULL,
    machine_id        VARCHAR(180) NULL,
    dev_type          TINYINT NOT NULL DEFAULT 0,       -- family index 1..6
    snmp_subdevtype   TINYINT NULL,                     -- family index; NULL for none
    deleted           TINYINT NOT NULL DEFAULT 0,       -- set by the user interface or deletion
    registered        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    gui_version       INT NOT NULL DEFAULT 0,           -- device-commit stamp of the user interface
    agent_profile     INT NULL DEFAULT 1,               -- agent_profiles.id; 1 is the built-in default
    config_profile    INT NULL,                         -- governing config_profiles.id
    automatic_profile INT NULL,                         -- the device's own automatic profile
    auth_profile      INT NULL,                         -- auth_profiles.id (SMS routers)
    hostname          VARCHAR(64) NULL,
    hostname_desired  VARCHAR(64) NULL,
    snmpname          VARCHAR(64) NULL,
    os_ver            INT NULL,                         -- device_os_versions.id
    os_ver_desired    INT NULL,
    serno             VARCHAR(255) NULL,
    fwfname           INT NULL,                         -- fw_firmware_names.id
    model             INT NULL,                         -- device_models.id
    agent_version     INT NULL,                         -- agent_versions.id
    active_sim        VARCHAR(32) NULL,
    KEY devices_gui_version (gui_version),
    KEY devices_config_profile (config_profile)
) ENGINE=InnoDB;

-- Last values and liveness of each device; one row per device.
CREATE TABLE device_stats (
    id_device         INT NOT NULL PRIMARY KEY,
    sync              TINYINT NULL,                     -- T_sync_status
    livetime_class    TINYINT NULL,                     -- liveness class + 1
    livemiss_class    TINYINT NULL,
    timeskew          INT NULL,
    voltage           DOUBLE NULL,
    temperature       INT NULL,
    signal_strength   INT NULL,
    signal_quality    INT NULL,
    signal_csq        INT NULL,
    signal_rssi       INT NULL,
    sim_ipaddr        VARCHAR(16) NULL,
    sim_ip6addr       VARCHAR(48) NULL,
    uptime            BIGINT NULL,                      -- seconds
    mem_total         BIGINT NULL,
    mem_avail         BIGINT NULL,
    processes         INT NULL,
    root_avail        BIGINT UNSIGNED NULL,
    loadavg1          DOUBLE NULL,
    loadavg5          DOUBLE NULL,
    loadavg15         DOUBLE NULL,
    reboot_counter    INT NULL,
    last_reboot       DATETIME NULL
) ENGINE=InnoDB;

-- Free-form notes and custom values: one row per device, made at registration.
CREATE TABLE device_notes (
    id_device         INT NOT NULL PRIMARY KEY
) ENGINE=InnoDB;

CREATE TABLE device_custom_fields (
    id_device         INT NOT NULL PRIMARY KEY,
    num1 BIGINT NULL, num2 BIGINT NULL, num3 BIGINT NULL,
    num4 BIGINT NULL, num5 BIGINT NULL, num6 BIGINT NULL,
    num7 BIGINT NULL, num8 BIGINT NULL, num9 BIGINT NULL,
    txt1 VARCHAR(255) NULL, txt2 VARCHAR(255) NULL, txt3 VARCHAR(255) NULL,
    txt4 VARCHAR(255) NULL, txt5 VARCHAR(255) NULL, txt6 VARCHAR(255) NULL,
    txt7 VARCHAR(255) NULL, txt8 VARCHAR(255) NULL, txt9 VARCHAR(255) NULL,
    flo1 DOUBLE NULL, flo2 DOUBLE NULL, flo3 DOUBLE NULL,
    flo4 DOUBLE NULL, flo5 DOUBLE NULL, flo6 DOUBLE NULL,
    flo7 DOUBLE NULL, flo8 DOUBLE NULL, flo9 DOUBLE NULL
) ENGINE=InnoDB;

-- Name tables of firmware files and device models; id = memory index + 1.
CREATE TABLE fw_firmware_names (
    id                INT NOT NULL PRIMARY KEY,
    fwfname           VARCHAR(64) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE device_models (
    id                INT NOT NULL PRIMARY KEY,
    model             VARCHAR(128) NOT NULL
) ENGINE=InnoDB;

-- Known OS and firmware versions per family (os_type is the T_ost number).
-- No unique key on (os_type, description): versions of families the daemon
-- does not read back are inserted again after a restart.
CREATE TABLE device_os_versions (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    os_type           TINYINT NOT NULL,
    description       VARCHAR(255) NOT NULL,
    available         TINYINT NOT NULL DEFAULT 0,       -- firmware files present
    approved          TINYINT NOT NULL DEFAULT 0,       -- allowed for upgrades by the user
    keep              TINYINT NOT NULL DEFAULT 0,       -- kept by the start-up clean-up
    KEY device_os_versions_type (os_type, description)
) ENGINE=InnoDB;

-- Event log: daemon events (source 1) and user-interface events (source 2).
CREATE TABLE log_events (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    source            TINYINT NOT NULL DEFAULT 1,
    evtype            INT NOT NULL,                     -- T_eventtypes
    value             INT NOT NULL DEFAULT 0,
    extra_id          INT NOT NULL DEFAULT 0,
    msg               VARCHAR(64) NOT NULL DEFAULT '',
    KEY log_events_source (source, id)
) ENGINE=InnoDB;

-- Configuration keys, their groups, profiles and profile values.
CREATE TABLE config_key_groups (
    id                INT NOT NULL PRIMARY KEY,
    group_name        VARCHAR(255) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE config_keys (
    id                INT NOT NULL PRIMARY KEY,
    key_name          VARCHAR(255) NOT NULL,
    group_name        INT NULL                          -- config_key_groups.id
) ENGINE=InnoDB;

CREATE TABLE config_profiles (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    automatic         INT NULL,                         -- device of an automatic profile
    defaults          TINYINT NULL,                     -- 1: default profile of a firmware
    directive         TINYINT NULL,                     -- 1: made by the user
    master            INT NULL,                         -- automatic profile it derives from
    os_version        INT NULL,                         -- device_os_versions.id
    fwfname           INT NULL                          -- fw_firmware_names.id
) ENGINE=InnoDB;

-- A profile's values are replaced whole, or key by key for the keys that
-- changed (delete, then insert). Not unique: a repeated key reads as its first.
CREATE TABLE config_values (
    profile_id        INT NOT NULL,                     -- config_profiles.id
    key_name          INT NOT NULL,                     -- config_keys.id
    key_value         TEXT NULL,
    KEY config_values_profile (profile_id, key_name)
) ENGINE=InnoDB;

-- Agent profiles: contact intervals told to the agents. Row 1 is built in.
CREATE TABLE agent_profiles (
    id                  INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    profile_name        VARCHAR(64) NOT NULL DEFAULT '',
    int_ping            INT NOT NULL DEFAULT 10,
    int_regular         INT NOT NULL DEFAULT 260,
    int_debug           INT NOT NULL DEFAULT 10,
    int_fallback        INT NOT NULL DEFAULT 60,
    int_fallback_debug  INT NOT NULL DEFAULT 30,
    smallcycles         INT NOT NULL DEFAULT 5,
    connfail_tolerance  INT NOT NULL DEFAULT 5,
    system              TINYINT NOT NULL DEFAULT 0      -- 1: built in, cannot be deleted
) ENGINE=InnoDB;

INSERT INTO agent_profiles (id, profile_name, int_ping, int_regular, int_debug, int_fallback,
                            int_fallback_debug, smallcycles, connfail_tolerance, system)
VALUES (1, 'Default', 10, 260, 10, 60, 30, 5, 5, 1);

-- Agent versions; id = memory index (index 0 is the empty version, never stored).
CREATE TABLE agent_versions (
    id                  INT NOT NULL PRIMARY KEY,
    dev_type            TINYINT NULL,                   -- family index
    version_major       INT NOT NULL DEFAULT 0,
    version_minor       INT NOT NULL DEFAULT 0,
    version_patchlevel  INT NOT NULL DEFAULT 0,
    actual              TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB;

-- User modules; id = memory index (index 0 is a placeholder, never stored).
CREATE TABLE user_modules (
    id                INT NOT NULL PRIMARY KEY,
    name              VARCHAR(255) NOT NULL,
    versionstring     VARCHAR(255) NULL,
    internal          TINYINT NOT NULL DEFAULT 0,
    available         TINYINT NOT NULL DEFAULT 0,
    approved          TINYINT NOT NULL DEFAULT 0,
    hidden            TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB;

CREATE TABLE device_user_modules (
    id_device         INT NOT NULL,
    module            INT NOT NULL,                     -- user_modules.id
    PRIMARY KEY (id_device, module)
) ENGINE=InnoDB;

-- Custom scripts, written by the user interface; last_update tells the
-- daemon whether to read a table again.
CREATE TABLE custom_scripts (
    id                INT NOT NULL PRIMARY KEY,
    code              MEDIUMTEXT NULL,
    version           INT NOT NULL DEFAULT 0,
    deleted           TINYINT NOT NULL DEFAULT 0,
    last_update       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB;

CREATE TABLE custom_scripts_aprof_map (
    agent_profile     INT NOT NULL,                     -- agent_profiles.id
    script            INT NOT NULL,                     -- custom_scripts.id
    last_update       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    PRIMARY KEY (agent_profile, script)
) ENGINE=InnoDB;

CREATE TABLE custom_scripts_devtype_map (
    dev_type          TINYINT NOT NULL,                 -- family index
    script            INT NOT NULL,
    last_update       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    PRIMARY KEY (dev_type, script)
) ENGINE=InnoDB;

-- SIM cards, written insert-or-update by ICCID.
CREATE TABLE sim_cards (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    iccid             VARCHAR(20) NOT NULL,
    device_last_seen  INT NULL,
    last_seen_date    DATETIME NULL,
    UNIQUE KEY sim_cards_iccid (iccid)
) ENGINE=InnoDB;

-- SNMP devices to be polled, written insert-or-update by address.
CREATE TABLE snmp_requests (
    address           VARCHAR(255) NOT NULL PRIMARY KEY,
    community_string  VARCHAR(255) NULL
) ENGINE=InnoDB;

-- Data change log: its atoms (exactly 9 rows, names fixed) and its rows.
CREATE TABLE data_atom (
    id                INT NOT NULL PRIMARY KEY,
    name              VARCHAR(64) NOT NULL,
    log_stream        TINYINT NULL,                     -- 0 or 1; NULL keeps the daemon's setting
    log_db            TINYINT NULL,
    log_file          TINYINT NULL
) ENGINE=InnoDB;

INSERT INTO data_atom (id, name, log_stream, log_db, log_file) VALUES
    (1, 'Selected SIM card', 1, 1, 1),
    (2, 'Temperature', 1, 1, 1),
    (3, 'Allocable memory', 1, 1, 1),
    (4, 'RootFS free space', 1, 1, 1),
    (5, 'Reboot counter', 1, 1, 1),
    (6, 'Firmware version', 1, 1, 1),
    (7, 'Agent version', 1, 1, 1),
    (8, 'Synchronization status', 1, 1, 1),
    (9, 'Signal Strength', 1, 1, 1);

CREATE TABLE data_change_log (
    id                BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    source            TINYINT NOT NULL,                 -- 1 server, 2 script, 3 device, 4 user
    atom              INT NOT NULL,                     -- data_atom.id
    id_device         INT NULL,
    extra_id          INT NULL,
    extra_txt         VARCHAR(255) NULL,
    value_txt         VARCHAR(255) NOT NULL DEFAULT '',
    change_timestamp  DATETIME NULL,
    KEY data_change_log_time (change_timestamp)
) ENGINE=InnoDB;

-- Settings shared with the user interface: the listening port, and the
-- device-commit counter that must exist exactly once.
CREATE TABLE product_conf (
    name              VARCHAR(64) NOT NULL PRIMARY KEY,
    intval            INT NULL
) ENGINE=InnoDB;

INSERT INTO product_conf (name, intval) VALUES ('LocalPort', 0);

CREATE TABLE product_flags (
    id                VARCHAR(64) NOT NULL PRIMARY KEY,
    version           INT NOT NULL DEFAULT 0
) ENGINE=InnoDB;

INSERT INTO product_flags (id, version) VALUES ('user_devchg_version', 0);

-- ---------------------------------------------------------------------
-- Database synchronisation
-- ---------------------------------------------------------------------

-- Network interfaces of the devices; ids are given by the daemon (max + 1).
-- Every column but id has a default: the active-flag and update writes
-- insert-or-update rows with a few columns only.
CREATE TABLE device_netdevs (
    id                INT NOT NULL PRIMARY KEY,
    id_device         INT NOT NULL DEFAULT 0,
    label             VARCHAR(64) NULL,
    mac               VARCHAR(32) NULL,
    ipaddr            VARCHAR(16) NULL,
    ipmask            INT NULL,
    ip6addr           VARCHAR(48) NULL,
    ip6pref           INT NULL,
    is_cellular       TINYINT NOT NULL DEFAULT 0,
    active            TINYINT NOT NULL DEFAULT 1,
    is_linkable       TINYINT NOT NULL DEFAULT 0,       -- set by the user interface (SMS routers)
    collisions        BIGINT UNSIGNED NOT NULL DEFAULT 0,
    rx_bytes          BIGINT UNSIGNED NOT NULL DEFAULT 0,
    rx_packets        BIGINT UNSIGNED NOT NULL DEFAULT 0,
    rx_errors         BIGINT UNSIGNED NOT NULL DEFAULT 0,
    tx_bytes          BIGINT UNSIGNED NOT NULL DEFAULT 0,
    tx_packets        BIGINT UNSIGNED NOT NULL DEFAULT 0,
    tx_errors         BIGINT UNSIGNED NOT NULL DEFAULT 0,
    KEY device_netdevs_device (id_device)
) ENGINE=InnoDB;

CREATE TABLE netdevs_daily_traffic (
    netdev            INT NOT NULL,                     -- device_netdevs.id
    time              DATE NOT NULL,
    tx_bytes          BIGINT UNSIGNED NOT NULL DEFAULT 0,
    rx_bytes          BIGINT UNSIGNED NOT NULL DEFAULT 0,
    tx_bytes_totals   BIGINT UNSIGNED NOT NULL DEFAULT 0,
    rx_bytes_totals   BIGINT UNSIGNED NOT NULL DEFAULT 0,
    PRIMARY KEY (netdev, time)
) ENGINE=InnoDB;

-- System labels of devices (1 review, 2 no group alerts, 3 SMS, 4 any firmware).
CREATE TABLE system_labels_map (
    id_device         INT NOT NULL,
    id_system_label   INT NOT NULL,
    PRIMARY KEY (id_device, id_system_label)
) ENGINE=InnoDB;

-- ---------------------------------------------------------------------
-- Request server
-- ---------------------------------------------------------------------

-- Login data of SMS routers, scrambled by taviklenc; parameters per credential.
CREATE TABLE auth_profiles (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    username          VARCHAR(255) NULL,
    ssh_pwd           VARBINARY(4096) NULL,
    ssh_key           BLOB NULL,
    pwd_version       INT NULL,
    pwd_salt          INT NULL,
    pwd_pepper        INT NULL,
    pwd_chilli        INT NULL,
    key_version       INT NULL,
    key_salt          INT NULL,
    key_pepper        INT NULL,
    key_chilli        INT NULL
) ENGINE=InnoDB;

-- ---------------------------------------------------------------------
-- Monitoring
-- ---------------------------------------------------------------------

-- Monitoring groups, owned by the user interface; group 1 holds all devices
-- and must exist for the daemon to start.
CREATE TABLE monitoring_groups (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    name              VARCHAR(64) NOT NULL DEFAULT ''
) ENGINE=InnoDB;

INSERT INTO monitoring_groups (id, name) VALUES (1, 'All devices');

CREATE TABLE monitoring_group_device_map (
    mongrp_id         INT NOT NULL,
    id_device         INT NOT NULL,
    PRIMARY KEY (mongrp_id, id_device),
    KEY monitoring_group_device_map_device (id_device)
) ENGINE=InnoDB;

CREATE TABLE monitoring_group_statistics (
    mongrp_id         INT NOT NULL PRIMARY KEY
) ENGINE=InnoDB;

-- Threshold alerts, defined by the user interface; the daemon writes back
-- id, counter, triggered, active and last_trigger_time (insert-or-update).
CREATE TABLE alerts (
    id                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    name              VARCHAR(255) NULL,
    target_type       INT NOT NULL DEFAULT 0,
    target_spec       INT NOT NULL DEFAULT 0,
    target_amount     INT NOT NULL DEFAULT 0,
    target_device_id  INT NOT NULL DEFAULT 0,
    target_mongrp_id  INT NOT NULL DEFAULT 0,
    evaluate_interval INT NOT NULL DEFAULT 15,
    oper_first        INT NOT NULL DEFAULT 0,
    oper_second       INT NOT NULL DEFAULT 0,
    num_first         DOUBLE NOT NULL DEFAULT 0,
    num_second        DOUBLE NOT NULL DEFAULT 0,
    last_trigger_time DATETIME NULL,
    enabled           TINYINT NOT NULL DEFAULT 0,
    active            TINYINT NOT NULL DEFAULT 0,
    counter           INT NOT NULL DEFAULT 0,
    triggered         TINYINT NOT NULL DEFAULT 0,
    version           INT NOT NULL DEFAULT 0,
    deleted           TINYINT NOT NULL DEFAULT 0,
    string_first      VARCHAR(255) NULL
) ENGINE=InnoDB;

-- Statistics history: one row per device and statistic target, replaced
-- in place by each statistics run.
CREATE TABLE device_history (
    id_device         INT NOT NULL,
    value_id          INT NOT NULL,                     -- T_stat_target 1..10
    history_type      INT NOT NULL,                     -- statistics profile + 1
    last_used         INT NOT NULL DEFAULT 0,
    data_1  DOUBLE NULL, data_2  DOUBLE NULL, data_3  DOUBLE NULL, data_4  DOUBLE NULL,
    data_5  DOUBLE NULL, data_6  DOUBLE NULL, data_7  DOUBLE NULL, data_8  DOUBLE NULL,
    data_9  DOUBLE NULL, data_10 DOUBLE NULL, data_11 DOUBLE NULL, data_12 DOUBLE NULL,
    data_13 DOUBLE NULL, data_14 DOUBLE NULL, data_15 DOUBLE NULL, data_16 DOUBLE NULL,
    data_17 DOUBLE NULL, data_18 DOUBLE NULL, data_19 DOUBLE NULL, data_20 DOUBLE NULL,
    data_21 DOUBLE NULL, data_22 DOUBLE NULL, data_23 DOUBLE NULL, data_24 DOUBLE NULL,
    data_25 DOUBLE NULL, data_26 DOUBLE NULL, data_27 DOUBLE NULL, data_28 DOUBLE NULL,
    data_29 DOUBLE NULL, data_30 DOUBLE NULL, data_31 DOUBLE NULL, data_32 DOUBLE NULL,
    data_33 DOUBLE NULL,
    PRIMARY KEY (id_device, value_id)
) ENGINE=InnoDB;

-- ---------------------------------------------------------------------
-- Remote management
-- ---------------------------------------------------------------------

-- Tunnel slots: row id = slot index + 1; requested_op carries the user's
-- request (1 set up, 2 shut down, 3 restart).
CREATE TABLE tunnels (
    id                INT NOT NULL PRIMARY KEY,
    id_device         INT NULL,
    url               VARCHAR(255) NULL,
    status            TINYINT NOT NULL DEFAULT 0,       -- T_tunnel_status
    requested_op      TINYINT NOT NULL DEFAULT 0,
    device_port       INT NULL,
    destroy_time      DATETIME NULL,
    expected_time     DATETIME NULL,
    password          VARCHAR(64) NULL,                 -- one-time password of SSH slots
    ssh               TINYINT NOT NULL DEFAULT 0,
    proxy_url         VARCHAR(255) NULL
) ENGINE=InnoDB;
