/* startup.cpp -- start-up, shutdown and teardown of the daemon. */
#include "lifecycle.h"

int quvex_init(void* stack_top, T_qdl* debug_level, T_qdl* debug_level_allareas) {
    (void)stack_top;
    if (debug_level != nullptr)
        quvlib_debug_area_set_level(QDA_GENERIC, *debug_level);
    if (debug_level_allareas != nullptr)
        quvlib_debug_area_set_level(QDA_ALL, *debug_level_allareas);
    return QRV_OK;
}

void quvex_shutdown() {
    quvlib_debug_area(0, QDA_APPSYS, QDL_NOTE | QDL_NOTHROTTLE, "Tavikwatch is shutting down...");
}

void quvex_teardown() {
    quvlib_debug_close();
}
