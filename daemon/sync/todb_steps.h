/* todb_steps.h -- the write-back steps of the memory-to-database cycle that
 * follow the registration, each over one of the scan's work lists
 * (todb_lists.h). Each runs on the cycle's connection under todb_sync_lock,
 * only when its list is not empty and every simple-table push succeeded.
 * 0 or a negative T_qrv; the cycle goes on either way, so a step puts back
 * the marks of whatever it failed to write. */
#pragma once

#include <mysql.h>

/* Key values and custom values of data_list. */
int todb_write_keys(void* stack_top, MYSQL* db_conn);
/* Various statistics of vari_list. */
int todb_write_varistat(void* stack_top, MYSQL* db_conn);
/* Rows for the interfaces of netdev_newlist. */
int todb_write_netdev_new(void* stack_top, MYSQL* db_conn);
/* Active flags of netdev_droplist. */
int todb_write_netdev_active(void* stack_top, MYSQL* db_conn);
/* Data of netdev_updlist. */
int todb_write_netdev_upd(void* stack_top, MYSQL* db_conn);
/* Interface data versions of the devices of netdev_droplist. */
int todb_write_netdev_dataver(void* stack_top, MYSQL* db_conn);
/* User-module lists of umod_list. */
int todb_write_umods(void* stack_top, MYSQL* db_conn);

/* Rows per statement of the steps above (the key step's is in todb_keys.h). */
extern int sqlbatch_vstat; /* devices, statistics */
extern int sqlbatch_nnlc;  /* new interfaces */
extern int sqlbatch_ndlc;  /* active flags */
extern int sqlbatch_nulc;  /* interface updates */
extern int sqlbatch_umadd; /* module additions */
extern int sqlbatch_umdel; /* module removals */
