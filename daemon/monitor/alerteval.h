/* alerteval.h -- what the rest of the daemon calls of the alerts and the
 * statistics: reading the alerts' configuration, evaluating one alert, and
 * the statistics thread. */
#pragma once

#include <mysql.h>

#include <atomic>
#include <cstdint>

/* Set whenever a changed alert was read; the main loop then evaluates on its
 * next cycle and clears it. */
extern std::atomic<uint16_t> alert_evaluate_now;

/* Reads the alerts rows (all with alertid 0, else that row): with update the
 * known alerts are refreshed, with readnew unknown ones appended. A changed
 * alert sets alert_evaluate_now and, when inactive, is activated again.
 * 0; QRV_EDBQ when the query fails; QRV_EINVDATA for an unexpected row count. */
int update_alerts_config(MYSQL* db_conn, int alertid, int readnew, int update);
/* Evaluates alert alert_index; the caller holds its lock and, for a group
 * alert, its group's lock (taken first). 0 evaluated; QRV_EINVAL index out of
 * range; QRV_ENOTREADY not active; QRV_EEMPTY no target or no target type;
 * QRV_EAUTH disabled; QRV_EINVDATA target group unknown; QRV_ENOTIMPLEMENTED
 * another target type. */
int alert_evaluate(MYSQL* db_conn, int alert_index);

/* Thread entry; your_info is stat_thread. Every cycle idles 15 s, then takes
 * the devices' new values; a stop gets one last pass. Ends with a heap int:
 * 0, or QRV_EINIT when its connection cannot be opened (through thread_die). */
void* stat_cruncher(void* your_info);
