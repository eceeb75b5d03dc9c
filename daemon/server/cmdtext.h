/* cmdtext.h -- what the command writers share: the text made in two
 * formatting passes, and the common checks of the text slot and device. */
#pragma once

#include "taviklib.h"

/* A new text of exactly the formatted length (the first pass measures). */
char* cmd_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Frees and clears *ddstr; QRV_EINVAL without ddstr. */
int cmd_take_slot(char** ddstr);
/* The same, QRV_EINVAL also when devid is not a device slot in use. */
int cmd_device_slot(T_devid devid, char** ddstr);
