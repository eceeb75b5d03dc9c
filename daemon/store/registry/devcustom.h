/* devcustom.h -- what a device record holds of its custom values, its queue
 * of custom-script operations and its user modules. The device's update
 * lock guards all three; the data push fills them, the export empties the
 * queue, and the memory-to-database cycle writes and settles the rest. */
#pragma once

#include <cstdint>

#define CUST_VALUES 9       /* custom_num1..9, custom_txt1..9, custom_flo1..9 */
#define CUST_TXT_MAX 255    /* longest custom text: its column's length */
#define CS_QUEUE_MAX 255    /* queued script operations per device */
#define UMOD_DEVICE_MAX 255 /* module entries per device: an 8-bit count */

/* Custom value types; rows of mask_upd and of the write-back's columns. */
enum T_custval_type : int {
    CS_TYPE_NUM = 0, /* 64-bit signed number */
    CS_TYPE_TXT = 1, /* text */
    CS_TYPE_FLO = 2, /* double */
    CS_TYPES = 3,
};

/* Bit i of a mask belongs to value i + 1. */
struct T_cust_vector {
    uint16_t mask_used_num; /* numbers that hold a value */
    uint16_t mask_used_flo; /* reals that hold a value */
    uint16_t mask_upd[3];   /* by T_custval_type: changed, not yet in the database */
    int64_t nums[CUST_VALUES];
    char* txts[CUST_VALUES]; /* owned; NULL none */
    double flos[CUST_VALUES];
};

enum T_custscript_operation : int {
    CS_EMPTY = 0,
    CS_UPLOAD = 1,
    CS_REMOVE = 2,
};

/* One queued operation; script_id 0 marks a free entry. */
struct T_custscript_updates {
    int script_id;
    T_custscript_operation oper;
};

enum T_umod_oper : int {
    UMOD_NOOP = 0,
    UMOD_ADD = 1,
    UMOD_REMOVE = 2,
    UMOD_SKIPDEAD = 3, /* settled: the entry no longer counts and may be reused */
};

/* One user module of a device. */
struct T_umod_memory {
    uint16_t index;                /* position in user_modules */
    T_umod_oper db_operation_todo; /* what the database still needs */
    T_umod_oper matching;          /* 1 while a report names it; only during a report */
};
