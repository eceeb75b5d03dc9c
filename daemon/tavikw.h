/* tavikw.h -- the daemon's main header: the device, key and thread types and
 * the global tables every subsystem shares. Each topic has its own header in
 * the subsystem that owns it; include this one to get them all. */
#pragma once

#include "taviklib.h"

/* ---- Device store: device tables, families, key table, registry, values ---- */
#include "store/devices.h"
#include "store/keytable.h"
#include "store/linked_data.h"
#include "store/registry.h"
#include "store/syncstatus.h"
#include "store/valhelp.h"

/* ---- Device store: SQL builder, database errors, timing vectors, event log ---- */
#include "store/dberr.h"
#include "store/events.h"
#include "store/osver.h"
#include "store/sqlbuild.h"
#include "store/sqltables.h"
#include "store/timing.h"

/* ---- Device store: simple tables and the registries they mirror ---- */
#include "store/agentver.h"
#include "store/aprof.h"
#include "store/confprof.h"
#include "store/dcl.h"
#include "store/simpletables.h"
#include "store/usermods.h"
#include "store/devcustom.h"

/* ---- Device store: threads, start flags, data files ---- */
#include "store/datafiles.h"
#include "store/startflags.h"
#include "store/threads.h"
