/* thread_db.cpp -- the connection of a worker thread, opened with retries:
 * a database that is away while a thread connects is waited for, so that an
 * outage never stops the daemon. */
#include <ctime>

#include "threads.h"

#define THREAD_DB_RETRY 5 /* seconds between tries */

static bool told_to_stop(T_thread_info* ti) {
    return stop.load() || thread_stt(ti) == STT_TERMINATE;
}

MYSQL* thread_open_db(T_thread_info* ti, const char* caller, int transaction) {
    time_t first = 0;
    int tries = 0;
    while (!told_to_stop(ti)) {
        /* The outage is logged by its first try only; the rest are debug. */
        MYSQL* db = open_db(caller, tries == 0 ? "retrying every 5 s" : nullptr,
                            tries == 0 ? (T_qdl)(QDL_ERR | QDL_NOTHROTTLE) : QDL_DEBUG,
                            transaction);
        if (db != nullptr) {
            if (tries > 0)
                quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, QDL_NOTE | QDL_NOTHROTTLE,
                                  "%s: DB connection opened after %d failed tries (%lld s).",
                                  caller, tries, (long long)(time(nullptr) - first));
            return db;
        }
        if (tries++ == 0)
            first = time(nullptr);
        /* A wake only brings the next try forward; a stop ends the wait. */
        thread_idlewait(ti, THREAD_DB_RETRY, 0);
    }
    return nullptr;
}
