/* startflags.h -- the start sequence of the threads: each raises its flag
 * once its part is done; a thread that needs flag N waits for flags 0..N. */
#pragma once

#include <pthread.h>

enum T_init_flags : int {
    INIT_INIT = 0,     /* the start-up: the six worker threads exist */
    INIT_DBREAD = 1,   /* fromdb_syncer: the registry is loaded */
    INIT_TUNNELS = 2,  /* tunnellar: the tunnels are restored */
    INIT_ALLGREEN = 2, /* the last flag */
};

/* One bit per flag; bits are only ever set. Guarded by initflags_lock. */
extern int init_flags;
extern pthread_mutex_t initflags_lock;

/* Raises one flag (0..INIT_ALLGREEN). */
void initcounter_add(int flag);
/* 0 once flags 0..sequence are all set; blocking waits for it, checking once a
 * second, else QRV_ENOTREADY at once. QRV_EINVAL for a sequence outside the flags. */
int initcounter_check(const char* name, int sequence, int blocking);
