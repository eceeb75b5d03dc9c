/* alerteval.h -- what the rest of the daemon calls of the alerts and the
 * statistics: evaluating one alert and the statistics thread; the alerts'
 * configuration is read through alerts.h. */
#pragma once

#include <mysql.h>

#include "alerts.h"

/* Evaluates alert alert_index; the caller holds its lock and, for a group
 * alert, its group's lock (taken first). 0 evaluated; QRV_EINVAL index out of
 * range; QRV_ENOTREADY not active; QRV_EEMPTY no target or no target type;
 * QRV_EAUTH disabled; QRV_EINVDATA a target type and quantity not allowed
 * together (every type but the two targets), or the target group unknown. */
int alert_evaluate(MYSQL* db_conn, int alert_index);

/* Thread entry; your_info is stat_thread. Every cycle idles 15 s, then takes
 * the devices' new values; a stop gets one last pass. Ends with a heap int:
 * 0, or QRV_EINIT when its connection cannot be opened (through thread_die). */
void* stat_cruncher(void* your_info);
