/* registry.h -- occupying device slots, the per-device update lock with the
 * role that holds it, the flag word, the per-key export fail counters, the
 * machine-id index and the process-wide locks of the registry.
 *
 * Lock order, every path: deletion_lock, newdevice_lock, fromdb_sync_lock,
 * read_user_lock, todb_sync_lock, a device's update lock,
 * conf_profile_array_lock, the simple-table locks (DT_CONF_GROUPS,
 * DT_CONF_KEYS, DT_CONF_PROFILES in this order), a profile's own lock. The
 * one exception: the change log's database export locks a device under the
 * DT_DCL table lock, which no other path takes. */
#pragma once

#include <pthread.h>

#include <ctime>
#include <string>
#include <unordered_map>

#include "devices.h"

/* Serialises device deletions; held for a whole deletion. */
extern pthread_mutex_t deletion_lock;
/* Guards the choice and occupation of free slots and machid_devid_map. */
extern pthread_mutex_t newdevice_lock;
/* Held by fromdb_syncer for each cycle, and by whoever must keep it out. */
extern pthread_mutex_t fromdb_sync_lock;
/* Held by todb_syncer for each cycle, and by device deletion. */
extern pthread_mutex_t todb_sync_lock;

/* Machine id -> device number; guarded by newdevice_lock. */
extern std::unordered_map<std::string, T_devid> machid_devid_map;

/* Operation of deviceflag_oper. */
enum T_flagoper : int {
    FO_ADD = 0, /* OR the bits in */
    FO_SET = 1, /* replace the word */
    FO_SUB = 2, /* clear the bits */
};

/* Initialises the update lock of every slot; once, before any thread
 * touches a device. */
void init_device_locks();

/* Takes the device's update lock. A role other than LCK_NOLOCKER that is
 * already recorded as holder returns at once: that role's one thread holds
 * it. 0; QRV_ELOCKED with trylock when busy (or when locking fails);
 * QRV_EINVAL for number 65535. */
int lock_deviceupd(T_devid idx, T_locker locker, int trylock);
/* Clears the recorded role, then releases. 0; QRV_EINVAL for 65535. */
int unlock_deviceupd(T_devid idx);

/* Flag word changes, logged; the caller holds the device's update lock. */
void deviceflag_oper(T_flagoper oper, T_devid device_index, int flag);
void deviceflag_add(T_devid idx, int flag);
void deviceflag_set(T_devid idx, int flag);
void deviceflag_sub(T_devid idx, int flag);

/* 2-bit export fail counters, key k in bits 2(k-1) and 2(k-1)+1 of
 * devupdate_failcounter. A count stops at 3: a device that keeps refusing
 * never reads as a fresh one. QRV_EINVAL for a key outside 1..27. */
/* 0; QRV_ERANGE for a value <= 0 (the counter is cleared all the same). */
int set_failcounter(T_key_uids key, T_devid devid, int value);
/* The old count plus 1 (1..4); the stored count stays at most 3. */
int inc_failcounter(T_key_uids key, T_devid devid);
/* 0..3. */
int get_failcounter(T_key_uids key, T_devid devid);

/* Occupies a free slot: POS_USED (and REG_IN_DB for US_USER, a device read
 * from the database), times, cleared state, fresh tokens for US_DEVICE (a
 * registration), the machine id and its index entry. The caller holds
 * newdevice_lock. 0; QRV_EINVAL without a machine id or for a number that is
 * not a device; QRV_ENOTUNIQUE for a slot in use or deleted; QRV_EFAIL when
 * no tokens can be made (nothing changed). */
int mark_newdevice(T_devid idx, T_devtype type, T_upd_source source, time_t creation_time,
                   const char* machine_id);

/* After a key's line went out: clears its export bit when the key clears
 * itself (KEY_TIME only). */
void autoclear_export_key(T_devid device_id, T_key_uids key);
