/* custdata.h -- the custom values a device reports: nine slots of each of
 * three types, with one change mask per type for the write-back. Held in the
 * device's custom_data under its update lock. */
#pragma once

#include <cstdint>

/* Custom value types; rows of mask_upd and of the write-back's columns. */
enum T_cs_type : int {
    CS_TYPE_NUM = 0, /* 64-bit signed number */
    CS_TYPE_TXT = 1, /* text */
    CS_TYPE_FLO = 2, /* double */
    CS_TYPES = 3,
};

#define CS_SLOTS 9 /* slots 1..9 of each type */

struct T_cust_vector {
    uint32_t mask_upd[CS_TYPES]; /* bit s-1: slot s changed, to be written */
    int64_t nums[CS_SLOTS];
    char* txts[CS_SLOTS]; /* owned, each possibly NULL */
    double flos[CS_SLOTS];
};
