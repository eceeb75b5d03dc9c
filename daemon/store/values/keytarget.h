/* keytarget.h -- the one mapping from (key, desired variant, device) to the
 * memory field that holds the value, the reading of a key's value as a typed
 * value, the decisions whether a key goes to the device or may go to the
 * database now, and the conversions between the memory and the database form
 * of the keys whose forms differ. Callers hold the device's update lock when
 * another thread may change the device. */
#pragma once

#include "keytable.h"

struct T_ost_entry;

/* Aims the out pointer of the view's type at the field of key (variant
 * desired) of device and sets *type; the other pointers are left alone and
 * any of them may be NULL. Address arithmetic only: device 0 gives the
 * offsets. *flags gets VFLAG_CONST for a read-only view.
 * 0; QRV_EDISCARD for the read-only views (KEY_FWVER, KEY_TUNNEL: pointer set,
 * never written through); QRV_EINVAL without type or flags, for KEY_NONE or a
 * device outside the tables; QRV_EINVDATA for a key without storage;
 * QRV_ENOTEXIST for a key or variant without a view. */
int get_target(T_key_uids key, T_deskeys desired, int device, T_valtype* type, int* flags,
               int** ip, char*** sp, double** dp, long** lp, uint64_t** up);
/* The same with DK_NONE. */
int get_target(T_key_uids key, int device, T_valtype* type, int* flags, int** ip, char*** sp,
               double** dp, long** lp, uint64_t** up);

/* The device's value of key (its desired variant for upsrc when key_desire
 * is set) in outbuf, or in a new record the caller frees when outbuf is NULL.
 * A text is copied, or with string_pass_static_ptr the field's own pointer
 * flagged VFLAG_STATIC (valid while the field is). NULL when the key has no
 * such view; a record made here is then freed, outbuf left as it was. */
T_var_value* get_mem_value(T_devid devidx, T_key_uids key, T_upd_source upsrc, int key_desire,
                           T_var_value* outbuf, int string_pass_static_ptr);

/* Non-zero when key has a desired value that differs from the reported one:
 * the key must be exported. */
int device_keyd_export(T_devid device, T_key_uids key);

/* 1 when the memory-to-database cycle may write the key's changed value now;
 * 0 while a registry entry the value names is not yet stored (the bit stays
 * for the next cycle) and for keys never written. */
int can_sync_into_db(T_key_uids key, T_devid device);

/* Memory form <-> database form: direction US_AUTO towards the database,
 * US_USER from it; osentry (towards, KEY_FWVER) replaces the device's
 * version. 0 with out set; QRV_EINVAL for a NULL value or another direction,
 * QRV_ENOTIMPLEMENTED for US_DEVICE, KEY_FWVER from the database or a family
 * whose version is not kept by id, QRV_ENOTEXIST for no version,
 * QRV_EINAPPR for a key whose forms agree. */
int db_val_transform(T_key_uids key, T_devid device, const T_var_value* in, T_var_value* out,
                     T_upd_source direction, T_ost_entry* osentry);
/* db_val_transform without an OS entry: the bulk executor's conversion callback. */
int db_val_transform_wrapper(T_key_uids key, T_devid device, const T_var_value* in,
                             T_var_value* out, T_upd_source direction);
