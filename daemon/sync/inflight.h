/* inflight.h -- the devices-table keys of each device that the write-back
 * has taken out of memory into a statement whose result a commit reload may
 * not have seen: the reload passes over them, as over a key still marked in
 * ff_device, since the row it read may hold the older value.
 *
 * A key is in flight from its copy until its statement's result is known,
 * and stays guarded for the rest of the reload pass that was under way when
 * that result came: that pass may have read the row before the commit. Every
 * call but inflight_pass_begin is made under the device's update lock. */
#pragma once

#include <cstdint>

#include "devices.h"

/* The write-back copied the keys of bits (bit key-1) into a statement. */
void inflight_take(T_devid dev, uint32_t bits);
/* Their statement returned: written, or marked again in ff_device. */
void inflight_settle(T_devid dev, uint32_t bits);
/* A commit reload is about to read its rows. */
void inflight_pass_begin();
/* The keys of dev the reload that began last must leave alone. */
uint32_t inflight_guard(T_devid dev);
