/* tw_common.h -- types shared by the foundation library and every subsystem. */
#pragma once

#include <cstdint>

/* Device number: 0 means none, 1..65534 are devices; per-device tables have 65535 slots. */
typedef uint16_t T_devid;
#define DEVID_MAX   65534
#define DEVID_SLOTS 65535

/* A version as four numbers, most significant first. */
typedef unsigned short T_ver_mmp[4];

/* Type of a T_var_value; TVT_SBOOL is a boolean that configuration files write
 * as an empty or non-empty text, held as the integer 0 or 1. */
enum T_valtype : int {
    TVT_NONE = 0,  /* no value */
    TVT_NUM = 1,   /* int */
    TVT_LONG = 2,  /* 64-bit signed */
    TVT_STR = 3,   /* text, may be NULL */
    TVT_SBOOL = 4, /* 0 or 1 in num */
    TVT_FLO = 5,   /* double */
    TVT_ULONG = 6, /* 64-bit unsigned */
};

/* Bits of T_var_value.flags. */
enum T_value_flags : uint16_t {
    VFLAG_NONE = 0,
    VFLAG_ZERO_IS_NULL = 1, /* a zero number renders as NULL */
    VFLAG_FROMDB_ONLY = 2,  /* read from the database, never written back */
    VFLAG_UNIXTIME = 4,     /* long/ulong is a Unix time: FROM_UNIXTIME(n) in SQL */
    VFLAG_READONCE = 8,
    VFLAG_STATVAL = 16,     /* TVT_NUM: bit 31 present, bits 0..29 hundredths */
    VFLAG_STATIC = 32,      /* the text is borrowed, never freed through this value */
    VFLAG_CONST = 64,       /* the text must not be written */
    VFLAG_DATACONVERT = 128,
};

/* A typed value. It owns str unless VFLAG_STATIC is set; whoever releases or
 * replaces an owned text frees it with quvlib_free. */
struct T_var_value {
    T_valtype type;
    union {
        int num;       /* TVT_NUM, TVT_SBOOL */
        char* str;     /* TVT_STR */
        double real;   /* TVT_FLO */
        long lnum;     /* TVT_LONG */
        uint64_t bnum; /* TVT_ULONG */
    };
    uint16_t flags; /* T_value_flags */
};

/* Device keys; key k is bit k-1 of every per-device key bit set. */
enum T_key_uids : int {
    KEY_NONE = 0,
    KEY_DEVTYPE = 1,      /* device type */
    KEY_HOSTNAME = 2,     /* host name */
    KEY_FWVER = 3,        /* firmware version */
    KEY_TIME = 4,         /* device time (clock skew) */
    KEY_SERNO = 5,        /* serial number */
    KEY_VOLTAGE = 6,      /* voltage */
    KEY_TEMPER = 7,       /* temperature */
    KEY_FWFNAME = 8,      /* firmware file name */
    KEY_SYNCSTAT = 9,     /* sync status */
    KEY_CFGUPD = 10,      /* configuration update */
    KEY_REGTIME = 11,     /* registration time */
    KEY_TUNNEL = 12,      /* tunnel */
    KEY_AGVER = 13,       /* agent version */
    KEY_REBOOT = 14,      /* reboot */
    KEY_ASIM = 15,        /* active SIM */
    KEY_SIGS = 16,        /* signal strength */
    KEY_SIGQ = 17,        /* signal quality */
    KEY_APROF = 18,       /* agent profile */
    KEY_MACHID = 19,      /* machine id */
    KEY_SNMPNAME = 20,    /* SNMP name */
    KEY_CUSTOM = 21,      /* custom values */
    KEY_MODELNAME = 22,   /* model name */
    KEY_SIMIP = 23,       /* SIM IPv4 address */
    KEY_SIMIP6 = 24,      /* SIM IPv6 address */
    KEY_SNMPSUBTYPE = 25, /* SNMP subtype */
    KEY_SIGCSQ = 26,      /* CSQ */
    KEY_SIGRSSI = 27,     /* RSSI */
    KEY_MAX_MULTI = 28,   /* count marker */
};

/* Origin of a value; also a bit mask. */
enum T_upd_source : int {
    US_NONE = 0,
    US_DEVICE = 1, /* agent data */
    US_USER = 2,   /* the user, through the database or a webservice */
    US_AUTO = 4,   /* the daemon itself; also the to-database direction of transforms */
    US_ANY = 255,
};
