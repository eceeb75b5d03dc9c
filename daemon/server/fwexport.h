/* fwexport.h -- whether a key's value may be sent to a device now. */
#pragma once

#include "tavikw.h"

/* 0 when source is an update source whose values are discarded for key;
 * for KEY_FWVER 1 only when the device's family has a firmware directory, the
 * device has a current version and a different desired one that is known,
 * available and approved; 1 for every other key. The caller holds the
 * device's update lock. */
int valid_export(T_devid device, T_key_uids key, T_upd_source source);
