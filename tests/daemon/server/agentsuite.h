/* agentsuite.h -- the agent protocol behind two real listener threads in a
 * test process, on the test configuration: what a suite sets up once and
 * stops at its end. */
#pragma once

#include <gtest/gtest.h>

#include "listeners.h"
#include "mongrps.h"
#include "registry.h"

/* Library, locks, start flags, change log, the all-devices group, and two
 * listeners on a free port that are listening on return. before_listen, when
 * given, runs before the listeners start (log levels, which they read). */
inline void agent_suite_up(const char* name, void (*before_listen)() = nullptr) {
    setenv("TAVIKPATH", TAVIK_FIXTURE_CONF, 1);
    ASSERT_EQ(quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300), 0);
    init_device_locks();
    for (int f = 0; f <= INIT_ALLGREEN; f++)
        initcounter_add(f);
    MYSQL* db = open_db(name, "setup", QDL_ERR, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dcl_init(db), 0);
    close_db(name, "setup", &db);
    mongrp_append(1);
    stop.store(0);
    if (before_listen)
        before_listen();
    listen_port = free_port();
    ASSERT_TRUE(listeners_start(2));
    for (int t = 0; t < 1000 && !(std::atomic_ref<int>(listener_threads[0].active).load() &&
                                  std::atomic_ref<int>(listener_threads[1].active).load());
         t++)
        usleep(10000);
}

inline void agent_suite_down() {
    EXPECT_EQ(listeners_finish(2), std::vector<int>(2, 0));
}
