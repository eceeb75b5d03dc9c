/* todb_keys.h -- the key and custom-value write-back: a column of devices
 * or device_stats per key, one of device_custom_fields per custom type and
 * slot; the devices that changed the same columns of a table are written
 * together, up to sqlbatch_data devices per statement. */
#pragma once

#include <cstdint>

#include "devcustom.h"
#include "todb_cols.h"

/* One column to be written for a list of devices. */
struct T_rich_column_data {
    uint16_t enabled;                 /* set up for this cycle; 0 leaves the key unwritten */
    uint16_t slot;                    /* the value's place in its table's copied rows */
    T_stuff_db_columndata coldata[2]; /* id_device, the value; over the copied rows */
    T_sqltable table;
    /* Key columns: where a device's value is, at src + device * src_stride. */
    const char* src;
    unsigned long src_offset; /* from the start of device 0's record */
    unsigned long src_stride;
};

#define TDB_KEYCOLS 28 /* key numbers 0..27 */
#define TDB_KEYOFFSET_MAX 1024

extern T_rich_column_data oc_data[TDB_KEYCOLS];
extern T_rich_column_data cs_data[CS_TYPES][CUST_VALUES];
/* "num1".."num9", "txt1".."txt9", "flo1".."flo9": type * 9 + slot - 1. */
extern const char* const custcolnames[CS_TYPES * CUST_VALUES];

/* Value sources of the three keys written as name or version ids, set for
 * each device as it is collected: the version's database id, the firmware
 * file name id and the model name id (0 none). */
extern int fwvers[DEVID_SLOTS];
extern int s_fwfnames[DEVID_SLOTS];
extern int s_modelnames[DEVID_SLOTS];

/* What the key step does with key j of dev whose bit is set, the caller
 * holding the device's update lock: never written (no column: KW_NOCOL;
 * its column not set up this cycle: KW_OFF), not yet (it names a registry
 * entry not stored yet: KW_WAIT), or written from its column's source
 * (KW_WRITE). For the three name and version keys, their sources are set. */
enum T_keywrite { KW_NOCOL, KW_OFF, KW_WAIT, KW_WRITE };
T_keywrite todb_key_choice(int j, T_devid dev, const T_device_data* d);
/* The value sources of dev's name and version keys (fwvers and the others)
 * set from memory; the caller holds the device's update lock. */
void todb_key_sources(T_devid dev, const T_device_data* d);

/* Devices per statement, key and custom columns alike. */
extern int sqlbatch_data;

/* Sets up oc_data and cs_data for one cycle. */
void todb_keycols_setup();
