/* keytable.h -- the description of the 27 device keys: how a value arrives,
 * where it lives in memory, which column mirrors it, whether it is exported
 * to the device; and the desired variants of the two keys that have one. */
#pragma once

#include <cstdint>

#include "devices.h"
#include "sqltables.h"
#include "values.h"

/* Builder flags of a key (T_keystruct.datab_flags). */
enum T_databuilder_flags : uint16_t {
    BF_NONE = 0,
    BF_POLISH = 1,    /* trim white space from text */
    BF_MEMONLY = 2,   /* never written to the database */
    BF_NOEXPORT = 4,  /* never exported to the device */
    BF_STATUPD = 8,   /* used by no key */
    BF_NOTSUPD = 16,  /* used by no key */
    BF_UNIXTIME = 32, /* the column is a time stamp, read as UNIX_TIMESTAMP(column) */
    BF_ZERONULL = 64, /* 0 is stored as NULL */
};

/* Where a key's value lives. */
enum T_memdatatarget : int {
    DS_MAIN = 0,  /* a_devices */
    DS_DATA = 1,  /* d_devices */
    DS_INVAL = 2, /* nowhere */
};

/* KN_PROF, KN_DDES and KN_COMB take part in the export decision; nothing
 * distinguishes the others. */
enum T_key_nature : int {
    KN_NONE = 0,
    KN_DREP = 1,
    KN_UREP = 2,
    KN_PROF = 3,
    KN_DDES = 4,
    KN_COMB = 5,
    KN_META = 6,
};

/* Desired variants; rows of G_deskeys. */
enum T_deskeys : int {
    DK_NONE = 0,
    DK_HNAME = 1, /* desired host name */
    DK_FWVER = 2, /* desired OS version */
    DK_MAX = 3,
};

/* Called by the value store: device, incoming value, result, source. */
typedef int (*T_key_converter)(T_devid, const T_var_value*, T_var_value*, T_upd_source);

/* One row of G_keydata. */
struct T_keystruct {
    const char* name;     /* the enumerator's name, for logs */
    T_valtype type;       /* type in which the value arrives */
    uint16_t len;         /* longest text accepted, at most its column's length; 0 no limit */
    uint16_t datab_flags; /* T_databuilder_flags */
    T_valtype dstype;     /* type in memory and in the database */
    uint16_t dslen;       /* non-zero: -2^(8*dslen) < value < 2^(8*dslen) */
    T_memdatatarget ds;
    const char* keyval_key; /* KEY=value name in the data file's variables section */
    const char* dbattr;     /* column, or NULL */
    T_sqltable table;
    T_key_nature nature;
    T_deskeys desired_dbattr; /* informative; operations use get_key_desire */
    int upsrcdiscard;         /* T_upd_source bits whose values the value store ignores */
    T_key_converter converter;
    T_stat_target star;           /* informative */
    int32_t key_update_tolerance; /* contacts that may report another value than the desired */
};

/* Indexed by T_key_uids, KEY_NONE..KEY_MAX_MULTI; both ends are sentinels. */
extern const T_keystruct G_keydata[KEY_MAX_MULTI + 1];

struct T_deskeystruct {
    T_key_uids main;
    const char* desired_dbattr;
    T_sqltable desired_table;
};
/* Indexed by T_deskeys, DK_NONE..DK_MAX. */
extern const T_deskeystruct G_deskeys[DK_MAX + 1];

/* 1: the memory-to-database cycle writes the key. Not consulted for the six
 * keys that can_sync_into_db decides by the device's state. */
extern const uint16_t tbl_can_sync_into_db[KEY_MAX_MULTI + 1];

/* The key of a number 0..27, else KEY_NONE. */
T_key_uids get_key(int number);
/* The desired variant of key for a source (a device never desires). */
T_deskeys get_key_desire(T_key_uids key, T_upd_source source);
/* The first key whose data-file name equals text, else KEY_NONE. */
T_key_uids match_key_on_keyval_str(const char* text);
