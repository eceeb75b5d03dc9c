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

/* Guarded by the DT_AGENT_VERSIONS row lock. */
extern T_agent_version* agent_versions;
extern uint16_t agent_versions_elems;
