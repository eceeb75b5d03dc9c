/* taviklib.h -- the foundation library: include this one header. */
#pragma once

#include "branding.h"
#include "config.h"
#include "db.h"
#include "fcrypt.h"
#include "ids.h"
#include "json_result.h"
#include "log.h"
#include "mem.h"
#include "qrv.h"
#include "tw_common.h"
#include "values.h"

/* Starts the library once, before anything else of it is used (taviklib.cpp):
 * 0, -4 without base_defs, -7 when no site configuration is named. */
int quvlib_init(T_qdl* level, T_qdl* level_allareas, int allow_bigbuffers,
                int allow_dynamic_debug_buffers, int memory_instrumentation, int verbose,
                int init_debug, unsigned short throttle, unsigned short interval);
/* Closes the log; the last library call. */
void quvlib_teardown();
