/* osver_db_test.cpp -- the version registry against the private server: the
 * ordered list and its rows, a row written without the registry's lock,
 * availability, approvals, the firmware store scan with its events, and
 * download requests on a real queue. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../../lib/logfile.h"
#include "events.h"
#include "osver_util.h"
#include "queue.h"
#include "testdb.h"
#include "threads.h"

namespace {

constexpr int READER = 7; /* the download thread's credential in these tests */

// The tests drive the registry over db and use peer to read the tables, change rows behind the
// registry's back and hold a table lock. Each test starts from an emptied version table and a
// reset registry, so row ids and list contents can be compared literally.
class OsVerDb : public LogFileTest {
  protected:
    MYSQL* db = nullptr;   /* the daemon's kind of connection */
    MYSQL* peer = nullptr; /* to look */
    std::string mark;      /* last log_events id before the test */

    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_FWUPD] = QDL_DEBUG;
        debuglevels[QDAL_DBQ] = QDL_ERR;
        g_config_legacy_read = 1;
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME), 0);
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS), 0);
        peer = testdb_connect();
        ASSERT_NE(peer, nullptr);
        // TRUNCATE also restarts the auto-increment counter, which DELETE would not do; the tests
        // rely on the first inserted row having id 1.
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE device_os_versions"));
        // log_events is not emptied, so the highest id marks where this test's events begin.
        // IFNULL turns the NULL of an empty table into 0, which keeps the later "id > mark" valid
        // SQL.
        mark = testdb_value(peer, "SELECT IFNULL(MAX(id), 0) FROM log_events");
        db = open_db("OsVerDb", "setup", QDL_ERR, 0);
        ASSERT_NE(db, nullptr);
        osver_reset();
    }
    void TearDown() override {
        osver_reset();
        // GoogleTest calls TearDown() even when an ASSERT in SetUp() returned early, so either
        // connection may still be null here.
        if (db)
            close_db("OsVerDb", "teardown", &db);
        if (peer)
            mysql_close(peer);
        LogFileTest::TearDown();
    }
    std::string q(const std::string& sql) { return testdb_value(peer, sql); }
    // One row reads "id,family,version,available", and rows are joined by '|' in id order, so
    // "1,3,6.3.5,1" is row 1 of family 3, available. IFNULL gives an empty string for an empty
    // table.
    std::string rows() {
        return q("SELECT IFNULL(GROUP_CONCAT(CONCAT_WS(',', id, os_type, description, available) "
                 "ORDER BY id SEPARATOR '|'), '') FROM device_os_versions");
    }
    /* EVENT_NEWFW rows since SetUp, "family,text" sorted. */
    std::vector<std::string> newfw_events() {
        // The order is by msg alone, so the version text decides the position and not the family
        // number in front of it.
        std::string all = q("SELECT IFNULL(GROUP_CONCAT(CONCAT(value, ',', msg) ORDER BY msg "
                            "SEPARATOR '|'), '') FROM log_events WHERE evtype = 5 AND id > " +
                            mark);
        std::vector<std::string> out;
        // Splits at '|'. For "6,a|3,b" (7 characters) the pieces are 0 to 3 and 4 to 7; then s
        // becomes 8, past the size, and the loop ends. The empty() test makes no events give an
        // empty vector instead of one empty string.
        for (size_t s = 0, e; !all.empty() && s <= all.size(); s = e + 1) {
            e = all.find('|', s);
            if (e == std::string::npos)
                e = all.size();
            out.push_back(all.substr(s, e - s));
        }
        return out;
    }
};

} // namespace

TEST_F(OsVerDb, OrderedListAndRows) {
    T_ost_entry* v2 = osver_add(OST_CONELOS, "2.0.0.0", 0);
    T_ost_entry* v1 = osver_add(OST_CONELOS, "1.0.0.0", 0);
    T_ost_entry* v12 = osver_add(OST_CONELOS, "1.2.0.0", 0);
    T_ost_entry* v3 = osver_add(OST_CONELOS, "3.0.0.0", 0);
    ASSERT_TRUE(v1 && v2 && v12 && v3);
    EXPECT_EQ(osver_list(OST_CONELOS), "3.0.0.0,2.0.0.0,1.2.0.0,1.0.0.0");
    // Row ids follow the order of insertion while the list follows the version numbers, so the two
    // orders differ on purpose.
    EXPECT_EQ(rows(), "1,3,2.0.0.0,0|2,3,1.0.0.0,0|3,3,1.2.0.0,0|4,3,3.0.0.0,0");
    EXPECT_EQ(v12->db_value, 3) << "the insert's own id";
    EXPECT_EQ(with("Added new OD ICR OS FW version: 1.2.0.0").size(), 1u);

    /* Known numbers: refused before anything is written. */
    EXPECT_EQ(osver_add(OST_CONELOS, "2.0.0.0", 0), nullptr);
    EXPECT_EQ(osver_add(OST_CONELOS, "2.0", 0), nullptr) << "same four numbers";
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_os_versions"), "4");
    EXPECT_EQ(osver_list(OST_CONELOS), "3.0.0.0,2.0.0.0,1.2.0.0,1.0.0.0");
    EXPECT_TRUE(with("Error").empty());

    /* A deleted entry is passed over, by the look-up and by the addition. */
    v12->deleted = 1;
    T_ver_mmp n12 = {1, 2, 0, 0};
    EXPECT_EQ(find_osver(OST_CONELOS, nullptr, nullptr, &n12), nullptr);
    T_ost_entry* again = osver_add(OST_CONELOS, "1.2.0.0", 0);
    ASSERT_NE(again, nullptr);
    // Brackets mark the deleted entry, which stays linked; the new entry with equal numbers comes
    // after it.
    EXPECT_EQ(osver_list(OST_CONELOS), "3.0.0.0,2.0.0.0,[1.2.0.0],1.2.0.0,1.0.0.0");

    // The look-up takes its text, id or numbers by pointer, and a null pointer means that key is
    // not used. With all three null nothing is found, and a text known in one family is not found
    // in another.
    int id = v1->db_value;
    T_ver_mmp n3 = {3, 0, 0, 0};
    EXPECT_EQ(find_osver(OST_CONELOS, "2.0.0.0", nullptr, nullptr), v2);
    EXPECT_EQ(find_osver(OST_CONELOS, nullptr, &id, nullptr), v1);
    EXPECT_EQ(find_osver(OST_CONELOS, nullptr, nullptr, &n3), v3);
    EXPECT_EQ(find_osver(OST_CONELOS, nullptr, nullptr, &n12), again);
    EXPECT_EQ(find_osver(OST_RUTOS, "2.0.0.0", nullptr, nullptr), nullptr);
    EXPECT_EQ(find_osver(OST_CONELOS, nullptr, nullptr, nullptr), nullptr);

    /* A refused insert adds nothing. */
    std::string too_long = "9." + std::string(300, '9');
    T_ver_mmp n9 = {9, 0, 0, 0};
    // add_osver() is entered with the registry's lock held by the caller, whereas the tests call
    // osver_add() without it.
    pthread_mutex_lock(&device_osver_lock);
    EXPECT_EQ(add_osver(OST_CONELOS, too_long.c_str(), n9, 0), nullptr);
    pthread_mutex_unlock(&device_osver_lock);
    EXPECT_EQ(find_osver(OST_CONELOS, nullptr, nullptr, &n9), nullptr);
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_os_versions"), "5");
    EXPECT_EQ(with("Unable to insert new os version into DB.").size(), 1u);
    EXPECT_EQ(with("when adding new OS version.").size(), 1u);
    EXPECT_EQ(add_osver(OST_CONELOS, nullptr, n9, 0), nullptr);
}

/* A row insert that waits on the database does not hold the registry's
 * lock, which every push's firmware line takes; two threads adding the same
 * version meanwhile end up with one entry. */
TEST_F(OsVerDb, RowWrittenWithoutTheLock) {
    // This entry must be added before the table is locked, as its own insert would otherwise wait
    // too.
    T_ost_entry* known = osver_add(OST_CONELOS, "6.3.5", 0);
    ASSERT_NE(known, nullptr);
    // The WRITE lock belongs to peer's session and makes inserts from other connections wait until
    // peer unlocks.
    ASSERT_TRUE(testdb_exec(peer, "LOCK TABLES device_os_versions WRITE"));
    T_ost_entry* got[2] = {};
    std::thread adders[2];
    for (int i = 0; i < 2; i++)
        adders[i] = std::thread([&got, i] { got[i] = osver_add(OST_CONELOS, "7.0.0", 0); });
    // Gives both threads time to reach their insert. Without the pause the lock could be found
    // free simply because no thread had started yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool free_meanwhile = false;
    // Up to 200 tries, 10 ms apart, give about two seconds. Trylock is used so that a registry
    // holding its lock across the insert fails the test instead of blocking it.
    for (int n = 0; n < 200 && !free_meanwhile; n++) {
        if (pthread_mutex_trylock(&device_osver_lock) == 0) {
            free_meanwhile = true;
            EXPECT_EQ(find_osver(OST_CONELOS, "6.3.5", nullptr, nullptr), known);
            pthread_mutex_unlock(&device_osver_lock);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(free_meanwhile);
    EXPECT_EQ(osver_list(OST_CONELOS), "6.3.5"); /* nothing linked before its row */
    // The table must be unlocked before the joins, since both threads are still waiting for it.
    ASSERT_TRUE(testdb_exec(peer, "UNLOCK TABLES"));
    for (std::thread& t : adders)
        t.join();
    ASSERT_NE(got[0], nullptr);
    // Unlike a plain repeated addition, which returns null, the thread that loses the race gets
    // the entry the other one linked.
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(osver_list(OST_CONELOS), "7.0.0,6.3.5");
    // Both threads passed the duplicate check before either entry was linked, so both wrote a row;
    // the loser's row remains although the list has one entry.
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_os_versions WHERE description = '7.0.0'"), "2");
}

TEST_F(OsVerDb, Availability) {
    T_ost_entry* e = osver_add(OST_CONELOS, "6.3.5", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(set_osver_available(db, OST_CONELOS, "6.3.5", nullptr), 0);
    EXPECT_EQ(e->available, 1);
    // Com_update counts UPDATE statements for the whole server, so an equal value before and after
    // shows that none was sent. Reading it is a SELECT and does not raise it.
    long updates = atol(q("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                          "WHERE VARIABLE_NAME = 'Com_update'")
                            .c_str());
    EXPECT_EQ(set_osver_available(db, OST_CONELOS, nullptr, e), -3);
    EXPECT_EQ(atol(q("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                     "WHERE VARIABLE_NAME = 'Com_update'")
                       .c_str()),
              updates)
        << "no query for an available entry";

    /* Unknown: parsed (RutOS backwards), added with a new row, made available. */
    EXPECT_EQ(set_osver_available(db, OST_RUTOS, "RUT9_R_00.07.06", nullptr), 0);
    EXPECT_EQ(osver_list(OST_RUTOS), "00.07.06");
    EXPECT_EQ(rows(), "1,3,6.3.5,1|2,6,00.07.06,1");

    // A text without a version number, a call with neither text nor entry, and a missing
    // connection each have their own error code, and none of them leaves a row behind.
    EXPECT_EQ(set_osver_available(db, OST_CONELOS, "ICR", nullptr), QRV_EPARSE);
    EXPECT_EQ(set_osver_available(db, OST_CONELOS, nullptr, nullptr), QRV_EINVAL);
    EXPECT_EQ(set_osver_available(nullptr, OST_CONELOS, "6.3.5", nullptr), QRV_EDBQ);
    EXPECT_EQ(q("SELECT COUNT(*) FROM device_os_versions"), "2");
}

TEST_F(OsVerDb, Approvals) {
    T_ost_entry* a = osver_add(OST_CONELOS, "6.3.5", 0);
    T_ost_entry* b = osver_add(OST_RUTOS, "00.07.06", 0);
    T_ost_entry* c = osver_add(OST_ZTVEKAOS, "2.1", 0);
    ASSERT_TRUE(a && b && c);
    // The result is the number of entries whose approval changed, not the number approved, so a
    // repeated call without a change in the table gives 0.
    EXPECT_EQ(get_os_approvals(db), 0);
    ASSERT_TRUE(testdb_exec(peer, "UPDATE device_os_versions SET approved = 1 WHERE id IN (" +
                                      std::to_string(a->db_value) + "," +
                                      std::to_string(c->db_value) + ")"));
    EXPECT_EQ(get_os_approvals(db), 2);
    // The weights 1, 2 and 4 check three flags at once: 1 + 0 + 4 = 5 means a and c are approved
    // and b is not.
    EXPECT_EQ(a->approved + b->approved * 2 + c->approved * 4, 5);
    EXPECT_EQ(get_os_approvals(db), 0);
    EXPECT_EQ(with("Changing approval state for OS type ZT-Veka Linux version 2.1 to 1.").size(),
              1u);
    /* A row that vanished counts as not approved. */
    ASSERT_TRUE(testdb_exec(peer, "DELETE FROM device_os_versions WHERE id = " +
                                      std::to_string(a->db_value)));
    EXPECT_EQ(get_os_approvals(db), 1);
    EXPECT_EQ(a->approved, 0);
    EXPECT_EQ(get_os_approvals(nullptr), QRV_EDBQ);
}

TEST_F(OsVerDb, StoreScan) {
    FwStore store(dir.path);
    // The families show a complete version differently: a conelos directory needs the
    // download.done marker, while for rutos a .bin file inside is enough. Names starting with a
    // dot are skipped in both.
    store.make("conelos/6.3.5/download.done");
    store.make("conelos/6.3.6/ICR-3200.bin"); /* no marker */
    store.make("conelos/.6.3.7/download.done");
    store.make("conelos/7.0.0");              /* a file, not a version */
    store.make("rutos/00.07.06/");            /* empty */
    store.make("rutos/00.07.07/RUT955_00.07.07.bin");
    store.make("rutos/.git/HEAD");
    store.make("elsewhere/RUT955_00.07.08.bin");
    // The link target is relative to the rutos directory, so it leads to the store's own
    // "elsewhere". The scan follows the link and takes the version from the link's name.
    std::filesystem::create_directory_symlink("../elsewhere", store.root + "/rutos/00.07.08");
    /* no ztveka directory: passed over */

    T_ost_entry* known = osver_add(OST_CONELOS, "6.3.5", 0);
    ASSERT_NE(known, nullptr);
    // Zero means success and is not a count; this scan enables three versions.
    EXPECT_EQ(enumerate_fw(db), 0);
    EXPECT_EQ(known->available, 1);
    EXPECT_EQ(osver_list(OST_CONELOS), "6.3.5");
    EXPECT_EQ(osver_list(OST_RUTOS), "00.07.08,00.07.07");
    EXPECT_EQ(q("SELECT GROUP_CONCAT(description ORDER BY description) FROM device_os_versions "
                "WHERE available = 1"),
              "00.07.07,00.07.08,6.3.5");
    // An event is raised for the already registered 6.3.5 as well, because it became available. It
    // comes last since the sorting is by version text.
    EXPECT_EQ(newfw_events(), (std::vector<std::string>{"6,00.07.07", "6,00.07.08", "3,6.3.5"}));
    EXPECT_EQ(with("Added/enabled \"00.07.08\" for OS RutOS into/on the FW list.").size(), 1u);

    /* Nothing new: silent, no further events. */
    EXPECT_EQ(enumerate_fw(db), 0);
    EXPECT_EQ(newfw_events().size(), 3u);
    EXPECT_EQ(with("Added/enabled").size(), 3u);

    /* A later marker completes the ICR OS version. */
    store.make("conelos/6.3.6/download.done");
    EXPECT_EQ(enumerate_fw(db), 0);
    EXPECT_EQ(osver_list(OST_CONELOS), "6.3.6,6.3.5");
    EXPECT_EQ(enumerate_fw(nullptr), QRV_EDBQ);
}

/* Download requests on a real queue of a fwd_thread record. */
class FwDownload : public OsVerDb {
  protected:
    T_thread_info rec{};
    T_thread_info* saved = nullptr;
    void SetUp() override {
        OsVerDb::SetUp();
        // A queue made with size 24 holds 23 waiting messages, which the full-queue test below
        // depends on.
        rec.q_ptr = new queue(nullptr, READER, THREAD_QUEUE_SECRET, 24);
        ASSERT_EQ(rec.q_ptr->enable(READER, THREAD_QUEUE_SECRET), 0);
        saved = fwd_thread;
        fwd_thread = &rec;
    }
    void TearDown() override {
        // The global pointer is put back before the queue is deleted, so fwd_thread never refers
        // to a record with a freed queue. This also undoes a test that set it to null.
        fwd_thread = saved;
        delete rec.q_ptr;
        OsVerDb::TearDown();
    }
    /* The next request as "type,family,content2,text"; "" when none. */
    std::string fetch() {
        T_message* m = nullptr;
        // With QOP_ASYNC an empty queue gives a non-zero result at once instead of waiting, and
        // the empty string returned then ends the draining loop.
        if (rec.q_ptr->msg_fetch(nullptr, READER, &m, QOP_ASYNC, nullptr) != 0)
            return "";
        std::string s = std::to_string(m->message_type) + "," + std::to_string(m->content) + "," +
                        std::to_string(m->content2) + "," + (m->content_p ? m->content_p : "-");
        // The fetched message and its text belong to the reader; the text goes first because its
        // pointer is stored in the message.
        quvlib_free(m->content_p, nullptr);
        quvlib_free(m, nullptr);
        return s;
    }
};

TEST_F(FwDownload, BackOffAndQueue) {
    time_t now = time(nullptr);
    // The wait grows by about 900 seconds per failure: with one failure 899 seconds is too early
    // and 902 is enough, with two the bounds are 1799 and 1802. The margin of two seconds allows
    // for the clock moving on during the test. Without failures there is no wait.
    const struct {
        const char* version;
        int fails;
        int age; /* seconds since the last attempt; -1: never */
        int available, queued_already, deleted;
        bool offered;
    } cases[] = {
        {"1.0", 0, -1, 0, 0, 0, true},
        {"1.1", 0, 2, 0, 0, 0, true},
        {"1.2", 1, 899, 0, 0, 0, false},
        {"1.3", 1, 902, 0, 0, 0, true},
        {"1.4", 2, 1799, 0, 0, 0, false},
        {"1.5", 2, 1802, 0, 0, 0, true},
        {"1.6", 0, -1, 1, 0, 0, false},
        {"1.7", 0, -1, 0, 1, 0, false},
        {"1.8", 0, -1, 0, 0, 1, false},
    };
    std::vector<T_ost_entry*> e;
    for (const auto& c : cases) {
        e.push_back(osver_add(OST_CONELOS, c.version, 0));
        ASSERT_NE(e.back(), nullptr);
        e.back()->down_fail_counter = (uint16_t)c.fails;
        // A last_push_time of 0 stands for "never tried".
        e.back()->last_push_time = c.age < 0 ? 0 : now - c.age;
        e.back()->available = (uint16_t)c.available;
        e.back()->in_download_queue = (uint16_t)c.queued_already;
        e.back()->deleted = (uint16_t)c.deleted;
    }
    ASSERT_NE(osver_add(OST_RUTOS, "00.07.06", 0), nullptr); /* other families: never */

    // Versions 1.0, 1.1, 1.3 and 1.5 are offered; the result counts the requests actually queued.
    EXPECT_EQ(push_fwdownload(db), 4);
    std::vector<std::string> got, want;
    for (std::string m; !(m = fetch()).empty();)
        got.push_back(m);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        if (c.offered)
            want.push_back(std::string("2,3,0,") + c.version);
        // Version 1.7 had its flag set beforehand and keeps it without being offered, so the
        // comparison below would not fit it.
        if (!c.queued_already) {
            EXPECT_EQ(e[i]->in_download_queue, c.offered ? 1 : 0) << c.version;
        }
        if (c.offered) {
            EXPECT_GE(e[i]->last_push_time, now) << c.version;
        }
    }
    // The wanted list is already ascending because the table is, so only the fetched requests need
    // sorting and their queue order is not checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(with("Request for FW download version 1.5 pushed into download queue.").size(), 1u);

    /* Queued requests are not offered again until the thread has served them. */
    EXPECT_EQ(push_fwdownload(db), 0);
    EXPECT_EQ(push_fwdownload(nullptr), QRV_EDBQ);
}

TEST_F(FwDownload, RefusedRequestsStayUnqueued) {
    /* A full queue: 23 waiting requests. */
    for (int i = 0; i < 23; i++) {
        // Each message gets its own allocated text, because whoever fetches a message frees its
        // text with quvlib_free().
        T_message m = {MSGT_DATA, OST_CONELOS, 0, quvlib_strdup("x", nullptr)};
        ASSERT_EQ(rec.q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC), 0);
    }
    T_ost_entry* e = osver_add(OST_CONELOS, "6.3.5", 0);
    ASSERT_NE(e, nullptr);
    // A refused push is not an error for the caller; it merely does not count.
    EXPECT_EQ(push_fwdownload(db), 0);
    EXPECT_EQ(e->in_download_queue, 0);
    EXPECT_NE(e->last_push_time, 0) << "the attempt counts for the back-off";
    EXPECT_TRUE(with("Unable to push").empty()) << "a full queue is not logged";

    /* Another refusal is logged; the entry is offered again later. */
    fwd_thread = nullptr;
    // Clearing the attempt time rules out the back-off, so the missing thread is the only reason
    // left for the refusal.
    e->last_push_time = 0;
    EXPECT_EQ(push_fwdownload(db), 0);
    EXPECT_EQ(e->in_download_queue, 0);
    EXPECT_EQ(with("Unable to push FW download request for version 6.3.5 into the FWD thread "
                   "queue - error")
                  .size(),
              1u);
}
