/* ws_monitor.h -- the monitoring webservices: the dashboard, an alert's
 * devices, clearing an alert, a group's subset and the group-alert
 * exclusion of devices. */
#pragma once

#include "webservice.h"

int ws_dashb(T_wsreq* ws);
int ws_altrd(T_wsreq* ws);
int ws_alpad(T_wsreq* ws);
int ws_clral(T_wsreq* ws);
int ws_mgget(T_wsreq* ws);
/* An exclusion is kept in memory only: until the device's system labels
 * change or the daemon restarts. */
int ws_align(T_wsreq* ws);
