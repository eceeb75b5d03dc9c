/* presence.h -- a set of devices (members of a monitoring group, devices an
 * alert found matching): an ordered map from device number to a 16-bit value,
 * where sets keep the device number itself. */
#pragma once

#include <cstdint>
#include <map>

#include "devices.h"

typedef std::map<T_devid, uint16_t> T_device_presence;
