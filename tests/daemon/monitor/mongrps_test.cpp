/* mongrps_test.cpp -- the monitoring-group refresh against the private
 * server: the list merged with monitoring_groups, members re-read by count
 * or on the big cycle, leavers taken out of their group's alerts, numbers
 * that name no device ignored, and readers walking the list while a
 * refresh appends. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/logfile.h"
#include "alerts.h"
#include "mongrps.h"
#include "testdb.h"

namespace {

/* Lists of earlier cases: kept reachable, as the daemon keeps its records. */
std::vector<T_mongrp*>* earlier_lists = new std::vector<T_mongrp*>;
void new_list() {
    if (mongrps)
        earlier_lists->push_back(mongrps);
    mongrps = nullptr;
}

class Groups : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        LogFileTest::SetUp();
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        testdb_exec(db, "DELETE FROM monitoring_group_device_map");
        testdb_exec(db, "DELETE FROM monitoring_groups");
        new_list(); /* each case starts a list of its own */
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
        LogFileTest::TearDown();
    }
    void db_groups(const std::vector<int>& ids) {
        testdb_exec(db, "DELETE FROM monitoring_groups");
        for (int id : ids)
            testdb_exec(db, "INSERT INTO monitoring_groups (id) VALUES (" + std::to_string(id) + ")");
    }
    void db_member(int g, long d) {
        testdb_exec(db, "INSERT INTO monitoring_group_device_map VALUES (" + std::to_string(g) +
                            "," + std::to_string(d) + ")");
    }
    static std::string live() {
        std::string s;
        for (T_mongrp* g = mongrp_first(); g; g = mongrp_next(g))
            s += std::to_string(g->id) + (g->dead.load() ? "x " : " ");
        return s;
    }
    static T_mongrp* group(int id) {
        for (T_mongrp* g = mongrp_first(); g; g = mongrp_next(g))
            if (g->id == id && !g->dead.load())
                return g;
        return nullptr;
    }
    static std::vector<T_devid> members(T_mongrp* g) {
        std::vector<T_devid> out;
        pthread_mutex_lock(&g->lock);
        for (auto& e : *g->devices)
            out.push_back(e.first);
        pthread_mutex_unlock(&g->lock);
        return out;
    }
};

TEST_F(Groups, ListMergedWithDatabase) {
    struct {
        std::vector<int> list, db;
        MYSQL* conn; /* nullptr: the failing query */
        int result;
        const char* after;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3}, db, 0, "1 2 3 4x "},
        {{1, 2, 3}, {1, 3}, db, 0, "1 2x 3 "},
        {{1, 2}, {1, 2, 5}, db, 1, "1 2 5 "}, /* 5's members read in the same cycle */
        {{1, 2}, {}, db, QRV_EEMPTY, "1 2 "},
        {{1, 2}, {1}, nullptr, QRV_EDBQ, "1 2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        new_list();
        for (int id : c.list)
            mongrp_append((uint16_t)id);
        db_groups(c.db);
        testdb_exec(db, "DELETE FROM monitoring_group_device_map");
        db_member(5, 42);
        EXPECT_EQ(mongrp_refresh(c.conn, CRUNCH_PARTSTAT), c.result);
        EXPECT_EQ(live(), c.after);
        if (T_mongrp* g5 = group(5)) {
            EXPECT_EQ(members(g5), std::vector<T_devid>{42});
        }
    }
}

TEST_F(Groups, MembersByCountOrBigCycle) {
    for (int id : {1, 2})
        mongrp_append((uint16_t)id);
    db_groups({1, 2});
    for (int d = 1; d <= 10; d++)
        db_member(2, 100 + d);
    /* Numbers that name no device: ignored, and 65637 is not taken as 101. */
    db_member(2, 0);
    db_member(2, 65637);
    db_member(2, 65535);
    T_mongrp* g = group(2);
    ASSERT_NE(g, nullptr);
    quvlib_debug_area_set_level(QDA_GROUP, QDL_INFO);
    EXPECT_EQ(mongrp_refresh(db, CRUNCH_PARTSTAT), 1);
    EXPECT_EQ(members(g).size(), 10u);
    EXPECT_EQ(members(g).front(), 101);

    /* An alert on group 2 that holds device 110, and one on group 3. */
    testdb_exec(db, "DELETE FROM alerts");
    testdb_exec(db, "INSERT INTO alerts (id, target_type, target_spec, target_mongrp_id, version) "
                    "VALUES (801, 4, 4, 2, 1), (802, 4, 4, 3, 1)");
    ASSERT_EQ(update_alerts_config(db, 0, 1, 0), 0);
    T_alert *mine = nullptr, *other = nullptr;
    for (int i = 0; i < alert_elems.load(); i++) {
        if (alerts[i].dbid == 801)
            mine = &alerts[i];
        if (alerts[i].dbid == 802)
            other = &alerts[i];
    }
    ASSERT_TRUE(mine && other);
    for (T_alert* a : {mine, other}) {
        (*a->triggered_devices)[110] = 110;
        (*a->past_devices)[110] = 110;
    }
    /* Drop the out-of-range rows so that the row count equals the members. */
    testdb_exec(db, "DELETE FROM monitoring_group_device_map WHERE id_device NOT BETWEEN 1 AND 65534");
    EXPECT_EQ(mongrp_refresh(db, CRUNCH_PARTSTAT), 0); /* 10 rows, 10 members: nothing */

    /* 10 to 9: re-read on the next small cycle, 110 leaves group and alert. */
    testdb_exec(db, "DELETE FROM monitoring_group_device_map WHERE id_device = 110");
    EXPECT_EQ(mongrp_refresh(db, CRUNCH_PARTSTAT), 1);
    EXPECT_EQ(members(g).size(), 9u);
    EXPECT_EQ(mine->triggered_devices->count(110) + mine->past_devices->count(110), 0u);
    EXPECT_EQ(other->triggered_devices->count(110) + other->past_devices->count(110), 2u);

    /* A swap keeps the count: seen on the big cycle only. */
    testdb_exec(db, "UPDATE monitoring_group_device_map SET id_device = 200 WHERE id_device = 101");
    EXPECT_EQ(mongrp_refresh(db, CRUNCH_PARTSTAT), 0);
    EXPECT_EQ(members(g).front(), 101);
    EXPECT_EQ(mongrp_refresh(db, CRUNCH_BIGSTAT), 1);
    EXPECT_EQ(members(g).front(), 102);
    EXPECT_EQ(members(g).back(), 200);
    EXPECT_TRUE(re_search(read_file(path), "Monitoring groups \\(#1\\) re-read from DB\\."));
    for (auto& e : *g->devices)
        EXPECT_EQ(e.second, e.first); /* values are the device numbers again */
}

/* Readers walk the list and copy members while refreshes append groups and
 * rewrite members; ThreadSanitizer watches. */
TEST_F(Groups, ReadersDuringRefresh) {
    mongrp_append(1);
    std::vector<int> ids = {1};
    db_groups(ids);
    std::atomic<bool> done{false};
    std::atomic<long> copied{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!done.load()) {
                for (T_mongrp* g = mongrp_first(); g; g = mongrp_next(g)) {
                    if (g->dead.load())
                        continue;
                    pthread_mutex_lock(&g->lock);
                    std::vector<T_device_presence::T_entry> copy = g->devices->v;
                    pthread_mutex_unlock(&g->lock);
                    copied += (long)copy.size();
                }
            }
        });
    for (int round = 2; round <= 30; round++) {
        ids.push_back(round);
        testdb_exec(db, "INSERT INTO monitoring_groups (id) VALUES (" + std::to_string(round) + ")");
        db_member(round, round);
        db_member(round - 1, 1000 + round);
        ASSERT_GE(mongrp_refresh(db, round % 5 ? CRUNCH_PARTSTAT : CRUNCH_BIGSTAT), 1);
    }
    done.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_GT(copied.load(), 0);
    EXPECT_EQ(live().size(), std::string("1 2 3 4 5 6 7 8 9 ").size() + 21 * 3);
    EXPECT_EQ(members(group(29)).size(), 2u);
}

} // namespace
