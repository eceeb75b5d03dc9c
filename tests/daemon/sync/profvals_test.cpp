/* profvals_test.cpp -- profile values written to and read from config_values
 * on the private server: the checks made before any statement, batching,
 * the replace that keeps the old rows through a refused insert, a killed
 * connection and a deadlock, writes of only the changed keys' rows, many
 * profiles in one call, and the read. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../../lib/logfile.h"
#include "profvals.h"
#include "testdb.h"

namespace {

/* Key ids and profile ids of this test, far from anything else's. */
constexpr int KEYBASE = 500000;
// Bounds the index given to k(). The largest profile uses 650 keys, and the late keys take ids
// from KEYBASE + 5000 up, clear of this range.
constexpr int NKEYS = 700;

// What a test wants done at a step of the write. The hook in the tested code is a plain function
// pointer, which cannot carry captures, so the trampoline below forwards to this object.
std::function<void(MYSQL*, T_cpv_step)> probe_fn;
void probe_trampoline(MYSQL* db, T_cpv_step step) {
    // An empty std::function throws when called, and the hook stays installed in tests that set no
    // probe.
    if (probe_fn)
        probe_fn(db, step);
}

// Holds two connections: db does the writing under test, while admin inspects rows, edits them
// from outside and kills db. Rows read through admin are committed ones, so a half-done write does
// not show up as stored.
class ProfVals : public LogFileTest {
  public:
    MYSQL* db = nullptr;     /* the writer, reconnecting as the daemon's connections do */
    MYSQL* admin = nullptr;  /* the second connection */
    // Static because each test gets a new fixture object while the profiles stay in memory; an id
    // handed out twice would find the earlier test's profile.
    static inline int next_dbid = 800000;

    void SetUp() override {
        LogFileTest::SetUp();
        db = testdb_connect();
        admin = testdb_connect();
        ASSERT_TRUE(db && admin);
        my_bool on = 1;
        // The tests that kill the connection expect the next write on the same handle to succeed,
        // which needs the client to reconnect by itself.
        mysql_optionsv(db, MYSQL_OPT_RECONNECT, &on);
        int grp = confgroup_getcreate("pvtest", 0, nullptr, 0, 1);
        // Key i gets database id KEYBASE + i, which lets rows() turn a stored key_name back into
        // i. The last argument 1 creates the keys as already stored; the late keys pass 0.
        for (int i = 0; i < NKEYS; i++) {
            int id = KEYBASE + i;
            confkey_getcreate(("pv.k" + std::to_string(i)).c_str(), grp, 0, &id, 0, 1);
        }
        conf_values_write_probe = probe_trampoline;
        probe_fn = nullptr;
    }
    void TearDown() override {
        // Both are cleared before anything else, since a probe may refer to local variables of the
        // test body that has just ended.
        conf_values_write_probe = nullptr;
        probe_fn = nullptr;
        // A test that stops at a failed assertion can leave its trigger behind, and it would then
        // hit the inserts of the tests after it.
        testdb_exec(admin, "DROP TRIGGER IF EXISTS cv_refuse");
        testdb_exec(admin, "DROP TRIGGER IF EXISTS cv_gate");
        if (db) /* through close_db: the next test's connection may get this address */
            close_db("profvals_test", "", &db);
        if (admin)
            mysql_close(admin);
        LogFileTest::TearDown();
    }

    // Maps a test's key number to the key's index in memory, which is what a profile's values are
    // keyed by; the database id is a different number.
    static int k(int i) {
        return conf_key_dbiidx[KEYBASE + i];
    }
    /* A profile with a database id and n values "v<i>" (or given ones). */
    T_profile* profile(int n, const std::string& prefix = "v") {
        int created = 0;
        T_profile* p = conf_profile_getcreate(&created, next_dbid++, 0, nullptr, 0, 0, 1, 0);
        // Written straight into the map, so no changed key is recorded and the first write has to
        // store the profile whole.
        for (int i = 0; i < n; i++)
            (*p->values)[k(i)] = prefix + std::to_string(i);
        // next_dbid starts at 800000 in every process, so rows of an earlier run may still be
        // there under the same id.
        testdb_exec(admin, "DELETE FROM config_values WHERE profile_id=" + std::to_string(p->db_id));
        return p;
    }
    /* The stored rows as "key=value,..." in key order, and their count. */
    std::string rows(const T_profile* p) {
        // GROUP_CONCAT over no rows gives NULL, which would turn the whole result into NULL; the
        // IFNULL makes a profile without rows read "0:". A NULL value is shown as the word NULL
        // instead of being dropped from the list.
        return testdb_value(admin, "SELECT CONCAT(COUNT(*), ':', IFNULL(GROUP_CONCAT(CONCAT("
                                   "key_name - " + std::to_string(KEYBASE) +
                                       ", '=', IFNULL(key_value, 'NULL')) ORDER BY key_name "
                                       "SEPARATOR ','), '')) FROM config_values WHERE "
                                       "profile_id=" +
                                       std::to_string(p->db_id));
    }
    // The text rows() gives for values 0 to n - 1: expect_rows(3) is "3:0=v0,1=v1,2=v2".
    std::string expect_rows(int n, const std::string& prefix = "v") {
        std::string s;
        for (int i = 0; i < n; i++)
            s += (i ? "," : "") + std::to_string(i) + "=" + prefix + std::to_string(i);
        return std::to_string(n) + ":" + s;
    }
    // The source picks the direction: US_DEVICE writes memory to the database, and US_USER, used
    // by the tests of reading, goes the other way.
    int write(T_profile* p) {
        return conf_profile_values_sync(nullptr, db, p, US_DEVICE);
    }
    // KILL returns before the server has ended the connection and rolled its transaction back.
    // Waiting up to 2 s (100 times 20 ms) for it to leave the process list makes the writer's next
    // statement meet a dead connection every time.
    void kill(unsigned long tid) {
        testdb_exec(admin, "KILL " + std::to_string(tid));
        for (int i = 0; i < 100; i++) {
            if (testdb_value(admin, "SELECT COUNT(*) FROM information_schema.processlist WHERE "
                                    "id=" +
                                        std::to_string(tid)) == "0")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "connection " << tid << " still there";
    }
};

} // namespace

TEST_F(ProfVals, ChecksComeFirst) {
    T_profile* p = profile(3);
    ASSERT_EQ(write(p), 0);
    ASSERT_EQ(p->synced_to_db, CPS_SYNCED);

    /* A write with nothing to do sends nothing: this connection could not. */
    MYSQL* dead = mysql_init(nullptr);
    EXPECT_EQ(conf_profile_values_sync(nullptr, dead, p, US_DEVICE), 0);
    mysql_close(dead);

    int created = 0;
    // Database id 0 means the profile has none yet, so there is no profile_id to store rows under.
    T_profile* noid = conf_profile_getcreate(&created, 0, 0, nullptr, 0, 0, 1, 0);
    EXPECT_EQ(write(noid), QRV_EINIT);
    T_profile* nomap = profile(0);
    // A missing map is an error of its own, unlike an empty map, which is a valid profile without
    // values.
    delete nomap->values;
    nomap->values = nullptr;
    EXPECT_EQ(write(nomap), QRV_EEMPTY);
    EXPECT_EQ(conf_profile_values_sync(nullptr, nullptr, p, US_DEVICE), QRV_EINVAL);
    EXPECT_EQ(conf_profile_values_sync(nullptr, db, nullptr, US_DEVICE), QRV_EINVAL);
    EXPECT_EQ(conf_profile_values_sync(nullptr, db, p, US_AUTO), QRV_EINVAL);

    /* A key not yet stored: refused before the delete, the old rows stay.
     * Ids with gaps do not matter, only each key's own mark. */
    int late_id = KEYBASE + 5000;
    int late = confkey_getcreate("pv.late", 0, 0, &late_id, 0, 0);
    (*p->values)[late] = "late";
    // The map was changed directly, which does not touch the mark; left at CPS_SYNCED, the write
    // would return 0 without looking at the new key.
    p->synced_to_db = CPS_UNSYNCED;
    EXPECT_EQ(write(p), QRV_ENOTREADY);
    EXPECT_EQ(rows(p), expect_rows(3));
    EXPECT_EQ(p->synced_to_db, CPS_UNSYNCED);
    conf_keys[late].stored = 1;
    EXPECT_EQ(write(p), 0);
    // Only the leading count changes from 3 to 4, and the late key sorts last with 5000, its id
    // less KEYBASE.
    EXPECT_EQ(rows(p), expect_rows(3).replace(0, 1, "4") + ",5000=late");
}

TEST_F(ProfVals, BatchesOfThreeHundred) {
    T_profile* p = profile(650);
    int batches = 0, deletes = 0;
    // Each comparison adds 1 or 0. The 650 values go out as 300, 300 and 50, which makes three
    // batches after a single delete.
    probe_fn = [&](MYSQL*, T_cpv_step s) {
        batches += s == CPV_BATCH;
        deletes += s == CPV_DELETED;
    };
    EXPECT_EQ(write(p), 0);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(batches, 3);
    EXPECT_EQ(rows(p), expect_rows(650));
}

TEST_F(ProfVals, FailedWritesKeepTheOldRows) {
    // The one row of this table is what the deadlock case makes both transactions update.
    testdb_exec(admin, "CREATE TABLE IF NOT EXISTS cv_gate (id INT PRIMARY KEY, n INT) "
                       "ENGINE=InnoDB");
    // Filled by the blocking transaction only to make it the larger of the two, which decides whom
    // the server rolls back.
    testdb_exec(admin, "CREATE TABLE IF NOT EXISTS cv_weight (n INT) ENGINE=InnoDB");
    testdb_exec(admin, "INSERT IGNORE INTO cv_gate VALUES (1, 0)");
    // Declared outside the cases because the probe starts the thread during the write and the loop
    // joins it afterwards.
    std::thread blocker;

    // Each arm prepares one way for the write to fail, by a trigger or by a probe; the loop below
    // then runs the same checks for all of them.
    struct Case {
        const char* what;
        std::function<void(ProfVals*, T_profile*)> arm;
    } cases[] = {
        {"insert refused by a trigger",
         [](ProfVals* t, T_profile* p) {
             // The trigger looks at the value and not the key, so the same key passes once its
             // value is set to "v400" again.
             testdb_exec(t->admin, "CREATE TRIGGER cv_refuse BEFORE INSERT ON config_values FOR "
                                   "EACH ROW BEGIN IF NEW.key_value = 'refused' THEN SIGNAL "
                                   "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
             (*p->values)[k(400)] = "refused";
         }},
        {"killed after the delete",
         [](ProfVals* t, T_profile*) {
             // With reconnecting on, a statement after the kill could reach a new connection,
             // outside the transaction that held the delete. The unchanged old rows show that
             // nothing was stored that way.
             probe_fn = [t](MYSQL* db, T_cpv_step s) {
                 if (s == CPV_DELETED)
                     t->kill(mysql_thread_id(db));
             };
         }},
        {"killed after the first batch",
         [](ProfVals* t, T_profile*) {
             // The counter lives in the lambda, hence mutable; only the first batch triggers the
             // kill, with rows of the new set already sent but not committed.
             probe_fn = [t, n = 0](MYSQL* db, T_cpv_step s) mutable {
                 if (s == CPV_BATCH && ++n == 1)
                     t->kill(mysql_thread_id(db));
             };
         }},
        {"killed before the commit",
         [](ProfVals* t, T_profile*) {
             // The last point at which the write can still be lost: every row has been sent and
             // the commit is about to follow.
             probe_fn = [t](MYSQL* db, T_cpv_step s) {
                 if (s == CPV_COMMIT)
                     t->kill(mysql_thread_id(db));
             };
         }},
        {"deadlock",
         [&blocker](ProfVals* t, T_profile* p) {
             // Every insert of the writer now has to lock the gate row, which gives the two
             // transactions a second thing to contend for.
             testdb_exec(t->admin, "CREATE TRIGGER cv_gate BEFORE INSERT ON config_values FOR "
                                   "EACH ROW UPDATE cv_gate SET n = n + 1 WHERE id = 1");
             int pid = p->db_id;
             // Builds the cycle in a fixed order. The writer has deleted its rows and holds their
             // locks; the blocker takes the gate and then waits for those rows; when the probe
             // returns, the writer's insert waits for the gate. InnoDB ends the transaction that
             // changed fewer rows, here the writer.
             probe_fn = [t, pid, &blocker](MYSQL*, T_cpv_step s) {
                 if (s != CPV_DELETED)
                     return;
                 /* A heavier transaction holds the gate and waits for our rows. */
                 std::atomic<unsigned long> btid{0};
                 blocker = std::thread([pid, &btid] {
                     MYSQL* b = testdb_connect();
                     btid = mysql_thread_id(b);
                     std::string weight = "INSERT INTO cv_weight VALUES (0)";
                     // Together with the first value this makes 3000 rows, against the 3 the
                     // writer has deleted so far.
                     for (int i = 1; i < 3000; i++)
                         weight += ",(" + std::to_string(i) + ")";
                     testdb_exec(b, "START TRANSACTION");
                     testdb_exec(b, "UPDATE cv_gate SET n = n + 1 WHERE id = 1");
                     testdb_exec(b, weight);
                     testdb_exec(b, "DELETE FROM config_values WHERE profile_id=" +
                                        std::to_string(pid));
                     // Undoes the blocker's own delete, so the old rows checked later are still
                     // there, and frees the gate for the next attempt.
                     testdb_exec(b, "ROLLBACK");
                     mysql_close(b);
                 });
                 // Waits up to 5 s for the blocker's DELETE to appear in the process list;
                 // continuing earlier could let the writer insert before there is anything to
                 // deadlock with.
                 for (int i = 0; i < 250; i++) {
                     unsigned long id = btid;
                     if (id && testdb_value(t->admin, "SELECT COUNT(*) FROM "
                                                      "information_schema.processlist WHERE id=" +
                                                          std::to_string(id) +
                                                          " AND info LIKE 'DELETE%'") == "1")
                         break;
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 }
                 // The list shows the statement as soon as it runs, which can be just before it
                 // waits for the row locks, so it gets a little more time.
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
             };
         }},
    };
    /* Whole: the values changed without naming keys. Changed keys: the
     * write replaces only their rows. */
    for (int by_key : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(by_key ? "changed keys" : "whole");
            T_profile* p = profile(3, "old");
            ASSERT_EQ(write(p), 0);
            for (int i = 0; i < 650; i++) {
                if (by_key)
                    conf_profile_values_update(US_USER, p, k(i), "v" + std::to_string(i));
                else
                    (*p->values)[k(i)] = "v" + std::to_string(i);
            }
            // Needed for the whole variant, whose direct map changes leave the mark at CPS_SYNCED.
            p->synced_to_db = CPS_UNSYNCED;
            if (by_key) {
                // Makes sure the changed-keys path is really taken: the stored rows must be known
                // and all 650 keys recorded, or the write would replace the profile whole and the
                // case would test the same thing twice.
                ASSERT_TRUE(p->rows_state == CPR_KNOWN && p->changed_keys &&
                            p->changed_keys->size() == 650u);
            }
            c.arm(this, p);
            EXPECT_LT(write(p), 0);
            // Only the deadlock case starts the thread. Joining before the rows are read ensures
            // its rollback is finished.
            if (blocker.joinable())
                blocker.join();
            probe_fn = nullptr;
            EXPECT_EQ(rows(p), expect_rows(3, "old"));
            EXPECT_EQ(p->synced_to_db, CPS_UNSYNCED);

            testdb_exec(admin, "DROP TRIGGER IF EXISTS cv_refuse");
            testdb_exec(admin, "DROP TRIGGER IF EXISTS cv_gate");
            /* One more change: the next attempt still writes every row. */
            conf_profile_values_update(US_USER, p, k(400), "v400");
            // A failed write must not lose the list of what is still to be stored: although just
            // one key changed since, all 650 rows have to arrive.
            EXPECT_EQ(write(p), 0) << "the next attempt";
            EXPECT_EQ(rows(p), expect_rows(650));
            EXPECT_EQ(p->synced_to_db, CPS_SYNCED);
        }
    }
    // 1213 is the server's deadlock error; without this check a lock wait timeout would pass for
    // the deadlock case.
    EXPECT_FALSE(with("Error(1213)").empty()) << "the deadlock was one";
    EXPECT_FALSE(with("Error pushing configuration profile into the DB. db_prepstuffer error "
                      "code was -29 ]")
                     .empty());
}

/* Rows changed from outside between the steps show which rows a write
 * rewrote: a write of the changed keys leaves the others as they are. */
TEST_F(ProfVals, OnlyChangedKeysAreReplaced) {
    // One profile goes through all cases, so each expected row set builds on the one before and
    // the cases cannot be reordered.
    T_profile* p = profile(4);
    ASSERT_EQ(write(p), 0);
    const std::string id = std::to_string(p->db_id);
    // Changes a row without memory knowing. The outside value survives a write that leaves the row
    // alone and is replaced by memory's value when the write covers it.
    auto outside = [&](int i, const char* v) {
        testdb_exec(admin, "UPDATE config_values SET key_value='" + std::string(v) +
                               "' WHERE profile_id=" + id +
                               " AND key_name=" + std::to_string(KEYBASE + i));
    };
    auto update = [&](int i, const char* v) { conf_profile_values_update(US_USER, p, k(i), v); };
    int late_id = KEYBASE + 7000;
    int late = confkey_getcreate("pv.late3", 0, 0, &late_id, 0, 0);
    struct Case {
        const char* what;
        std::function<void()> change;
        int result;
        const char* rows;
        int16_t mark;
    } cases[] = {
        {"a changed value",
         [&] {
             outside(3, "outside");
             update(0, "new0");
         },
         0, "4:0=new0,1=v1,2=v2,3=outside", CPS_SYNCED},
        {"an added key", [&] { update(5, "v5"); }, 0, "5:0=new0,1=v1,2=v2,3=outside,5=v5",
         CPS_SYNCED},
        {"an erased key",
         [&] {
             // Erasing by hand needs the profile's lock and the call naming the key. With changed
             // keys alone being replaced, an erased key that nobody names would keep its row.
             pthread_mutex_lock(&p->lock);
             p->values->erase(k(1));
             cp_value_changed(p, k(1));
             pthread_mutex_unlock(&p->lock);
         },
         0, "4:0=new0,2=v2,3=outside,5=v5", CPS_SYNCED},
        {"a key stored twice",
         [&] {
             // The table accepts a second row for the same key. The write deletes by key and so
             // removes both before inserting one, and the count stays at 4.
             testdb_exec(admin, "INSERT INTO config_values VALUES (" + id + ", " +
                                    std::to_string(KEYBASE + 2) + ", 'twice')");
             update(2, "new2");
         },
         0, "4:0=new0,2=new2,3=outside,5=v5", CPS_SYNCED},
        {"a key not yet in the database",
         [&] {
             // One key that is not ready holds back the whole write: the row of key 0 keeps
             // "new0", and "new0b" arrives only with the next case.
             update(0, "new0b");
             conf_profile_values_update(US_USER, p, late, "late");
         },
         QRV_ENOTREADY, "4:0=new0,2=new2,3=outside,5=v5", CPS_UNSYNCED},
        {"the key stored since", [&] { conf_keys[late].stored = 1; }, 0,
         "5:0=new0b,2=new2,3=outside,5=v5,7000=late", CPS_SYNCED},
        {"a change naming no key",
         [&] {
             (*p->values)[k(0)] = "direct";
             // With no key named, the write cannot tell which rows are stale and replaces them
             // all; key 3 goes from "outside" back to "v3", the value memory had all along.
             p->synced_to_db = CPS_UNSYNCED;
         },
         0, "5:0=direct,2=new2,3=v3,5=v5,7000=late", CPS_SYNCED},
        {"after a read back",
         [&] {
             // The read takes "outside" into memory and makes the stored rows known again. The
             // write after it is by key once more, which is why "outside2" survives although
             // memory still has "new2".
             outside(3, "outside");
             ASSERT_EQ(conf_profile_values_sync(nullptr, db, p, US_USER), 5);
             outside(2, "outside2");
             update(0, "after-read");
         },
         0, "5:0=after-read,2=outside2,3=outside,5=v5,7000=late", CPS_SYNCED},
        {"a read while the write runs",
         [&] {
             update(0, "during");
             // The read goes over admin because db is inside its transaction. It sees the rows as
             // committed before, with key 0 at "after-read", and puts that value back in memory.
             // The write then commits "during", so the profile must stay unsynced.
             probe_fn = [this, p](MYSQL*, T_cpv_step s) {
                 if (s == CPV_COMMIT) {
                     EXPECT_EQ(conf_profile_values_sync(nullptr, admin, p, US_USER), 5);
                 }
             };
         },
         0, "5:0=during,2=outside2,3=outside,5=v5,7000=late", CPS_UNSYNCED},
        {"the write after it",
         [&] {
             // Left in place, the probe would read again during this write and the profile would
             // stay unsynced once more.
             probe_fn = nullptr;
             // Lost to "v5" in the expected rows, which shows that the write after such a read
             // replaces the profile whole.
             outside(5, "outside5");
         },
         0, "5:0=after-read,2=outside2,3=outside,5=v5,7000=late", CPS_SYNCED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(write(p), c.result);
        EXPECT_EQ(rows(p), c.rows);
        EXPECT_EQ(p->synced_to_db, c.mark);
    }
}

/* Changed keys of several profiles, past one delete statement's share, with
 * a profile replaced whole in the same transaction. */
TEST_F(ProfVals, ChangedKeysOfManyProfilesInOneCall) {
    T_profile* a = profile(650);
    T_profile* b = profile(650);
    ASSERT_EQ(write(a), 0);
    ASSERT_EQ(write(b), 0);
    // Never written, so it has no known rows and goes the whole way, while its neighbours in the
    // list replace changed keys only.
    T_profile* fresh = profile(2, "f");
    for (int i = 0; i < 650; i++) {
        conf_profile_values_update(US_USER, a, k(i), "a" + std::to_string(i));
        conf_profile_values_update(US_USER, b, k(i), "b" + std::to_string(i));
    }
    // Guards the test's premise: the 1300 changed keys must exceed one delete statement's share,
    // or splitting the delete would not be exercised.
    ASSERT_GT(a->changed_keys->size() + b->changed_keys->size(), (size_t)CPV_DELETE_KEYS);
    T_profile* list[] = {a, fresh, b};
    // Filled with a value that is not expected back, so an entry the call leaves unset is noticed.
    int results[3] = {9, 9, 9};
    EXPECT_EQ(conf_profile_values_write(nullptr, db, list, 3, results), 3);
    EXPECT_EQ(std::vector<int>(results, results + 3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(rows(a), expect_rows(650, "a"));
    EXPECT_EQ(rows(b), expect_rows(650, "b"));
    EXPECT_EQ(rows(fresh), expect_rows(2, "f"));
}

TEST_F(ProfVals, ManyProfilesInOneCall) {
    T_profile* a = profile(2);
    T_profile* b = profile(1, "b");
    int created = 0;
    T_profile* noid = conf_profile_getcreate(&created, 0, 0, nullptr, 0, 0, 1, 0);
    T_profile* late = profile(1);
    int late_id = KEYBASE + 6000;
    (*late->values)[confkey_getcreate("pv.late2", 0, 0, &late_id, 0, 0)] = "x";
    T_profile* done = profile(1);
    // Marked as stored although nothing was written. Its rows still reading "0:" at the end shows
    // that the call believes the mark and skips it.
    done->synced_to_db = CPS_SYNCED;
    /* A change while the write runs keeps the profile unsynced. */
    probe_fn = [b](MYSQL*, T_cpv_step s) {
        if (s == CPV_COMMIT) {
            // The write has already taken b's values by then, so the new key is not among the
            // stored rows and the mark has to stay unsynced for the next write to bring it.
            EXPECT_EQ(conf_profile_values_update(US_USER, b, k(1), "changed"), 1);
        }
    };
    T_profile* list[] = {a, noid, b, late, done};
    int results[5] = {9, 9, 9, 9, 9};
    // Counts the profiles written, a and b. The synced one has result 0 too but is not counted,
    // and the two refused ones do not stop the others.
    EXPECT_EQ(conf_profile_values_write(nullptr, db, list, 5, results), 2);
    EXPECT_EQ(std::vector<int>(results, results + 5),
              (std::vector<int>{0, QRV_EINIT, 0, QRV_ENOTREADY, 0}));
    EXPECT_EQ(rows(a), expect_rows(2));
    EXPECT_EQ(rows(b), expect_rows(1, "b"));
    EXPECT_EQ(rows(done), "0:");
    EXPECT_EQ(a->synced_to_db, CPS_SYNCED);
    EXPECT_EQ(b->synced_to_db, CPS_UNSYNCED);
    EXPECT_EQ(late->synced_to_db, CPS_UNSYNCED);
    EXPECT_EQ(conf_profile_values_write(nullptr, nullptr, list, 5, results), QRV_EINVAL);
}

TEST_F(ProfVals, ReadBack) {
    T_profile* p = profile(0);
    std::string id = std::to_string(p->db_id);
    auto read = [&] { return conf_profile_values_sync(nullptr, db, p, US_USER); };
    // Two keys in three rows: one value is NULL and key 1 comes twice. The read counts 2, keeps
    // "one" over the later "repeated" and turns NULL into an empty string.
    testdb_exec(admin, "INSERT INTO config_values VALUES (" + id + ", " +
                           std::to_string(KEYBASE + 1) + ", 'one'), (" + id + ", " +
                           std::to_string(KEYBASE + 2) + ", NULL), (" + id + ", " +
                           std::to_string(KEYBASE + 1) + ", 'repeated')");
    // Any nonzero value will do; it shows that the read resets the counter.
    p->unsynced_counter = 7;
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(*p->values, (T_map_intstr{{k(1), "one"}, {k(2), ""}}));
    EXPECT_EQ(p->unsynced_counter, 0);
    T_map_intstr* kept = p->values;
    // The rows are the same as before, so the result is 0, not the number of rows; the pointer
    // check after it shows the map was not replaced.
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(p->values, kept) << "an equal set keeps the map";

    // No key in memory has id 999. One unknown key rejects the whole read, so the map keeps its
    // earlier two values instead of taking part of the rows.
    testdb_exec(admin, "INSERT INTO config_values VALUES (" + id + ", 999, 'unknown')");
    EXPECT_EQ(read(), QRV_EINVDATA);
    EXPECT_EQ(*p->values, (T_map_intstr{{k(1), "one"}, {k(2), ""}}));
    EXPECT_EQ(with("Conf. profile key does not exists in memory, skipping profile read.").size(),
              1u);

    testdb_exec(admin, "DELETE FROM config_values WHERE profile_id=" + id);
    // An empty result is not an error: the values are cleared to match, and 0 is returned although
    // memory changed.
    EXPECT_EQ(read(), 0);
    EXPECT_TRUE(p->values->empty());
    EXPECT_EQ(with("Deleted conf. values from profile " + id + ".").size(), 0u)
        << "an info line, below the log level";
    int created = 0;
    T_profile* noid = conf_profile_getcreate(&created, 0, 0, nullptr, 0, 0, 1, 0);
    EXPECT_EQ(conf_profile_values_sync(nullptr, db, noid, US_USER), QRV_EINIT);
}
