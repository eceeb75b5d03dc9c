/* devices.cpp -- the per-device tables, zero at start-up, owned by the device
 * store for the whole run. */
#include "devices.h"

T_device a_devices[DEVID_SLOTS];
T_device_data d_devices[DEVID_SLOTS];
T_update_flags a_upflags[DEVID_SLOTS];
