/* agentver.h -- the agent versions seen or registered, per device family.
 * Only ever appended; element 0 is an empty version made at start-up. */
#pragma once

#include <cstdint>

#include "devices.h"

struct T_agent_version {
    T_ver_mmp version; /* the fourth number stays 0 */
    uint16_t actual;
    T_devtype device_type; /* family bits the version applies to */
    uint16_t synced_to_db; /* 1 when the row is in the database */
};

/* Guarded by the DT_AGENT_VERSIONS row lock: an append may move the array,
 * so readers hold the lock too. */
extern T_agent_version* agent_versions;
extern uint16_t agent_versions_elems;

/* The index of the first element sharing a family bit with type and holding
 * major.minor.patchlevel, appended when missing (a type that is not one
 * family bit becomes DEVT_LINUX, logged, unless the source is US_AUTO).
 * source: US_DEVICE, US_USER (from the database: marked synced) or US_AUTO.
 * QRV_EINVDATA for another source, for 0.0.0 once element 0 exists and for
 * a number that does not fit a version; QRV_EFULL when no index is left.
 * locked_already: the caller holds the DT_AGENT_VERSIONS lock. */
int agent_version_getcreate(T_devtype type, int major, int minor, int patchlevel, uint16_t actual,
                            T_upd_source source, int locked_already);
