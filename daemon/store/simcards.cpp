/* simcards.cpp -- the SIM-card registry's storage; filled by the data push
 * and by the simple-table read. */
#include "ingest/simcards.h"

T_sim_card* simcards = nullptr;
int simcards_allocated = 0;
/* Never destroyed: threads that outlive main may still look cards up. */
T_map_strint& simcard_map = *new T_map_strint;
