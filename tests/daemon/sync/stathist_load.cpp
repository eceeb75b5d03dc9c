/* stathist_load.cpp -- the history restart test's fresh process: the full
 * load, the device's statistics as restored, then more samples and the
 * statistics again. argv: log file, device, first sample, sample count. */
#include <cstdlib>

#include "fromdb.h"
#include "mongrps.h"
#include "stathist.h"
#include "testdb.h"

int main(int argc, char** argv) {
    int stack_marker = 0;
    if (argc < 5 || quvlib_debug_init(argv[1], QDL_NOTE, 0, 0, 300) != 0)
        return 2;
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, nullptr, TESTDB_USER, TESTDB_PASS, TESTDB_NAME, 0,
                            getenv("MYSQL_UNIX_PORT"), 0))
        return 3;
    T_devid d = (T_devid)atoi(argv[2]);
    init_device_locks();
    aprof_create(1, "Default", 10, 260, 10, 60, 30, 5, 5, 1, 0);
    mongrp_append(1);
    T_thread_info ti{};
    pthread_mutex_lock(&newdevice_lock);
    int rv = fromdb_sync(&stack_marker, &ti, db, 1, 0, 0);
    pthread_mutex_unlock(&newdevice_lock);
    printf("load %d\n%s", rv, sh_dump(d).c_str());
    /* Restored statistics wait one period from the load. */
    T_stat_rows h{};
    sh_samples(db, &h, d, atoi(argv[3]), atoi(argv[4]), time(nullptr) + 301);
    printf("after\n%s", sh_dump(d).c_str());
    quvlib_free(h.rows, nullptr);
    mysql_close(db);
    quvlib_debug_close();
    return rv == 0 ? 0 : 1;
}
