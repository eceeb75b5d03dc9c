/* profvals.h -- a configuration profile's own values in config_values, one
 * row per key: written as a replacement of the profile's rows (or of the
 * changed keys' rows), read back into the profile. */
#pragma once

#include <mysql.h>

#include "tavikw.h"

/* Rows per insert statement. */
extern int sqlbatch_profupd;
/* Profiles replaced per transaction by one write call. */
#define CPV_PROFILES_PER_COMMIT 250
/* Changed keys named by one delete statement. */
#define CPV_DELETE_KEYS 1000

/* US_DEVICE writes the profile's values, US_USER reads them back.
 * -1 no profile or connection, or another src; QRV_EINIT no database id;
 * QRV_EEMPTY no value map; QRV_EDBQ a query failed. Writing: 0 done or
 * nothing to do, QRV_ENOTREADY a key is not yet in the database, or the
 * executor's code; the stored rows change only when the whole new set is
 * committed. Reading: the number of values when the map was replaced, 0 when
 * unchanged or emptied, QRV_EINVDATA a row names a key unknown in memory. */
int conf_profile_values_sync(void* memin_stack_top, MYSQL* db_conn, T_profile* profile,
                             T_upd_source src);

/* Writes the values of count profiles, CPV_PROFILES_PER_COMMIT to a
 * transaction; results[i] is what conf_profile_values_sync would answer for
 * profiles[i]. A written profile is marked synced unless its values changed
 * meanwhile; callers do not set the mark. The number of profiles written;
 * -1 without connection or arrays. */
int conf_profile_values_write(void* memin_stack_top, MYSQL* db_conn, T_profile* const* profiles,
                              int count, int* results);

/* Points between the statements of a replace, for conf_values_write_probe. */
enum T_cpv_step : int {
    CPV_DELETED = 1, /* after the deletes */
    CPV_BATCH = 2,   /* after each insert batch */
    CPV_COMMIT = 3,  /* before the commit */
};
/* NULL, or called at each step on the writing connection; tests break the
 * connection there. */
extern void (*conf_values_write_probe)(MYSQL* db, T_cpv_step step);
