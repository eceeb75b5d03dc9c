/* varistat.h -- the various values of a device's status report, by the names
 * the agent gives them. */
#pragma once

enum T_stat_various : int {
    SV_INVALID = 0, /* no name */
    SV_UPTIME = 1,
    SV_MEMTOTAL = 2,
    SV_MEMAVAIL = 3,
    SV_RUNPROC = 4,
    SV_ROOTAVAIL = 5,
    SV_LOADAVG = 6,
    SV_SNMPNAME = 7,
    SV_SYSCLOCK = 8,
    SV_SNMPHINT = 9,
};
