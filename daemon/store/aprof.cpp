/* aprof.cpp -- the agent-profile slots. */
#include "aprof.h"

T_agent_profile agent_profiles[AGENT_PROFILE_SLOTS];
int agent_profiles_maxindex;
