/* devices.h -- the per-device tables every thread shares, indexed directly by
 * the device number (slot 0 exists and is never a device), and the device
 * families. A device's record, flag word and update bits are guarded by its
 * update lock (registry.h). */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "syncstatus.h"
#include "taviklib.h"

/* Records of other parts that a device points to; defined by their owners. */
struct T_ost_entry;          /* a known OS or firmware version */
struct T_netdev;             /* one network interface */
struct T_umod_memory;        /* one user module of a device */
struct T_cust_vector;        /* the custom values of a device */
struct T_custscript_updates; /* one queued custom-script operation */

/* Device family, one bit in memory; the database holds an index 1..6 instead. */
enum T_devtype : int {
    DEVT_NONE = 0,
    DEVT_LINUX = 1, /* Debian and other Linux hosts */
    DEVT_CONEL = 2, /* ICR OS routers */
    DEVT_OWRT = 4,  /* OpenWRT */
    DEVT_TELTO = 8, /* RutOS routers */
    DEVT_ZTVEKA = 16,
    DEVT_SNMP = 32, /* watched over SNMP only */
    DEVT_ANY = 63,  /* mask of all families */
};

/* Bits of T_device.flags. Bits 1024..16384 are spare. */
enum T_device_flags : uint16_t {
    POS_USED = 1,      /* the slot holds a device */
    REG_IN_DB = 2,     /* the device's row exists in devices */
    DATA_PRESENT = 4,  /* commands or values wait to be exported to the device */
    SYNCING_DATA = 8,  /* set by no operation */
    STAT_UPDATES = 16, /* statistics-relevant values changed since the cruncher looked */
    MEM_DIRTY = 32,    /* values wait for the memory-to-database cycle */
    DB_DIRTY = 64,     /* holds the device back from that cycle; set by no operation */
    HAS_HNAME = 128,   /* set by no operation */
    CFG_EXPORT = 256,  /* the configuration goes out with the next answer */
    WEBTUNNEL = 512,   /* the device has a web tunnel slot */
    DELETED = 32768,   /* deleted; replaces every other bit, the number is not reused */
};

/* Role recorded as holder of a device's update lock. Only the two syncers
 * pass a role; everyone else locks as LCK_NOLOCKER. */
enum T_locker : int {
    LCK_NOLOCKER = 0,
    LCK_HANDLER_REG = 1,
    LCK_HANDLER_DATA = 2,
    LCK_HANDLER_OTHER = 3,
    LCK_EXPORTER = 4,
    LCK_TUNNELAR = 5,
    LCK_ISTORE = 6,
    LCK_SYNCER_FROMDB = 7, /* fromdb_syncer only */
    LCK_SYNCER_TODB = 8,   /* todb_syncer only */
    LCK_CRUNCHER = 9,
    LCK_MAIN = 10,
};

/* The two hottest words of a device (a_devices). */
struct T_device {
    T_devtype devtype; /* family bit; set when the slot is occupied */
    uint16_t flags;    /* T_device_flags; changed under the update lock, through device_flags() */
};

/* Per-key bits (a_upflags): bit key-1 belongs to key number key. */
struct T_update_flags {
    uint32_t ff_device;   /* changed in memory, to be written to the database */
    uint32_t ff_exporter; /* to be sent to the device */
};

#define DEV_TOKEN_SIZE 33 /* 32 hexadecimal digits and a NUL */

/* Everything else about a device (d_devices). Texts marked owned are heap
 * texts of the record, freed and replaced on change. The fields that hold
 * key values must stay within the first 1024 bytes: the write-back cycle
 * lays its bulk columns over this record by offset. A key's field is exactly
 * as wide as its stored type (a number 32 bits), since the view and the bulk
 * bind read and write that width at the field's offset. */
struct T_device_data {
    time_t last_contact; /* stored through set_last_contact */
    time_t prev_contact;
    time_t next_contact;         /* by when the next contact is expected */
    time_t registration;         /* KEY_REGTIME */
    time_t last_dcl_forced_sync; /* change-log stamp, see the change log */
    T_devtype snmp_subdevtype;   /* KEY_SNMPSUBTYPE: family hinted at by SNMP data */
    int32_t agver_idx;           /* KEY_AGVER: index in agent_versions; 0 none */
    T_ost_entry* fw_version;     /* KEY_FWVER: not owned; NULL when unknown */
    int32_t des_fw_version;      /* KEY_FWVER desired: database id; 0 none */
    char* hostname;              /* KEY_HOSTNAME, owned */
    char* snmpname;              /* KEY_SNMPNAME, owned */
    char* des_hostname;          /* KEY_HOSTNAME desired, owned */
    char* serno;                 /* KEY_SERNO, owned */
    char* active_sim;            /* KEY_ASIM, owned */
    int32_t fwfname;             /* KEY_FWFNAME: name id, fwfnames index + 1; 0 none */
    int32_t modelname;           /* KEY_MODELNAME: name id, modelnames index + 1; 0 none */
    double voltage;              /* KEY_VOLTAGE */
    int32_t temperature;         /* KEY_TEMPER */
    int32_t timeskew;            /* KEY_TIME: device clock minus server clock, s */
    uint64_t in_since_lasttime;  /* bytes since the last statistics sample */
    uint64_t out_since_lasttime;
    uint8_t liveclass_time; /* liveness classes, kept by the statistics cruncher */
    uint8_t liveclass_miss;
    T_sync_status sync_status;      /* stored through set_sync_status */
    T_sync_status sync_status_indb; /* KEY_SYNCSTAT: as last read from or written to the DB */
    T_netdev* netdevs;              /* owned, netdev_count entries */
    pthread_mutex_t status_lock;    /* the update lock */
    T_locker locker;                /* role holding status_lock */
    uint8_t netdev_count;
    uint8_t netdev_count_db;
    int32_t netdev_dataver; /* interface data versions: current, last changed, in the DB */
    int32_t netdev_dataver_updates;
    int32_t netdev_dataver_db;
    uint32_t last_uptime; /* seconds */
    time_t last_reboot;
    uint16_t reboot_counter;
    uint16_t last_notified_reboot_counter;
    uint32_t mem_avail;
    uint32_t mem_total;
    int32_t signal_strength; /* KEY_SIGS */
    int32_t signal_quality;  /* KEY_SIGQ */
    int32_t signal_csq;      /* KEY_SIGCSQ */
    int32_t signal_rssi;     /* KEY_SIGRSSI */
    uint16_t processes;
    uint64_t rootavail;
    double load[3];        /* 1, 5 and 15 minutes */
    int32_t profile_dbid;  /* KEY_CFGUPD: governing configuration profile; 0 none */
    int32_t aprof_idx;     /* KEY_APROF: agent profile slot; 0 the default */
    uint32_t varistat_ver; /* version of the various values, and as written to the DB */
    uint32_t varistat_ver_db;
    uint8_t oosi;                   /* out-of-sync bits of the sync-status machine */
    uint64_t devupdate_failcounter; /* 2-bit export fail counter per key: 54 bits */
    char* dataexport;               /* owned: data part of the next answer, or NULL */
    char* cfgexport;                /* owned: configuration part of the next answer, or NULL */
    uint16_t contacts_last_period;
    char dev_token[DEV_TOKEN_SIZE];  /* "" when unknown */
    char cert_token[DEV_TOKEN_SIZE]; /* "" when unknown */
    T_umod_memory* user_modules;     /* owned */
    uint8_t user_modules_elems;
    time_t user_modules_last_update;
    time_t user_modules_last_sync;
    time_t last_clock_correction;
    char* machine_id;             /* KEY_MACHID, owned */
    char* simip;                  /* KEY_SIMIP, owned */
    char* simip6;                 /* KEY_SIMIP6, owned */
    uint8_t ignore_alldev_alerts; /* label SYSLABEL_NONGENALERTS; see device_ignores_groups */
    int32_t reboot;               /* KEY_REBOOT: 1 from the command until the reboot is seen */
    uint16_t system_labels;       /* bit label-1 */
    T_cust_vector* custom_data;   /* owned; NULL when none */
    T_custscript_updates* custscript_updates; /* owned */
    uint8_t custscript_updates_elems;
    uint8_t custscript_updates_allocated;
    uint8_t custscript_reported;
    uint8_t tuntype_reported; /* T_tunnel_type the device last reported */
    uint64_t push_order;      /* request order of the last push applied; 0 none */
};

extern T_device a_devices[DEVID_SLOTS];
extern T_device_data d_devices[DEVID_SLOTS];
extern T_update_flags a_upflags[DEVID_SLOTS];

/* A device's flag word. Threads test single flags without the update lock,
 * so every access, the lock holder's changes included, goes through this. */
inline std::atomic_ref<uint16_t> device_flags(T_devid idx) {
    return std::atomic_ref<uint16_t>(a_devices[idx].flags);
}

/* The last contact and the sync status, which the dashboard counts for
 * whole groups without the update lock: their writers hold the lock and
 * store through these, so the counting reads are race-free. */
inline std::atomic_ref<time_t> device_last_contact(T_devid idx) {
    return std::atomic_ref<time_t>(d_devices[idx].last_contact);
}
inline void set_sync_status(T_device_data* d, T_sync_status s) {
    std::atomic_ref<T_sync_status>(d->sync_status).store(s, std::memory_order_relaxed);
}
inline void set_last_contact(T_device_data* d, time_t t) {
    std::atomic_ref<time_t>(d->last_contact).store(t, std::memory_order_relaxed);
}

/* Whether a device ignores group alerts: set from its labels by the main
 * thread, switched by a webservice, read by the alert evaluation, all
 * without the update lock. */
inline std::atomic_ref<uint8_t> device_ignores_groups(T_devid idx) {
    return std::atomic_ref<uint8_t>(d_devices[idx].ignore_alldev_alerts);
}

/* Family bit 0..62 -> database index (0 for anything but a single bit). */
extern const uint8_t G_devt_out[DEVT_ANY];
/* Database index 0..7 -> family bit (7 gives DEVT_ANY). */
extern const T_devtype G_devt_in[8];

/* 1 for 1..65534, else 0. */
int valid_devid(int number);
/* 1 when value is exactly one family bit, else 0. */
int valid_devtype(int value);
/* US_AUTO: family bit -> database index; any other source: index -> bit;
 * 0 for a value outside the table. */
int transform_devtype(int value, T_upd_source source);
/* The family whose configured device-type text begins the agent's text. */
T_devtype parse_devtype(const char* text);
/* Key-table converter of KEY_SNMPSUBTYPE: family bit <-> database index. */
int dbconvert_snmpsubdevtype(T_devid device, const T_var_value* in, T_var_value* out,
                             T_upd_source direction);
