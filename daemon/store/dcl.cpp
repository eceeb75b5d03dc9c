/* dcl.cpp -- the change-log registry. */
#include "dcl.h"

T_dcl_registry dcl;
uint16_t dcl_id_logcfg[DCL_ATOM_MAX];
