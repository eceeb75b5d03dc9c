/* mem_test.cpp -- allocation wrappers, memory statistics, the stack check and
 * the truncation counters. */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

#include "logfile.h"
#include "mem.h"
#include "qrv.h"

// Exercises the allocation wrappers first without a source, then with instrumentation on, and
// finally the stack check and the counters of truncated buffers. The statistics tests allocate,
// resize and free blocks under named sources, then compare the caller records, the block records
// and the log lines with what was booked. Those records and counters live for the whole process,
// so the tests use caller names of their own and compare counters with values taken beforehand.
// Instrumentation has to be on when a block is allocated for it to get a record, and blocks
// without one take a separate path.
TEST(MemWrappers, ReallocShrinkKeepsHeadOrTail) {
    struct Case {
        int from_begin;
        unsigned char expect[4];
    } cases[] = {{1, {6, 7, 8, 9}}, {0, {0, 1, 2, 3}}};
    for (const Case& c : cases) {
        unsigned char* p = (unsigned char*)quvlib_alloc(10, nullptr);
        for (int i = 0; i < 10; i++)
            p[i] = (unsigned char)i;
        // Going from 10 to 4 bytes with from_begin 1 drops the first 6, leaving 6 to 9; with 0 the
        // end is cut, leaving 0 to 3.
        p = (unsigned char*)quvlib_realloc(p, 10, 4, nullptr, c.from_begin);
        EXPECT_EQ(memcmp(p, c.expect, 4), 0) << "from_begin " << c.from_begin;
        EXPECT_EQ(quvlib_free(p, nullptr), 0);
    }
}

TEST(MemWrappers, BlocksAndGrowthAreZeroed) {
    unsigned char* p = (unsigned char*)quvlib_alloc(4, nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(p[i], 0);
        // The non-zero fill lets the checks after each growth tell kept bytes from newly zeroed
        // ones.
        p[i] = 0xAA;
    }
    p = (unsigned char*)quvlib_realloc(p, 4, 16, nullptr, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(p[i], 0xAA);
    for (int i = 4; i < 16; i++)
        EXPECT_EQ(p[i], 0) << "byte " << i;
    /* Growth with shrink_from_begin set is an ordinary growth. */
    p = (unsigned char*)quvlib_realloc(p, 16, 4096, nullptr, 1);
    EXPECT_EQ(p[0], 0xAA);
    for (int i = 16; i < 4096; i++)
        ASSERT_EQ(p[i], 0) << "byte " << i;
    // An unchanged size must hand back the same block, so pointers held elsewhere stay valid.
    EXPECT_EQ(quvlib_realloc(p, 4096, 4096, nullptr, 0), p);
    quvlib_free(p, nullptr);
}

TEST(MemWrappers, EdgeSizesAndNulls) {
    EXPECT_EQ(quvlib_free(nullptr, nullptr), -1);
    EXPECT_EQ(quvlib_strdup(nullptr, nullptr), nullptr);
    // A request for zero bytes still yields a real block, which the caller has to free like any
    // other; null is not the answer for an empty one.
    char* z = quvlib_alloc(0, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(quvlib_free(z, nullptr), 0);
    char* r = (char*)quvlib_realloc(nullptr, 0, 8, nullptr, 0); /* as an allocation */
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r, "\0\0\0\0\0\0\0\0", 8), 0);
    for (int from_begin = 0; from_begin < 2; from_begin++) {
        char* b = quvlib_alloc(8, nullptr);
        b = (char*)quvlib_realloc(b, 8, 0, nullptr, from_begin); /* still a block */
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(quvlib_free(b, nullptr), 0);
    }
    quvlib_free(r, nullptr);
    char* s = quvlib_strdup("text", nullptr);
    EXPECT_STREQ(s, "text");
    quvlib_free(s, nullptr);
}

TEST(MemSources, PathsJoinWithSlashes) {
    T_memcaller_source a;
    quvlib_init_source(&a, "int f()");
    EXPECT_STREQ(a.caller, "int f()");
    EXPECT_EQ(a.subcaller, nullptr);
    quvlib_add_source(&a, "first");
    EXPECT_STREQ(a.subcaller, "first");
    quvlib_add_source(&a, "second");
    EXPECT_STREQ(a.subcaller, "first / second");
    // A null part leaves the path as it is, without a dangling separator.
    quvlib_add_source(&a, nullptr);
    EXPECT_STREQ(a.subcaller, "first / second");

    T_memcaller_source b;
    quvlib_copyadd_source(&b, &a, "third");
    EXPECT_STREQ(b.caller, "int f()");
    EXPECT_STREQ(b.subcaller, "first / second / third");
    EXPECT_STREQ(a.subcaller, "first / second");
    T_memcaller_source c;
    quvlib_copyadd_source(&c, &b, nullptr);
    EXPECT_STREQ(c.subcaller, b.subcaller);
    // Equal text at different addresses: each source owns its strings, which is why the loop below
    // can free those of b and c separately.
    EXPECT_NE(c.subcaller, b.subcaller);

    // The empty path is a heap string and not a literal, because the path is released with free at
    // the end.
    T_memcaller_source d = {nullptr, plain_strdup("")};
    quvlib_add_source(&d, "x");
    EXPECT_STREQ(d.subcaller, "x"); /* no separator after an empty path */
    // There is no result to check; the call just has to return when given no source to fill.
    quvlib_init_source(nullptr, "x");
    for (T_memcaller_source* s : {&a, &b, &c}) {
        free(s->caller);
        free(s->subcaller);
    }
    free(d.subcaller);
}

/* ---- Statistics ---- */

class MemStatTest : public LogFileTest {
  protected:
    std::deque<T_memcaller_source> sources; /* stable addresses */

    void SetUp() override {
        // The base set-up comes first, so the log is open and the levels are reset before
        // instrumentation can write anything.
        LogFileTest::SetUp();
        memin = 1;
    }
    void TearDown() override {
        // Instrumentation goes off before the source strings are freed and the log is closed, so
        // nothing is booked during the clean-up.
        memin = 0;
        for (T_memcaller_source& s : sources) {
            free(s.caller);
            free(s.subcaller);
        }
        LogFileTest::TearDown();
    }
    /* Caller names are unique per test: the statistics live for the process. */
    const T_memcaller_source* src(const char* caller, const char* sub = nullptr) {
        // In the test ResizeBooking, for example, "void ra()" becomes "ResizeBooking/void ra()".
        // Two calls with the same caller in one test give the same name and so share one record.
        std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
            caller;
        T_memcaller_source s;
        quvlib_init_source(&s, name.c_str());
        if (sub)
            quvlib_add_source(&s, sub);
        // The entry takes over the two strings of the local copy, and TearDown frees them.
        // Appending to a deque does not move its elements, so pointers returned earlier stay
        // valid.
        sources.push_back(s);
        return &sources.back();
    }
    // The lock covers just the lookup. The returned record is read without it, which is fine while
    // no other thread allocates; a test with threads must take the lock for its reads, and only
    // after this call has returned.
    static t_memcaller* record(const T_memcaller_source* s) {
        std::lock_guard<std::mutex> g(memstat_lock);
        auto it = memstat_callers.find(s->caller);
        return it == memstat_callers.end() ? nullptr : it->second;
    }
    // Returns a copy, so the result stays usable after the record is changed or removed. A null
    // caller in it means that the address has no record.
    static T_mem_obj_info block(const void* p) {
        std::lock_guard<std::mutex> g(memstat_lock);
        auto it = memstat_objs.find(p);
        if (it == memstat_objs.end())
            return {nullptr, nullptr, 0};
        return *it->second;
    }
    // Index 0 is the caller's own record, with an empty name; named paths follow from index 1 in
    // the order in which they were first used.
    static T_mem_subcaller_info sub(const t_memcaller* c, int i) {
        return *c->subcaller[i];
    }
};

TEST_F(MemStatTest, FirstAllocationWithPathCreatesOwnAndNamedRecords) {
    const T_memcaller_source* s = src("int alloc_here()", "loop");
    // Extends the element that s points to, since s itself is const; the path becomes "loop /
    // inner" before the first allocation uses it.
    quvlib_add_source(&sources.back(), "inner");
    char* p = quvlib_alloc(10, s);
    t_memcaller* c = record(s);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->subcaller_elems, 2);
    EXPECT_STREQ(sub(c, 0).name, "");
    // The own record is created along with the named one but stays at zero, as the allocation is
    // booked on its path.
    EXPECT_EQ(sub(c, 0).allocations, 0);
    EXPECT_STREQ(sub(c, 1).name, "loop / inner");
    EXPECT_EQ(sub(c, 1).allocations, 1);
    EXPECT_EQ(sub(c, 1).items, 1);
    EXPECT_EQ(sub(c, 1).totsize, 10u);
    EXPECT_EQ(sub(c, 1).parent, c);
    EXPECT_EQ(c->allocations, 1);
    EXPECT_EQ(c->totsize, 10u);
    EXPECT_EQ(block(p).size, 10u);
    EXPECT_STREQ(block(p).subcaller, "loop / inner");

    /* Without a path the own record is booked. */
    const T_memcaller_source* own = src("int alloc_here()");
    char* q = quvlib_strdup("abcdef", own);
    EXPECT_EQ(c->subcaller_elems, 2);
    EXPECT_EQ(sub(c, 0).allocations, 1);
    EXPECT_EQ(sub(c, 0).totsize, 6u); /* the terminator is not counted */
    EXPECT_EQ(c->items, 2);
    // 10 bytes from the first block and 6 from the string: the caller's totals cover its own
    // record and its named paths.
    EXPECT_EQ(c->totsize, 16u);
    quvlib_free(p, s);
    quvlib_free(q, own);
    EXPECT_EQ(c->items, 0);
    EXPECT_EQ(c->totsize, 0u);
    EXPECT_EQ(c->deallocations, 2);
    // Freeing removes the block's record, so the lookup finds nothing under the old address.
    EXPECT_EQ(block(p).caller, nullptr);
}

TEST_F(MemStatTest, FreeIsBookedOnTheRecordedCaller) {
    const T_memcaller_source* a = src("void a()", "x");
    const T_memcaller_source* b = src("void b()");
    char* p = quvlib_alloc(32, a);
    // The block was allocated under a but is freed under b. The booking follows the block's
    // record, so a's path returns to zero and b does not even get a caller record.
    EXPECT_EQ(quvlib_free(p, b), 0);
    t_memcaller* ca = record(a);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(sub(ca, 1).deallocations, 1);
    EXPECT_EQ(sub(ca, 1).items, 0);
    EXPECT_EQ(sub(ca, 1).totsize, 0u);
    EXPECT_EQ(record(b), nullptr);
}

TEST_F(MemStatTest, UnrecordedBlocksAreCountedAndLogged) {
    debuglevels[QDAL_MEMIN] = QDL_ERR;
    const T_memcaller_source* s = src("void late()");
    // Blocks allocated while instrumentation is off get no record, which sets up the two cases of
    // an unknown pointer below.
    memin = 0;
    char* early = quvlib_alloc(8, s); /* taken before instrumentation */
    char* early2 = quvlib_alloc(8, s);
    memin = 1;
    int notexist = memstat_notexist, invrealloc = memstat_invrealloc;
    EXPECT_EQ(quvlib_free(early, s), 0);
    EXPECT_EQ(memstat_notexist, notexist + 1);
    std::vector<std::string> got = with("Invalid dealloc ptr");
    ASSERT_EQ(got.size(), 1u);
    // The line ends in a slash because the sub-caller follows it and this source has none.
    EXPECT_TRUE(re_search(got[0],
                          "\\[meminst/ERR .* Invalid dealloc ptr 0x[0-9a-f]+ "
                          "from caller UnrecordedBlocksAreCountedAndLogged/void late\\(\\)/$"))
        << got[0];

    char* moved = (char*)quvlib_realloc(early2, 8, 64, s, 0);
    EXPECT_EQ(memstat_invrealloc, invrealloc + 1);
    EXPECT_EQ(with("processing alloc-only").size(), 1u);
    t_memcaller* c = record(s);
    ASSERT_NE(c, nullptr);
    // With no record to resize, the call is booked as a new allocation: one allocation of the full
    // 64 bytes, not a difference of 56.
    EXPECT_EQ(c->allocations, 1);
    EXPECT_EQ(c->totsize, 64u);
    EXPECT_EQ(block(moved).caller, nullptr); /* not recorded */
    // The moved block has no record, so freeing it with instrumentation on would count and log
    // another invalid dealloc.
    memin = 0;
    quvlib_free(moved, s);
}

TEST_F(MemStatTest, ResizeBooking) {
    const T_memcaller_source* a1 = src("void ra()", "one");
    const T_memcaller_source* a2 = src("void ra()", "two");
    const T_memcaller_source* b = src("void rb()");
    char* p = quvlib_alloc(10, a1);
    t_memcaller* ca = record(a1);

    /* Same source: one plain reallocation with the size difference. */
    p = (char*)quvlib_realloc(p, 10, 30, a1, 0);
    // Growing from 10 to 30 bytes keeps the one item and adds 20 to the total; it is not booked as
    // a free and a new allocation.
    EXPECT_EQ(sub(ca, 1).reallocations, 1);
    EXPECT_EQ(sub(ca, 1).totsize, 30u);
    EXPECT_EQ(sub(ca, 1).items, 1);
    p = (char*)quvlib_realloc(p, 30, 20, a1, 1); /* shrinking moves the block */
    EXPECT_EQ(sub(ca, 1).reallocations, 2);
    EXPECT_EQ(sub(ca, 1).totsize, 20u);
    // Looked up under the returned address: the record has to follow the block when it moves.
    EXPECT_EQ(block(p).size, 20u);

    /* Another sub-caller of the same caller: out and in on the records, one
     * plain reallocation on the caller. */
    p = (char*)quvlib_realloc(p, 20, 50, a2, 0);
    // Path "one" at index 1 gives up the block with its full 20 bytes, and "two", created by this
    // call at index 2, takes it in with the new 50.
    EXPECT_EQ(sub(ca, 1).reallocations_out, 1);
    EXPECT_EQ(sub(ca, 1).items, 0);
    EXPECT_EQ(sub(ca, 1).totsize, 0u);
    EXPECT_EQ(sub(ca, 2).reallocations_in, 1);
    EXPECT_EQ(sub(ca, 2).items, 1);
    EXPECT_EQ(sub(ca, 2).totsize, 50u);
    // The two resizes under "one" and this one make 3. Seen from the caller the block never left,
    // so its in and out counters stay at 0.
    EXPECT_EQ(ca->reallocations, 3);
    EXPECT_EQ(ca->reallocations_in, 0);
    EXPECT_EQ(ca->reallocations_out, 0);
    EXPECT_EQ(ca->items, 1);
    EXPECT_EQ(ca->totsize, 50u);
    EXPECT_STREQ(block(p).subcaller, "two");

    /* Another caller takes the block over. */
    p = (char*)quvlib_realloc(p, 50, 70, b, 0);
    t_memcaller* cb = record(b);
    ASSERT_NE(cb, nullptr);
    // Now the caller changes too, so the move shows as out and in at caller level: 50 bytes leave
    // the old caller and 70 arrive at the new one.
    EXPECT_EQ(ca->reallocations_out, 1);
    EXPECT_EQ(ca->items, 0);
    EXPECT_EQ(ca->totsize, 0u);
    EXPECT_EQ(cb->reallocations_in, 1);
    EXPECT_EQ(cb->reallocations, 0);
    EXPECT_EQ(cb->items, 1);
    EXPECT_EQ(cb->totsize, 70u);
    EXPECT_STREQ(block(p).caller, b->caller);
    // The new source has no path, so the old "two" must not linger in the block's record.
    EXPECT_EQ(block(p).subcaller, nullptr);
    EXPECT_EQ(block(p).size, 70u);

    // Freed under the first source on purpose: the block belongs to its latest owner by now, and
    // the deallocation must be booked there.
    quvlib_free(p, a1);
    EXPECT_EQ(cb->deallocations, 1);
    EXPECT_EQ(cb->items, 0);
    EXPECT_EQ(cb->totsize, 0u);
    EXPECT_EQ(ca->deallocations, 0);
}

TEST_F(MemStatTest, StatisticsInternalsRefuseBadInput) {
    const T_memcaller_source* s = src("void internals()");
    char* p = quvlib_alloc(4, s);
    int doubles = memstat_doubleadd;
    // quvlib_alloc has already recorded p, so adding it again is refused and counted, and the
    // caller's totals must not grow.
    EXPECT_EQ(quvlib_memstat_add(s, p, 4), QRV_ENOTUNIQUE);
    EXPECT_EQ(memstat_doubleadd, doubles + 1);
    EXPECT_EQ(record(s)->allocations, 1); /* unchanged */
    // A source without a caller name has nothing to book under and is refused just like a null
    // source.
    T_memcaller_source nameless = {nullptr, nullptr};
    EXPECT_EQ(quvlib_memstat_add(nullptr, p, 4), QRV_EINVAL);
    EXPECT_EQ(quvlib_memstat_add(&nameless, p, 4), QRV_EINVAL);
    EXPECT_EQ(quvlib_memstat_add(s, nullptr, 4), QRV_EINVAL);
    EXPECT_EQ(quvlib_memstat_remove(s, nullptr), QRV_EINVAL);
    EXPECT_EQ(quvlib_memstat_resize(s, p, nullptr, 4), QRV_EINVAL);
    EXPECT_EQ(quvlib_memstat_add_subcaller(nullptr, "x"), QRV_EINVAL);
    quvlib_free(p, s);
}

TEST_F(MemStatTest, CallsWithoutSourceCountMisses) {
    int before = memin_miss;
    char* p = quvlib_alloc(4, nullptr);
    p = (char*)quvlib_realloc(p, 4, 8, nullptr, 0);
    char* s = quvlib_strdup("x", nullptr);
    quvlib_free(p, nullptr);
    quvlib_free(s, nullptr);
    // One miss for each call: the allocation, the resize, the string copy and the two frees make
    // 5.
    EXPECT_EQ(memin_miss, before + 5);
    /* Off: nothing is counted. */
    memin = 0;
    quvlib_free(quvlib_alloc(4, nullptr), nullptr);
    EXPECT_EQ(memin_miss, before + 5);
}

TEST_F(MemStatTest, LoggingAndStatisticsNeverReenterTheWrappers) {
    // At this level the statistics code writes log lines of its own, which is where a call back
    // into the wrappers could arise.
    debuglevels[QDAL_MEMIN] = QDL_SUPERDEBUG;
    debuglevels[QDAL_GENERIC] = QDL_SUPERDEBUG;
    dbg_throttle = 1;
    const T_memcaller_source* s = src("void logged()", "path");
    // A wrapper called without a source raises memin_miss, so an unchanged counter at the end
    // shows that logging, throttling and the dump made no such call.
    int before = memin_miss;
    char* p = quvlib_alloc(10, s);
    quvlib_free(p, s);
    quvlib_debug_area_chachachar(QDA_GENERIC, QDL_NOTE, "joined ", "text", nullptr, 0);
    // Lets the line buffer grow on demand, so that the message of over 1000 characters below can
    // exercise that path as well.
    dbgbuf_allow_dynamic = 1;
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "grown %s", std::string(1000, 'g').c_str());
    quvlib_dump_memstats();
    EXPECT_EQ(memin_miss, before);
    std::vector<std::string> got = with("addsize");
    ASSERT_EQ(got.size(), 1u);
    // The twelve characters after the opening bracket hold the area and the level.
    EXPECT_EQ(got[0].substr(1, 12), "meminst/SDBG");
    EXPECT_TRUE(re_search(
        got[0], "Caller: LoggingAndStatisticsNeverReenterTheWrappers/void logged\\(\\), sub: "
                "path, addsize: 10$"))
        << got[0];
    EXPECT_EQ(with("dealloc: 0x").size(), 1u);
}

TEST_F(MemStatTest, DumpShowsCallersAndCounters) {
    const T_memcaller_source* s = src("void dumped()", "part");
    char* p = quvlib_alloc(12, s);
    // Makes sure that at least one truncation counter is above zero when the dump is written.
    smallbuf_ctr_inc(SMBF_GETSTRING);
    quvlib_dump_memstats();
    std::vector<std::string> head = with("Memory statistics: ");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_NE(head[0].find("memin_miss "), std::string::npos);
    EXPECT_NE(head[0].find("truncated buffers: keyd "), std::string::npos);
    std::vector<std::string> caller = with("/void dumped(): ");
    ASSERT_EQ(caller.size(), 1u);
    EXPECT_NE(caller[0].find("12 bytes in 1 blocks; alloc 1, dealloc 0"), std::string::npos)
        << caller[0];
    EXPECT_EQ(with("\tsub part: 12 bytes in 1 blocks").size(), 1u);
    quvlib_free(p, s);

    memin = 0;
    quvlib_dump_memstats();
    std::vector<std::string> off = with("not available");
    ASSERT_EQ(off.size(), 1u);
    // The message text starts at offset 30, after the line's prefix; comparing from there leaves
    // out the part that varies.
    EXPECT_EQ(off[0].substr(30), "Memory instrumentation data not available as memory "
                                 "instrumentation was not enabled.");
}

TEST_F(MemStatTest, ConcurrentCallersBalanceOut) {
    const int threads = 4, rounds = 300;
    const T_memcaller_source* s[threads];
    // The sources are made before any thread starts, because src appends to a shared deque without
    // a lock. They share one caller and have the paths t0 to t3.
    for (int t = 0; t < threads; t++)
        s[t] = src("void worker()", ("t" + std::to_string(t)).c_str());
    int before = memin_miss;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                char* p = quvlib_alloc(16, s[t]);
                // Resizes under the next thread's path, with the last thread wrapping round to t0,
                // so threads update each other's records. As the caller is the same, it counts as
                // a plain reallocation there. The alternating flag makes no difference to a
                // growth.
                p = (char*)quvlib_realloc(p, 16, 64, s[(t + 1) % threads], i & 1);
                // Two calls without a source, so two misses per round: 2 * 4 * 300 = 2400 in
                // total. The calls that name a source add none.
                quvlib_free(quvlib_alloc(8, nullptr), nullptr);
                quvlib_free(p, s[t]);
            }
        });
    for (std::thread& th : pool)
        th.join();
    EXPECT_EQ(memin_miss, before + 2 * threads * rounds);
    t_memcaller* c = record(s[0]);
    ASSERT_NE(c, nullptr);
    // Taken only after record() has returned, since that function locks the same mutex and
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> g(memstat_lock);
    EXPECT_EQ(c->items, 0);
    EXPECT_EQ(c->totsize, 0u);
    // 4 threads of 300 rounds give 1200 allocations, and as many reallocations and deallocations;
    // a lost update would show as a lower count.
    EXPECT_EQ(c->allocations, threads * rounds);
    EXPECT_EQ(c->reallocations, threads * rounds);
    EXPECT_EQ(c->deallocations, threads * rounds);
}

/* A resize that moves a block frees the old address; another thread that is
 * handed it meanwhile records it as its own. The resizing thread is held in
 * its log line, between the move and the record update, by the throttle's lock. */
TEST_F(MemStatTest, ResizedBlockAddressIsReusedOnlyAfterItsRecordMoved) {
    // The resize must write a log line and the throttle must be on, or the resizing thread would
    // never reach the lock that is meant to hold it.
    debuglevels[QDAL_MEMIN] = QDL_SUPERDEBUG;
    dbg_throttle = 1;
    const T_memcaller_source* mover = src("void mover()");
    const T_memcaller_source* other = src("void other()");
    /* Neighbours in use on both sides: a freed block stays exactly as it was,
     * first in line for the next request of its size. */
    void* before = malloc(4096);
    char* orig = quvlib_alloc(4096, mover);
    void* after = malloc(4096);
    // Set by the new thread so that this one can find it under /proc; zero means that it has not
    // started yet.
    std::atomic<pid_t> tid{0};
    char* moved = nullptr;

    // Taken before the thread starts, so that the resize cannot get past its log line before the
    // test is ready.
    pthread_rwlock_wrlock(&msg_throttle_lock);
    std::thread resizer([&] {
        tid = (pid_t)syscall(SYS_gettid);
        moved = (char*)quvlib_realloc(orig, 4096, 8192, mover, 0);
    });
    bool held = false;
    // Polls at intervals of 1 ms, for about ten seconds at most, so a resize that never blocks
    // fails the test instead of hanging it.
    for (int i = 0; i < 10000 && !held; i++, usleep(1000)) {
        // The /proc file starts with the number of the system call the thread is blocked in, and
        // SYS_futex means it is waiting on a lock. While the thread runs there is no number to
        // read, and the loop goes on.
        long nr = -1;
        if (tid)
            std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall") >> nr;
        held = nr == SYS_futex;
    }
    // The same size as orig, so the allocator would probably hand out orig's address had it been
    // freed already. The old record would then still be there, and the add below would be refused
    // as not unique.
    void* fresh = calloc(1, 4096);
    int added = quvlib_memstat_add(other, fresh, 4096);
    // Released before the join: the resizing thread needs this lock to finish, so joining first
    // would wait for ever.
    pthread_rwlock_unlock(&msg_throttle_lock);
    resizer.join();

    // Checked only now, because leaving the test early would skip the unlock and the join.
    EXPECT_TRUE(held);
    EXPECT_EQ(added, 0) << "the fresh block was taken for one already recorded";
    // Read after the resizing thread has finished, so a late update for the old address would show
    // up as a lost or changed record.
    T_mem_obj_info rec = block(fresh);
    EXPECT_STREQ(rec.caller, other->caller) << "the fresh block lost its record";
    EXPECT_EQ(rec.size, 4096u);
    rec = block(moved);
    EXPECT_STREQ(rec.caller, mover->caller);
    EXPECT_EQ(rec.size, 8192u);
    // The block came from calloc and was recorded by hand, so its record is removed by hand before
    // the plain free.
    quvlib_memstat_remove(other, fresh);
    free(fresh);
    quvlib_free(moved, mover);
    free(before);
    free(after);
}

/* ---- Stack check and truncation counters ---- */

using StackCheckTest = LogFileTest;

// Simulates a deep stack without using one: the supposed top is placed depth bytes above the
// current frame, which suits a stack that grows downwards.
static int check_at_depth(size_t depth, T_qdl level, int report) {
    void* top = (void*)((uintptr_t)__builtin_frame_address(0) + depth);
    return taviklib_stackcheck(top, level, "int check_at_depth()", 42, report);
}

TEST_F(StackCheckTest, ThresholdsDecideAndReportTheMostSevere) {
    debuglevels[QDAL_MEMIN] = QDL_SUPERDEBUG;
    const size_t KiB = 1024, MiB = 1024 * 1024;
    // The level is the least severe one the check may report. 2 MiB is 2097152 bytes, above the
    // warning mark of 1048576 but below the error mark of 3145728, so it answers 1 at QDL_NOTE and
    // 0 at QDL_ERR. A null prefix marks a case that must log nothing.
    struct Case {
        size_t depth;
        T_qdl level;
        int answer;
        const char* prefix;
        const char* threshold;
    } cases[] = {
        {2 * MiB, QDL_NOTE, 1, "meminst/WARN", "1048576"},
        {2 * MiB, QDL_ERR, 0, nullptr, nullptr},
        {2 * MiB, QDL_SUPERDEBUG, 1, "meminst/WARN", "1048576"},
        {7 * MiB, QDL_CRIT, 1, "meminst/CRIT", "6291456"},
        {200 * KiB, QDL_INFO, 1, "meminst/INFO", "102400"},
        {200 * KiB, QDL_NOTE, 0, nullptr, nullptr},
        {20 * KiB, QDL_DEBUG, 1, "meminst/DBG ", "10240"},
    };
    for (const Case& c : cases) {
        // The log keeps growing from case to case, so each one is judged by the lines it adds.
        size_t before = lines().size();
        EXPECT_EQ(check_at_depth(c.depth, c.level, 1), c.answer) << c.depth << " " << c.level;
        std::vector<std::string> l = lines();
        if (!c.prefix) {
            EXPECT_EQ(l.size(), before);
            continue;
        }
        ASSERT_EQ(l.size(), before + 1);
        // The compared part is twelve characters wide, hence the trailing space after DBG in the
        // table.
        EXPECT_EQ(l.back().substr(1, 12), c.prefix);
        EXPECT_TRUE(
            re_match(l.back().substr(30), "Stack usage \\([0-9]+\\) over threshold \\(" +
                                              std::string(c.threshold) +
                                              "\\) in int check_at_depth\\(\\) at line 42\\."))
            << l.back();
    }
    // Of the next three calls just the last may log: the first asks for no report, and the second
    // has no stack top and answers 0.
    size_t before = lines().size();
    EXPECT_EQ(check_at_depth(2 * MiB, QDL_WARN, 0), 1); /* not reported */
    EXPECT_EQ(taviklib_stackcheck(nullptr, QDL_SUPERDEBUG, "f", 1, 1), 0);
    EXPECT_EQ(taviklib_stackcheck((void*)((uintptr_t)__builtin_frame_address(0) + MiB),
                                  QDL_SUPERDEBUG, nullptr, 7, 1),
              1);
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), before + 1);
    EXPECT_NE(l.back().find("in <funcname not provided> at line 7."), std::string::npos);

    // The marks run from the most severe level to the least. With these, 4 KiB is 4096 bytes and
    // passes even the highest mark of 600.
    stackcheck_set_thresholds(600, 500, 400, 300, 200, 100);
    EXPECT_EQ(stack_mark[QDL_SUPERDEBUG], 0u);
    EXPECT_EQ(check_at_depth(4 * KiB, QDL_CRIT, 0), 1);
    // Puts back the marks the table above relies on, since they outlast this test. 4096 is below
    // the lowest, 10240, so the same depth now answers 0.
    stackcheck_set_thresholds(6291456, 3145728, 1048576, 524288, 102400, 10240);
    EXPECT_EQ(check_at_depth(4 * KiB, QDL_DEBUG, 0), 0);
}

TEST(SmallBuf, CountsKnownNamesOnly) {
    // Other tests in the process raise these counters too, so the checks compare differences.
    unsigned int keyd = smallbuf_counters[SMBF_KEYD], gets = smallbuf_counters[SMBF_GETSTRING];
    smallbuf_ctr_inc(SMBF_KEYD);
    smallbuf_ctr_inc(SMBF_GETSTRING);
    smallbuf_ctr_inc(SMBF_GETSTRING);
    // Neither this value nor -1 may disturb the counters: the checks below still expect exactly
    // one and two more.
    smallbuf_ctr_inc(SMBF_INDEX);
    smallbuf_ctr_inc((T_smallbuf_name)-1);
    EXPECT_EQ(smallbuf_counters[SMBF_KEYD], keyd + 1);
    EXPECT_EQ(smallbuf_counters[SMBF_GETSTRING], gets + 2);
}
