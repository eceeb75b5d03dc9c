/* agentver.cpp -- the agent-version registry. */
#include "agentver.h"

T_agent_version* agent_versions = nullptr;
uint16_t agent_versions_elems = 0;
