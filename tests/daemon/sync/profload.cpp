/* profload.cpp -- a fresh process that reads the key groups, keys and
 * configuration profiles from the private server and prints one profile:
 * "master <id>" and its expanded values as KEY=value lines. argv[1]: the log
 * file, argv[2]: the profile's database id. Values are computed as at
 * start-up. Exit 0 when it was read. */
#include <cstdio>
#include <cstdlib>

#include "confprof.h"
#include "simpletable_sync.h"
#include "testdb.h"

int main(int argc, char** argv) {
    if (argc < 3 || quvlib_debug_init(argv[1], QDL_NOTE, 0, 0, 300) != 0)
        return 2;
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, nullptr, TESTDB_USER, TESTDB_PASS, TESTDB_NAME, 0,
                            getenv("MYSQL_UNIX_PORT"), 0))
        return 3;
    for (T_sqltable t : {DT_CONF_GROUPS, DT_CONF_KEYS, DT_CONF_PROFILES})
        if (simpletable_sync(nullptr, "profload", "read", db, t, DBSF_FROM, -1, nullptr) != 0)
            return 4;
    int id = atoi(argv[2]);
    if (conf_profile_dbiidx.count(id) == 0)
        return 5;
    T_profile* p = get_cp_ptr(conf_profile_dbiidx[id], 0);
    T_map_intstr values;
    if (p == nullptr || conf_profile_values_recompute(p, 1, 0) != 0 ||
        cp_copy_values(p, 1, &values) != 0)
        return 6;
    char* text = dump_profile(&values);
    printf("master %d\n%s\n", p->master_id, text);
    quvlib_free(text, nullptr);
    mysql_close(db);
    quvlib_debug_close();
    return 0;
}
