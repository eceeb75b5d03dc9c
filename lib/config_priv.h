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

/* Applies one KEY=value record printed by env after a shell file ran: like
 * process_cfg_keyval_string, but a value keeps exactly the text bash left
 * (no second removal of quotes or blanks); only its type comes from the parser. */
int process_cfg_env_record(T_quvex_option_levels level, const char* rec);

/* Runs a shell configuration file through bash. 0 with *out the assignments
 * it made, NUL-separated over *outlen bytes (owned); QRV_EFAIL with cause, a
 * text for the log, when the file is refused or was not run to its end. */
int cfg_shell_run(const char* fpath, char** out, size_t* outlen, char* cause, size_t causesize);

/* Reads fd to its end, but no further than one byte beyond limit; owned, NUL
 * terminated beyond *len. *len > limit: there was more. */
char* cfg_read_all(int fd, size_t limit, size_t* len);
