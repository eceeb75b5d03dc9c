/* roundtrip_load.cpp -- the round-trip test's fresh process: the registries
 * the start-up holds, the full load, every device of the round trip printed
 * on standard output, then one write-back cycle on the same connection (the
 * test counts what it writes). argv[1]: the log file; argv[2] and argv[3],
 * when given: the first and last device printed instead. Exit 0 when the
 * load and the cycle ran. */
#include <cstdlib>

#include "fromdb.h"
#include "mongrps.h"
#include "roundtrip.h"
#include "testdb.h"
#include "todb_syncer.h"

int main(int argc, char** argv) {
    int stack_marker = 0;
    if (argc < 2 || quvlib_debug_init(argv[1], QDL_NOTE, 0, 0, 300) != 0)
        return 2;
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, nullptr, TESTDB_USER, TESTDB_PASS, TESTDB_NAME, 0,
                            getenv("MYSQL_UNIX_PORT"), 0))
        return 3;
    init_device_locks();
    rt_registries();
    mongrp_append(1);
    T_thread_info ti{};
    pthread_mutex_lock(&newdevice_lock);
    int rv = fromdb_sync(&stack_marker, &ti, db, 1, 0, 0);
    pthread_mutex_unlock(&newdevice_lock);
    printf("load %d\n", rv);
    int first = argc > 3 ? atoi(argv[2]) : 1, last = argc > 3 ? atoi(argv[3]) : RT_DEVICES;
    for (int i = first; i <= last && i < DEVID_SLOTS; i++)
        fputs(rt_dump((T_devid)i).c_str(), stdout);
    fflush(stdout);
    todb_prepare();
    todb_cycle(&stack_marker, db);
    mysql_close(db);
    quvlib_debug_close();
    return rv == 0 ? 0 : 1;
}
