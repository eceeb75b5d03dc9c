/* config_priv.h -- what the configuration store's own files share: the option
 * lock and the legacy-variable store. Not for use outside lib/config_*.cpp. */
#pragma once

#include <mutex>

#include "config.h"

/* Serialises option updates and the rewriting of user.ini; readers take none. */
extern std::mutex option_lock;

/* Stores a legacy variable: a copy of value, and text, the value as it was
 * written (NULL: the value's own text, or its rendering for a number). */
int legacy_store(const char* key, const T_var_value* value, const char* text);

/* 1 when the value of this key must never be shown (passwords, keys). */
int cfg_key_is_secret(const char* key, size_t keylen);
