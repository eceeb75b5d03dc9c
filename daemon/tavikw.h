/* tavikw.h -- the daemon's main header: the device, key and thread types and
 * the global tables every subsystem shares. Each topic has its own header in
 * the subsystem that owns it; include this one to get them all. */
#pragma once

#include "taviklib.h"

/* ---- Device store: device tables, families, key table, registry, values ---- */
#include "devices.h"
#include "keytable.h"
#include "linked_data.h"
#include "registry.h"
#include "syncstatus.h"
#include "valhelp.h"

/* ---- Device store: SQL builder, database errors, timing vectors, event log ---- */
#include "dberr.h"
#include "events.h"
#include "osver.h"
#include "sqlbuild.h"
#include "sqltables.h"
#include "timing.h"

/* ---- Device store: simple tables and the registries they mirror ---- */
#include "agentver.h"
#include "aprof.h"
#include "confprof.h"
#include "dcl.h"
#include "simpletables.h"
#include "usermods.h"
#include "devcustom.h"

/* ---- Device store: threads, start flags, data files ---- */
#include "datafiles.h"
#include "startflags.h"
#include "threads.h"
