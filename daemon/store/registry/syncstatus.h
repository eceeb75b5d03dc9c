/* syncstatus.h -- a device's synchronisation state and the one state machine
 * that moves it: every part that learns whether a device agrees with what the
 * daemon wants it to have reports an action, a data verdict and the export
 * kinds concerned. */
#pragma once

#include "tw_common.h"

/* Held in the device record (sync_status). */
enum T_sync_status : int {
    SS_NONE = 0, /* nothing known yet */
    SS_REG = 1,  /* registered, no verdict yet */
    SS_PEND = 2, /* never entered; a device found in it moves to SS_ERR */
    SS_SYNC = 3, /* in sync */
    SS_TBS = 4,  /* to be synced: something waits for export */
    SS_ERR = 5,  /* the device refuses what was exported */
    SS_MAX = 6,  /* an event was not processed; never stored */
};

/* Where the knowledge came from. */
enum T_sync_action : int {
    SA_NEWDEV = 0,    /* the device registers */
    SA_DBREAD = 1,    /* the registry load at start-up */
    SA_DEVUPD = 2,    /* data from the device */
    SA_DBUPD = 3,     /* data change from the database or the daemon */
    SA_DEVCFG = 4,    /* configuration from the device */
    SA_DBCFG = 5,     /* configuration change from the database or the daemon */
    SA_STATCHECK = 6, /* the statistics thread's visit; changes nothing */
};

/* Verdict on the data. */
enum T_sync_data : int {
    SD_SYNC = 0,       /* agrees */
    SD_NOSYNC = 1,     /* disagrees */
    SD_NOSYNC_YET = 2, /* disagrees, still within tolerance */
    SD_UNKW = 3,       /* unknown */
};

/* Export kinds, the bits of sync_status_process's et. */
enum T_export_type : int {
    ET_DATA = 1, /* device data keys */
    ET_RCFG = 2, /* configuration */
};

/* Names by state, SS_NONE..SS_MAX. */
extern const char* const G_sync_statuses[SS_MAX + 1];

/* Applies one event to device devidx; the caller holds its update lock.
 * srcnote (may be NULL) is for the log. The state after the event, or SS_MAX
 * when the slot is unused or the combination is not handled (then nothing
 * changed). */
T_sync_status sync_status_process(T_devid devidx, T_sync_action sa, T_sync_data sd,
                                  const char* srcnote, int et);
