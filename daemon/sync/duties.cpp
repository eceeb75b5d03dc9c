/* duties.cpp -- the periodic housekeeping of the main loop, scheduled by the
 * cycle counter c (0 on the first cycle, then 1..80000 wrapping to 1). */
#include "lifecycle.h"

#define STACKCHECK_PERIOD 1200
#define THROTTLE_FLUSH_PERIOD 60

int main_loop_duties(void* stack_top, int c, time_t started) {
    (void)started; /* the service lifetime is measured from it */
    if (c % STACKCHECK_PERIOD == 0)
        taviklib_stackcheck(stack_top, QDL_INFO, "main", __LINE__, 1);
    if (c % THROTTLE_FLUSH_PERIOD == 0)
        throttle_flush = 1;
    return 0;
}
