/* alerteval.h -- what the rest of the daemon calls of the alerts:
 * evaluating one alert; the alerts' configuration is read through alerts.h,
 * the statistics thread is in cruncher.h. */
#pragma once

#include <mysql.h>

#include "alerts.h"

/* Evaluates alert alert_index; the caller holds its lock and, for a group
 * alert, its group's lock (taken first). 0 evaluated; QRV_EINVAL index out of
 * range; QRV_ENOTREADY not active; QRV_EEMPTY no target or no target type;
 * QRV_EAUTH disabled; QRV_EINVDATA a target type and quantity not allowed
 * together (every type but the two targets), or the target group unknown. */
int alert_evaluate(MYSQL* db_conn, int alert_index);
