/* simpletables_test.cpp -- the registry of the small mirrored tables, its
 * counters, the string tables (also filled from two threads at once) and the
 * marking of written elements. */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "../../../lib/logfile.h"
#include "agentver.h"
#include "confprof.h"
#include "dcl.h"
#include "registry.h"
#include "simpletables.h"
#include "usermods.h"

namespace {

/* Empties a string table and its row's counters. */
void reset_strtable(T_sqltable table, T_strint_array** array, T_map_strint& map) {
    // The element count bounds this loop, so the counter may be zeroed only after the strings are
    // freed.
    for (int i = 0; i < simpletable_elems(table); i++)
        quvlib_free((*array)[i].string, nullptr);
    quvlib_free(*array, nullptr);
    *array = nullptr;
    // Entries left in the map would hand out indexes into the freed array.
    map.clear();
    // With three arguments the function sets the counter, with one it reads it. The last argument
    // is 0 because the caller does not hold the table's lock.
    simpletable_elems(table, 0, 0);
    simpletable_elems_dbsynced(table, 0, 0);
}

} // namespace

// Empties both string tables before and after each case, so indexes start from 0 whatever ran
// earlier and no names leak into later cases.
class SimpleTables : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_PROF] = QDL_DEBUG;
        debuglevels[QDAL_DBQ] = QDL_DEBUG;
        reset_strtable(DT_FWFNAMES, &fwfnames, fwfname_map);
        reset_strtable(DT_MODELS, &modelnames, modelname_map);
    }
    void TearDown() override {
        reset_strtable(DT_FWFNAMES, &fwfnames, fwfname_map);
        reset_strtable(DT_MODELS, &modelnames, modelname_map);
        LogFileTest::TearDown();
    }
};

// Pins the registry row by row, order included. It also expects zero counters, so cases that
// change a counter of the global registry have to set it back.
TEST(SimpleTableRegistry, RowsInOrder) {
    const struct {
        T_sqltable table;
        int flags, min_unsynced, memonly, fatal, reset_when, cols;
        const char* first_col;
        const char* last_col;
    } rows[] = {
        {DT_FWFNAMES, 0x0b, 1, 0, 1, 1, 2, "id", "fwfname"},
        {DT_CONF_KEYS, 0x0b, 0, 0, 0, 5, 3, "id", "group_name"},
        {DT_CONF_GROUPS, 0x0b, 0, 0, 0, 5, 2, "id", "group_name"},
        {DT_CONF_PROFILES, 0x47, 0, 0, 0, 5, 7, "id", "fwfname"},
        {DT_AGENT_VERSIONS, 0x0b, 3, 1, 1, 1, 6, "id", "actual"},
        {DT_DCL, 0x09, 0, 0, 0, 1, 7, "source", "change_timestamp"},
        {DT_UMS, 0x03, 1, 1, 1, 1, 7, "id", "hidden"},
        {DT_APROF, 0x07, 3, 0, 1, 2, 10, "id", "system"},
        {DT_SIM_CARDS, 0x03, 0, 0, 1, 1, 4, "id", "last_seen_date"},
        {DT_CUSTOM_SCRIPTS, 0x386, 0, 0, 0, 5, 4, "id", "deleted"},
        {DT_SNMP_REQS, 0x01, 0, 0, 1, 1, 2, "address", "community_string"},
        {DT_MODELS, 0x0b, 0, 0, 1, 1, 2, "id", "model"},
    };
    // Row i here is compared with ssqltbl[i], so the list above needs one entry per registered
    // table, SIMPLETABLES in all, in registry order.
    for (int i = 0; i < SIMPLETABLES; i++) {
        const T_sql_simpletable& r = ssqltbl[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.tablename, rows[i].table);
        // The lookup must return the registry's own row and not a copy, because the counters are
        // kept in it.
        EXPECT_EQ(simpletable_get(rows[i].table), &ssqltbl[i]);
        EXPECT_EQ(r.dbsync_flags, rows[i].flags);
        EXPECT_EQ(r.minimal_unsynced_index, rows[i].min_unsynced);
        EXPECT_EQ(r.memonly_elems, rows[i].memonly);
        EXPECT_EQ(r.fatal, rows[i].fatal);
        EXPECT_EQ(r.reset_when, rows[i].reset_when);
        // Asserted because the count is used as an index right below and as the bound of the
        // column loop.
        ASSERT_EQ(r.cols_elems, rows[i].cols);
        EXPECT_STREQ(r.cols[0].altname, rows[i].first_col);
        EXPECT_STREQ(r.cols[r.cols_elems - 1].altname, rows[i].last_col);
        for (int c = 0; c < r.cols_elems; c++) {
            /* Both descriptions name the same column with the same type. */
            EXPECT_STREQ(r.columns[c].columnname, r.cols[c].altname);
            EXPECT_EQ(r.columns[c].valtype, r.cols[c].value.type);
            // The registry describes columns without binding them to data, so no array is
            // attached.
            EXPECT_EQ(r.columns[c].array_start, nullptr);
            bool text = r.cols[c].value.type == TVT_STR;
            // Numbers take 4 bytes. Longs and string pointers take 8, for example last_seen_date
            // of the SIM cards.
            EXPECT_EQ(r.columns[c].element_size, r.cols[c].value.type == TVT_NUM ? 4u : 8u);
            // The cast gives 255 the same signedness as a plain char. Where char is signed both
            // sides are -1, while a bare 255 would not match.
            EXPECT_EQ(r.columns[c].indicator, text ? (char)255 : 0);
        }
        EXPECT_EQ(r.elems, 0);
        EXPECT_EQ(r.elems_dbsynced, 0);
        EXPECT_EQ(r.last_read, 0);
    }
}

// Reading and writing use two separate flag sets, held in cols and columns, so a flag added to one
// side does not appear on the other. Each entry states both sides, since they may differ on
// purpose.
TEST(SimpleTableRegistry, ColumnFlagsBothWays) {
    const struct {
        T_sqltable table;
        int col;
        const char* name;
        T_valtype type;
        int read_flags;  /* T_value_flags */
        int write_flags; /* T_prepstuffer_flags */
    } cols[] = {
        {DT_CONF_PROFILES, 0, "id", TVT_NUM, VFLAG_FROMDB_ONLY, PSF_FROMDB_ONLY},
        {DT_CONF_PROFILES, 6, "fwfname", TVT_NUM, VFLAG_ZERO_IS_NULL, PSF_ZERO_IS_NULL},
        {DT_AGENT_VERSIONS, 1, "dev_type", TVT_NUM, VFLAG_ZERO_IS_NULL, PSF_ZERO_IS_NULL},
        {DT_DCL, 4, "extra_txt", TVT_STR, 0, PSF_ZERO_IS_NULL}, /* NULL on writing only */
        {DT_DCL, 6, "change_timestamp", TVT_LONG, VFLAG_ZERO_IS_NULL | VFLAG_UNIXTIME,
         PSF_ZERO_IS_NULL | PSF_UNIXTIME},
        {DT_APROF, 1, "profile_name", TVT_STR, VFLAG_FROMDB_ONLY, PSF_FROMDB_ONLY},
        {DT_APROF, 8, "connfail_tolerance", TVT_NUM, 0, 0},
        {DT_SIM_CARDS, 3, "last_seen_date", TVT_LONG, VFLAG_UNIXTIME, PSF_UNIXTIME},
        {DT_CUSTOM_SCRIPTS, 1, "code", TVT_STR, VFLAG_FROMDB_ONLY, PSF_FROMDB_ONLY},
        {DT_SNMP_REQS, 1, "community_string", TVT_STR, 0, PSF_ZERO_IS_NULL},
        {DT_UMS, 2, "versionstring", TVT_STR, 0, 0},
    };
    for (const auto& c : cols) {
        const T_sql_simpletable* r = simpletable_get(c.table);
        // Stops the case before a null row is dereferenced below.
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->cols[c.col].altname, c.name);
        EXPECT_EQ(r->cols[c.col].value.type, c.type) << c.name;
        EXPECT_EQ(r->cols[c.col].value.flags, c.read_flags) << c.name;
        EXPECT_EQ(r->columns[c.col].flags, c.write_flags) << c.name;
    }
}

// Tables outside the registry have no counter and no lock. The calls must then do nothing and
// return 0, and adding a name must fail without allocating the array.
TEST_F(SimpleTables, UnregisteredTableDoesNothing) {
    EXPECT_EQ(simpletable_get(DT_DEVICES), nullptr);
    EXPECT_EQ(simpletable_get(DT_NONE), nullptr);
    EXPECT_EQ(simpletable_lock(DT_DEVICES), 0);
    EXPECT_EQ(simpletable_unlock(DT_DEVICES), 0);
    // The 5 has nowhere to go, so both setting and adding return 0 and the later read is 0 as
    // well.
    EXPECT_EQ(simpletable_elems(DT_DEVICES, 5, 0), 0);
    EXPECT_EQ(simpletable_elems_inc(DT_DEVICES, 5, 0), 0);
    EXPECT_EQ(simpletable_elems(DT_DEVICES), 0);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_DEVICES), 0);
    T_strint_array* arr = nullptr;
    T_map_strint map;
    EXPECT_EQ(add_name_in_simpletable_strint(DT_DEVICES, &arr, &map, "x", 1, 0, 0), QRV_EINVAL);
    EXPECT_EQ(arr, nullptr);
}

// Follows one table's two counters through numbers: 7 + 2 = 9 elements, and 3 + 1 - 2 = 2 stored
// ones. Taking 5 from those 2 must then end at 0 and leave a log line.
TEST_F(SimpleTables, CountersAndTheClampedDecrement) {
    simpletable_elems(DT_SNMP_REQS, 7, 0);
    simpletable_elems_inc(DT_SNMP_REQS, 2, 0);
    EXPECT_EQ(simpletable_elems(DT_SNMP_REQS), 9);
    simpletable_lock(DT_SNMP_REQS);
    // The last argument is 1 because the lock is already held here. The calls outside the locked
    // part pass 0.
    simpletable_elems_dbsynced(DT_SNMP_REQS, 3, 1);
    simpletable_unlock(DT_SNMP_REQS);
    simpletable_elems_dbsynced_inc("test", "1", DT_SNMP_REQS, 1, 0);
    simpletable_elems_dbsynced_dec("test", "2", DT_SNMP_REQS, 2, 0);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_SNMP_REQS), 2);
    EXPECT_TRUE(with("Attempt to decrement").empty());

    // The first two arguments name the caller and its position. They serve the log line alone,
    // where they appear as [77]:caller_fn.
    simpletable_elems_dbsynced_dec("caller_fn", "77", DT_SNMP_REQS, 5, 0);
    EXPECT_EQ(simpletable_elems_dbsynced(DT_SNMP_REQS), 0);
    EXPECT_EQ(with("simpletable_elems_dbsynced_dec: Attempt to decrement below 0, TW callstack: "
                   "simpletable_elems_dbsynced_dec,[77]:caller_fn.")
                  .size(),
              1u);
    // The registry is global, and RowsInOrder expects these counters to be 0.
    simpletable_elems(DT_SNMP_REQS, 0, 0);
    simpletable_elems_dbsynced(DT_SNMP_REQS, 0, 0);
}

TEST_F(SimpleTables, StringTablesGiveOneIndexPerName) {
    // The three numbers at the end ask to create a missing name, not to mark it as stored, and say
    // that the lock is not held. A name seen before gives back its first index, so fw-a.bin is 0
    // both times and the count stays at 2.
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, "fw-a.bin", 1, 0, 0),
        0);
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, "fw-b.bin", 1, 0, 0),
        1);
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, "fw-a.bin", 1, 0, 0),
        0);
    EXPECT_EQ(simpletable_elems(DT_FWFNAMES), 2);
    EXPECT_STREQ(fwfnames[1].string, "fw-b.bin");
    // Zero means not yet stored in the database; a stored name holds its id here.
    EXPECT_EQ(fwfnames[0].synced, 0u);

    /* Looking up only, and bad arguments. */
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, "fw-c.bin", 0, 0, 0),
        QRV_ENOMATCH);
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, "fw-b.bin", 0, 0, 0),
        1);
    EXPECT_EQ(simpletable_elems(DT_FWFNAMES), 2);
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, nullptr, 1, 0, 0),
        QRV_EINVAL);
    EXPECT_EQ(add_name_in_simpletable_strint(DT_FWFNAMES, nullptr, &fwfname_map, "x", 1, 0, 0),
              QRV_EINVAL);
    EXPECT_EQ(add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, nullptr, "x", 1, 0, 0),
              QRV_EINVAL);

    /* As read from the database: marked stored at once. */
    simpletable_lock(DT_MODELS);
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_MODELS, &modelnames, &modelname_map, "RUT955", 1, 1, 1),
        0);
    simpletable_unlock(DT_MODELS);
    EXPECT_EQ(modelnames[0].synced, 1u);
    EXPECT_EQ(
        add_name_in_simpletable_strint(DT_MODELS, &modelnames, &modelname_map, "unknown", 0, 0, 0),
        QRV_ENOMATCH);
    EXPECT_EQ(simpletable_elems(DT_MODELS), 1);
}

// Ids must be kept at full width. 65536 cut to 16 bits is 0, which would read as not stored, and
// 70000 would turn into 4464.
TEST_F(SimpleTables, MarkingStringTablesKeepsWholeIds) {
    for (const char* n : {"a", "b", "c"})
        add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, n, 1, 0, 0);
    add_name_in_simpletable_strint(DT_MODELS, &modelnames, &modelname_map, "m", 1, 0, 0);
    simpletable_lock(DT_FWFNAMES);
    simpletable_set_elem_synced(DT_FWFNAMES, 0, 6, nullptr, 0);
    simpletable_set_elem_synced(DT_FWFNAMES, 2, 65536, nullptr, 0); /* above 16 bits */
    // Three names occupy indexes 0 to 2, so 3 is the first one past the end. Both this and -1 must
    // be logged and write nothing.
    simpletable_set_elem_synced(DT_FWFNAMES, 3, 9, nullptr, 0);     /* no such element */
    simpletable_set_elem_synced(DT_FWFNAMES, -1, 9, nullptr, 0);
    simpletable_unlock(DT_FWFNAMES);
    simpletable_set_elem_synced(DT_MODELS, 0, 70000, nullptr, 0);
    EXPECT_EQ(fwfnames[0].synced, 6u);
    EXPECT_EQ(fwfnames[1].synced, 0u);
    EXPECT_EQ(fwfnames[2].synced, 65536u); /* still reads as stored */
    EXPECT_EQ(modelnames[0].synced, 70000u);
    // The log gives the table by its enumeration value, so renumbering T_sqltable changes this
    // text.
    EXPECT_EQ(with("Element 3 of table 10 marked as synced does not exist.").size(), 1u);
    EXPECT_EQ(with("Element -1 of table 10 marked as synced does not exist.").size(), 1u);
}

// Each table keeps its mark in a field of its own element type, and one call has to reach the
// right one. The global arrays are pointed at local ones for the duration of the case.
TEST_F(SimpleTables, MarkingTheOwnersElements) {
    T_conf_key keys[2] = {};
    T_conf_grp grps[2] = {};
    T_agent_version vers[2] = {};
    T_user_module ums[2] = {};
    T_profile prof0 = {}, prof1 = {};
    // Profiles are held as an array of pointers, unlike the other tables, whose elements lie in
    // the array itself.
    T_profile* profs[2] = {&prof0, &prof1};
    conf_keys = keys;
    conf_grps = grps;
    agent_versions = vers;
    user_modules = ums;
    conf_profiles = profs;
    // The counts must cover the local arrays, because an index is checked against them before an
    // element is marked.
    for (T_sqltable t : {DT_CONF_KEYS, DT_CONF_GROUPS, DT_AGENT_VERSIONS, DT_UMS, DT_CONF_PROFILES})
        simpletable_elems(t, 2, 0);

    simpletable_set_elem_synced(DT_CONF_KEYS, 1, 41, nullptr, 0);
    simpletable_set_elem_synced(DT_CONF_GROUPS, 0, 42, nullptr, 0);
    simpletable_set_elem_synced(DT_AGENT_VERSIONS, 1, 1, nullptr, 0);
    simpletable_set_elem_synced(DT_UMS, 1, 43, nullptr, 0);
    // A given profile takes precedence over the index: index 0 is prof0, yet the id 44 lands in
    // prof1. Without a pointer, the next call uses the index and puts 45 in prof0.
    simpletable_set_elem_synced(DT_CONF_PROFILES, 0, 44, &prof1, 0); /* the given profile */
    simpletable_set_elem_synced(DT_CONF_PROFILES, 0, 45, nullptr, 0);
    simpletable_set_elem_synced(DT_CONF_PROFILES, 2, 46, nullptr, 0); /* none there */
    simpletable_set_elem_synced(DT_SIM_CARDS, 0, 47, nullptr, 0);     /* marked by the scan */

    EXPECT_EQ(keys[1].dbidx, 41);
    // The neighbouring element must stay untouched.
    EXPECT_EQ(keys[0].dbidx, 0);
    EXPECT_EQ(grps[0].stored, 42);
    EXPECT_EQ(vers[1].synced_to_db, 1);
    EXPECT_EQ(ums[1].dbidx, 43);
    EXPECT_EQ(prof1.db_id, 44);
    EXPECT_EQ(prof0.db_id, 45);

    // Counts go to zero before the pointers are cleared, so that no count promises elements behind
    // a null pointer. Both must happen before the local arrays go out of scope.
    for (T_sqltable t : {DT_CONF_KEYS, DT_CONF_GROUPS, DT_AGENT_VERSIONS, DT_UMS, DT_CONF_PROFILES})
        simpletable_elems(t, 0, 0);
    conf_keys = nullptr;
    conf_grps = nullptr;
    agent_versions = nullptr;
    user_modules = nullptr;
    conf_profiles = nullptr;
}

// Marking a change-log item adds its export bit, and stamps the item's device if the last stamp is
// more than 86400 seconds old. The comparison is strict: an age of 86400 keeps the old stamp,
// 86401 replaces it with now. Device 0 stands for no device and stays at 0, although its stamp is
// older than the grace.
TEST_F(SimpleTables, ChangeLogItemsStampTheirDeviceAfterTheGrace) {
    init_device_locks();
    const time_t now = 1700000000;
    const struct {
        T_devid device;
        time_t last_forced; /* the device's stamp before */
        time_t stamp_after;
    } cases[] = {
        {10, now - 86400, now - 86400}, /* exactly the grace: only the export bit */
        {11, now - 100, now - 100},
        {12, now - 86401, now},
        {0, 0, 0}, /* no device */
    };
    T_dcl_logitem_processed items[4] = {};
    dcl.proc.items = items;
    // The number of items taken is the bound for valid indexes, so index 4 must be ignored.
    dcl.proc.taken = 4;
    for (int i = 0; i < 4; i++) {
        items[i].content.devid = cases[i].device;
        // One bit is set beforehand to show that marking adds to the flags instead of replacing
        // them.
        items[i].exporter_flags = DCL_FILE_EXPORT;
        d_devices[cases[i].device].last_dcl_forced_sync = cases[i].last_forced;
    }
    simpletable_lock(DT_DCL);
    for (int i = 0; i < 5; i++) /* index 4 lies past the items */
        simpletable_set_elem_synced(DT_DCL, i, DCL_DB_EXPORT, nullptr, now);
    simpletable_unlock(DT_DCL);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(items[i].exporter_flags, DCL_FILE_EXPORT | DCL_DB_EXPORT) << i;
        EXPECT_EQ(d_devices[cases[i].device].last_dcl_forced_sync, cases[i].stamp_after) << i;
        // Device stamps are global, so they are cleared for later cases.
        d_devices[cases[i].device].last_dcl_forced_sync = 0;
    }
    // The items live on this function's stack, so the global must let go of them before returning.
    dcl.proc.items = nullptr;
    dcl.proc.taken = 0;
}

/* Two threads adding overlapping names: each name gets one index. */
TEST_F(SimpleTables, ConcurrentAddsAgreeOnIndexes) {
    // The threads start 100 names apart and each goes through all 200, so each name is added
    // twice, once per thread. The table must still end with 200 elements, not 400.
    constexpr int names = 200;
    // Each thread fills its own index_of, so the results need no lock and are compared after the
    // joins.
    struct Ctx {
        int offset;
        int index_of[names];
    } ctx[2] = {{0, {}}, {names / 2, {}}};
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // pthread_create() takes. Its context arrives through arg.
    auto run = [](void* arg) -> void* {
        auto* c = static_cast<Ctx*>(arg);
        for (int i = 0; i < names; i++) {
            // Wraps around the list: with offset 100, step 150 gives 250 % 200 = 50.
            int n = (i + c->offset) % names;
            std::string name = "model-" + std::to_string(n);
            c->index_of[n] = add_name_in_simpletable_strint(DT_MODELS, &modelnames, &modelname_map,
                                                            name.c_str(), 1, 0, 0);
            simpletable_elems(DT_MODELS); /* an unlocked reader meanwhile */
        }
        return nullptr;
    };
    pthread_t th[2];
    for (int t = 0; t < 2; t++)
        ASSERT_EQ(pthread_create(&th[t], nullptr, run, &ctx[t]), 0);
    // Both threads must have finished before their results and the table are read without a lock.
    for (pthread_t t : th)
        pthread_join(t, nullptr);
    EXPECT_EQ(simpletable_elems(DT_MODELS), names);
    for (int n = 0; n < names; n++) {
        EXPECT_EQ(ctx[0].index_of[n], ctx[1].index_of[n]) << n;
        // The function returns indexes and error codes through the same value, so an error code
        // must not get as far as indexing modelnames.
        ASSERT_GE(ctx[0].index_of[n], 0);
        // Agreeing on an index is not enough: the slot must also hold that very name, which would
        // fail if an add had overwritten another.
        EXPECT_EQ(std::string(modelnames[ctx[0].index_of[n]].string), "model-" + std::to_string(n));
    }
}
