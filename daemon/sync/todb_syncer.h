/* todb_syncer.h -- the memory-to-database thread: every 4.096 s one cycle
 * writes the registry's changes, new devices, simple tables, profiles and
 * alert states to the database on the thread's own connection. */
#pragma once

#include <mysql.h>

/* Devices per registration insert. */
extern int sqlbatch_register;
/* Non-zero: the scan waits for a busy device's lock instead of passing it
 * over (the shutdown's drain, once no other thread takes device locks). */
extern int todb_scan_wait;

/* Thread entry; your_info is tdbs_thread. Ends with a heap int 0; its
 * connection is waited for while the database is away (thread_open_db). */
void* todb_syncer(void* your_info);

/* Fills allids and builds maxid_sql; done by the thread before its first cycle. */
void todb_prepare();
/* One cycle on db_conn; stack_top is the calling thread's stack top. */
void todb_cycle(void* stack_top, MYSQL* db_conn);

/* Registers the devices of reg_list: five inserts per batch, REG_IN_DB once
 * all five hold the batch, one EVENT_NEWDEV row per device. The number
 * registered. */
int todb_register(void* stack_top, MYSQL* db_conn);

/* NULL, or called on the cycle's connection after each timing stamp (with
 * its label) and after each registration insert ("devices", ...); tests
 * break the connection there. */
extern void (*todb_cycle_probe)(MYSQL* db, const char* where);
