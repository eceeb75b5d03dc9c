/* tavikw.h -- the daemon's main header: the device, key and thread types and
 * the global tables every subsystem shares. Each topic has its own header in
 * the subsystem that owns it; include this one to get them all. */
#pragma once

#include "taviklib.h"

/* ---- Device store: database tables, sync status, agent profiles ---- */
#include "store/aprof.h"
#include "store/sqltables.h"
#include "store/syncstatus.h"

/* ---- Device store: SQL builder, database errors, timing vectors, event log ---- */
#include "store/dberr.h"
#include "store/events.h"
#include "store/sqlbuild.h"
#include "store/timing.h"

/* ---- Device store: device tables, families, key table, registry ---- */
#include "store/devices.h"
#include "store/keytable.h"
#include "store/linked_data.h"
#include "store/registry.h"
#include "store/valhelp.h"

/* ---- Device store: threads, start flags, sync status, data files, simple tables ---- */
#include "store/threads.h"
#include "store/startflags.h"
#include "store/datafiles.h"
#include "store/simpletables.h"
#include "store/confprof.h"
#include "store/agentver.h"
#include "store/usermods.h"
#include "store/dcl.h"
