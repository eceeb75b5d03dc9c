/* duties.cpp -- the periodic housekeeping of the main loop, scheduled by the
 * cycle counter c (0 on the first cycle, then 1..80000 wrapping to 1). */
#include "lifecycle.h"

#define STACKCHECK_PERIOD 1200
#define THROTTLE_FLUSH_PERIOD 60
#define SERVICE_TTL_DEFAULT 24 /* hours, as the option's compiled-in value */

/* The daemon ends itself after SERVICE_TTL hours, so that the service manager
 * starts it anew with fresh database maintenance. */
static int service_lifetime_over(time_t started) {
    int hours = get_config_int(QOPT_TTL, QD_VERSION, SERVICE_TTL_DEFAULT);
    if (started + (time_t)hours * 3600 >= time(nullptr))
        return 0;
    stop = 1;
    quvlib_debug_area(0, QDA_APPSYS, QDL_WARN | QDL_NOTHROTTLE,
                      "Periodir service restart for DB maintenance (after %d hours as configured).",
                      hours);
    return 1;
}

int main_loop_duties(void* stack_top, int c, time_t started) {
    if (c % STACKCHECK_PERIOD == 0)
        taviklib_stackcheck(stack_top, QDL_INFO, "main", __LINE__, 1);
    if (service_lifetime_over(started))
        return 1; /* no further duty, no flag handling, no pause */
    if (c % THROTTLE_FLUSH_PERIOD == 0)
        throttle_flush = 1;
    return 0;
}
