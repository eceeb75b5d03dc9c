/* ws_profiles.h -- the webservices of configuration profiles (cpget, cpupd,
 * cpset) and of agent profiles (apget, apset, apdel, apass), with the
 * assignment and rendering routines behind them. */
#pragma once

#include "confprof.h"
#include "webservice.h"

/* Device ids per statement of a configuration-profile assignment. */
constexpr int sqlbatch_cpchange = 300;
/* Device ids per statement of an agent-profile assignment. */
constexpr int sqlbatch_apass = 300;

int ws_cpget(T_wsreq* ws);
int ws_cpupd(T_wsreq* ws);
int ws_cpset(T_wsreq* ws);
int ws_apget(T_wsreq* ws);
int ws_apset(T_wsreq* ws);
int ws_apdel(T_wsreq* ws);
int ws_apass(T_wsreq* ws);

/* Governs the listed devices by the profile with that database id (0:
 * none). Each device is changed under its update lock; the caller holds
 * fromdb_sync_lock. The devices that now have the assignment, or
 * QRV_ENOMATCH when a non-zero id names no profile. */
int set_cfg_profile(void* memin_stack_top, int profile_dbid, T_devid* device_list,
                    int device_list_cnt);

/* Sets the int column of the k devices at ids in devices by one cached
 * bulk statement (flags: PSF_ZERO_IS_NULL or 0): 0, or the executor's code. */
long ws_devices_set_int(void* memin_stack_top, MYSQL* db, const char* caller, const char* label,
                        const char* column, int value, int flags, T_devid* ids, unsigned k);

/* The pairs of a configuration-profile body {"Profile": [{"key": name,
 * "value": text}, ...]} into values (of two pairs with one key the first
 * stays), stopping at the first bad element: 0, or QRV_EINVDATA with its
 * text in errtext. A body that is no JSON object is an error only with
 * body_needed. */
int cpupd_body_values(const char* body, int body_needed, T_map_intstr* values, char* errtext,
                      size_t errsize);

/* Feeds a device's verdict against its governing profile (0 in step, 1
 * differs) to its state machine, with the information line; 1 when fed, 0
 * for any other verdict. The caller holds the device's update lock. */
int cfg_profile_verdict(T_devid dev, int profile_dbid, int verdict);

/* The agent profile of slot profid as a new pretty JSON text the caller
 * frees: the operation result when add_opercode is set, the exposed
 * options when the slot is in use. */
char* get_json_agent_profile(int profid, int add_opercode, int opercode, const char* opernote);

/* Fills the answer buffer with an operation result of code and text. */
void ws_prof_result(T_wsreq* ws, int code, const char* text);
/* The same with the configuration-write text of code. */
void ws_prof_result_cw(T_wsreq* ws, int code);
