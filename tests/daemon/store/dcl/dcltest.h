/* dcltest.h -- a change-log registry fresh for each test, and the test
 * configuration with the private InfluxDB's port. */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dcl.h"
#include "testdb.h"
#include "testutil.h"

/* A number value. */
inline T_var_value dcl_num(int n) {
    T_var_value v{};
    v.type = TVT_NUM;
    v.num = n;
    return v;
}

/* Frees everything the registry holds, then initialises it again from db. */
inline void dcl_fresh(MYSQL* db) {
    if (dcl.initialized) {
        for (T_dcl_structure& s : dcl.structures) {
            T_dcl_itemstore* first = s.handler_actual;
            for (T_dcl_itemstore* st = first; st != nullptr;) {
                for (int i = 0; i < st->size; i++)
                    if (st->elements[i].used && st->processed <= i) {
                        quvlib_free(st->elements[i].content.etxt, nullptr);
                        if (st->elements[i].content.value.type == TVT_STR)
                            quvlib_free(st->elements[i].content.value.str, nullptr);
                    }
                T_dcl_itemstore* next = st->next;
                quvlib_free(st->elements, nullptr);
                quvlib_free(st, nullptr);
                st = next == first ? nullptr : next;
            }
        }
        for (int i = 0; i < dcl.proc.taken; i++) {
            quvlib_free(dcl.proc.items[i].content.etxt, nullptr);
            if (dcl.proc.items[i].content.value.type == TVT_STR)
                quvlib_free(dcl.proc.items[i].content.value.str, nullptr);
        }
        quvlib_free(dcl.proc.items, nullptr);
        dcl.proc.items = nullptr;
        dcl.initialized = 0;
    }
    for (uint16_t& b : dcl_id_logcfg)
        b = 0;
    ASSERT_EQ(dcl_init(db), 0);
}

/* The test configuration, with DCL_INFLUX_PORT set to the private server's
 * and a stream backlog of 400000 records. */
class DclConfig {
  public:
    TempDir dir;
    DclConfig() {
        const char* port = getenv("TAVIK_INFLUX_PORT");
        std::string defs = read_file(std::string(TAVIK_FIXTURE_CONF) + "/base_defs");
        defs += std::string("\nDCL_INFLUX_PORT=") + (port ? port : "8086") + "\n";
        defs += "DCL_STREAM_BACKLOG=400000\n";
        write_file(dir.path + "/base_defs", defs);
        for (const char* f : {"tavikw.ini", "tavikw_debug.cfg"})
            write_file(dir.path + "/" + f, read_file(std::string(TAVIK_FIXTURE_CONF) + "/" + f));
        setenv("TAVIKPATH", dir.path.c_str(), 1);
    }
};
