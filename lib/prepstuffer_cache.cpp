/* prepstuffer_cache.cpp -- the bulk executor's process-wide statement cache:
 * one entry per distinct SQL text, one slot per connection that prepared it,
 * the count of runs in progress, and growth, purge and release, which wait
 * until no run is counted. */
#include <algorithm>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "db.h"
#include "mem.h"

// Growth and purge move entries within this array or to a new one. A pointer to an entry therefore
// holds only while the caller's run is counted or prepstuffer_lock_match is held.
T_stuff_entry* prepstuffer_head = NULL;
// Raised with release order after a new entry is filled, so code that reads it with acquire order
// and without prepstuffer_lock_match finds complete entries below the count.
std::atomic<unsigned short> prepstuffer_entries{0};
unsigned short prepstuffer_allocated = 0;
std::atomic<int> prepstuffer_initialized{0};
// Read and changed under prepstuffer_lock_count.
int prepstuffers_running = 0;
// Locks nest in the order init, match, inc, and then either count or an entry's matching_lock. The
// dec lock is taken before count. Taking them in another order can deadlock.
pthread_mutex_t prepstuffer_lock_init = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t prepstuffer_lock_match = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t prepstuffer_lock_inc = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t prepstuffer_lock_count = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t prepstuffer_lock_dec = PTHREAD_MUTEX_INITIALIZER;

/* Slot use stamps: larger is more recent. */
static std::atomic<uint64_t> use_stamp{0};

void prepstuffer_init() {
    // The acquire load pairs with the release store below, so a thread that returns here also sees
    // the allocated array.
    if (prepstuffer_initialized.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&prepstuffer_lock_init);
    // Checked again under the lock, since another thread may have finished the setup while this
    // one waited; a second allocation would lose the first array and its entries.
    if (!prepstuffer_initialized.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&prepstuffer_lock_match);
        prepstuffer_head =
            (T_stuff_entry*)quvlib_alloc(PREPSTUFFER_INIT_ENTRIES * sizeof(T_stuff_entry), NULL);
        prepstuffer_allocated = PREPSTUFFER_INIT_ENTRIES;
        pthread_mutex_unlock(&prepstuffer_lock_match);
        prepstuffer_initialized.store(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&prepstuffer_lock_init);
}

/* With prepstuffer_lock_inc held (no run can start): waits until none runs. */
static void wait_no_runs() {
    for (;;) {
        // The count lock is held just for the read and dropped before the sleep, so that
        // prepstuffer_run_end can lower the count in the meantime.
        pthread_mutex_lock(&prepstuffer_lock_count);
        int running = prepstuffers_running;
        pthread_mutex_unlock(&prepstuffer_lock_count);
        if (running == 0)
            return;
        usleep(100 * 1000);
    }
}

/* prepstuffer_lock_match held. Adds up to n entries, within the bound. */
static void cache_grow(int n) {
    // Cuts the request to what the bound still allows. At the bound nothing is left to add, and
    // the function returns without waiting for runs.
    n = std::min(n, PREPSTUFFER_MAX_ENTRIES - (int)prepstuffer_allocated);
    if (n <= 0)
        return;
    // Reallocation may move the array, so new runs are held off and the current ones waited out
    // before it happens. A thread whose own run is still counted must not get here, as it would
    // wait for itself.
    pthread_mutex_lock(&prepstuffer_lock_inc);
    wait_no_runs();
    prepstuffer_head = (T_stuff_entry*)quvlib_realloc(
        prepstuffer_head, prepstuffer_allocated * sizeof(T_stuff_entry),
        (prepstuffer_allocated + n) * sizeof(T_stuff_entry), NULL, 0);
    prepstuffer_allocated = (unsigned short)(prepstuffer_allocated + n);
    pthread_mutex_unlock(&prepstuffer_lock_inc);
}

static void slot_free(T_db_conn_with_lock* slot) {
    // A slot can exist without a statement, either because none was prepared or because
    // prepstuffer_make_room closed it. Callers hold prepstuffer_lock_inc with no run counted, so
    // no run is using the slot's lock when it is destroyed.
    if (slot->statement)
        mysql_stmt_close(slot->statement);
    pthread_mutex_destroy(&slot->lock);
    quvlib_free(slot, NULL);
}

/* prepstuffer_lock_match held, cache at its bound. Drops the entries that hold
 * no prepared statement (their slots only remember a connection); returns how
 * many went. */
static int cache_purge() {
    pthread_mutex_lock(&prepstuffer_lock_inc);
    wait_no_runs();
    // kept is the next place to fill. With entries A, B, C and only B unprepared, A stays, B is
    // freed, C moves from place 2 to place 1, and the new count is 2.
    unsigned short n = prepstuffer_entries.load(std::memory_order_relaxed), kept = 0;
    for (unsigned short i = 0; i < n; i++) {
        T_stuff_entry* e = &prepstuffer_head[i];
        int live = 0;
        // One connection with a prepared statement is enough to keep the whole entry.
        for (unsigned short j = 0; j < e->db_conns_prepared; j++)
            live |= e->db_conns[j]->statement != NULL;
        if (live) {
            if (kept != i) {
                /* No thread holds or waits on it now; it is made anew at its new place. */
                pthread_mutex_destroy(&e->matching_lock);
                // The move hands query and db_conns over to the new place, so they are not freed
                // here.
                memcpy((void*)&prepstuffer_head[kept], (void*)e, sizeof *e);
                pthread_mutex_init(&prepstuffer_head[kept].matching_lock, NULL);
            }
            kept++;
            continue;
        }
        for (unsigned short j = 0; j < e->db_conns_prepared; j++)
            slot_free(e->db_conns[j]);
        quvlib_free(e->db_conns, NULL);
        quvlib_free(e->query, NULL);
        pthread_mutex_destroy(&e->matching_lock);
    }
    // Clears the places given up at the end, which may still hold pointers now owned by moved
    // entries.
    memset((void*)&prepstuffer_head[kept], 0, (size_t)(n - kept) * sizeof(T_stuff_entry));
    prepstuffer_entries.store(kept, std::memory_order_release);
    pthread_mutex_unlock(&prepstuffer_lock_inc);
    quvlib_debug_area(0, QDA_DBQ, QDL_INFO,
                      "DB statement cache at its bound: dropped %d of %d queries not prepared "
                      "on any connection.",
                      n - kept, (int)n);
    return n - kept;
}

// Finds or adds the entry for sql and counts a run. On 0 the caller owes one prepstuffer_run_end,
// without which wait_no_runs would wait forever. On QRV_EFULL no run was counted. A thread should
// not call this with an earlier run of its own still counted, since growth and purge wait for that
// run too.
int prepstuffer_entry_get(const char* sql, const char* callpath, T_stuff_entry** entry) {
    pthread_mutex_lock(&prepstuffer_lock_match);
    unsigned short n = prepstuffer_entries.load(std::memory_order_relaxed);
    T_stuff_entry* e = NULL;
    for (unsigned short i = 0; i < n && !e; i++)
        if (strcmp(prepstuffer_head[i].query, sql) == 0)
            e = &prepstuffer_head[i];
    if (!e) {
        if (n == prepstuffer_allocated) {
            // From 50 allocated entries this asks for 2 * (50 + 10) = 120 more, which cache_grow
            // trims to the bound. Purging starts once the bound is reached.
            if (prepstuffer_allocated < PREPSTUFFER_MAX_ENTRIES)
                cache_grow(2 * (prepstuffer_allocated + 10));
            else if (cache_purge() == 0) {
                pthread_mutex_unlock(&prepstuffer_lock_match);
                quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                                  "DB statement cache full (%d entries, all prepared), query "
                                  "not run: %s. TAVIKLIB callstack: %s",
                                  PREPSTUFFER_MAX_ENTRIES, sql, callpath);
                return QRV_EFULL;
            }
            // A purge lowers the count, so the free place has to be worked out again.
            n = prepstuffer_entries.load(std::memory_order_relaxed);
        }
        // The pointer is taken after growth or purge, because either can change what it would
        // point at.
        e = &prepstuffer_head[n];
        e->query = quvlib_strdup(sql, NULL);
        e->db_conns_prepared = 0;
        e->db_conns = NULL;
        pthread_mutex_init(&e->matching_lock, NULL);
        prepstuffer_entries.store((unsigned short)(n + 1), std::memory_order_release);
    }
    // The run is counted before prepstuffer_lock_match is released; otherwise a growth or purge in
    // between could move or drop the entry just found. Taking prepstuffer_lock_inc keeps the count
    // from rising while another thread relies on it being zero.
    pthread_mutex_lock(&prepstuffer_lock_inc);
    pthread_mutex_lock(&prepstuffer_lock_count);
    prepstuffers_running++;
    pthread_mutex_unlock(&prepstuffer_lock_count);
    pthread_mutex_unlock(&prepstuffer_lock_inc);
    pthread_mutex_unlock(&prepstuffer_lock_match);
    *entry = e;
    return 0;
}

// Needs a run counted by prepstuffer_entry_get. On 0 the slot comes back with its lock held by
// this thread. On QRV_EFULL no lock is held, but the run is still counted and has to be ended.
int prepstuffer_slot_get(T_stuff_entry* e, MYSQL* conn, const char* sql,
                         T_db_conn_with_lock** slot) {
    int pauses = 0;
    T_db_conn_with_lock* s;
    pthread_mutex_lock(&e->matching_lock);
    for (;;) {
        // The search starts over after each pause, because another thread may have added a slot
        // and reallocated the array while the entry was unlocked.
        s = NULL;
        for (unsigned short i = 0; i < e->db_conns_prepared && !s; i++)
            if (e->db_conns[i]->db_connection == conn)
                s = e->db_conns[i];
        if (!s) {
            // Each slot is its own allocation, so growing db_conns moves the pointers and leaves
            // the slots, with their mutexes, where they are.
            s = (T_db_conn_with_lock*)quvlib_alloc(sizeof *s, NULL);
            s->db_connection = conn;
            pthread_mutex_init(&s->lock, NULL);
            /* Not yet published, so the try succeeds; slot locks are only ever
             * tried under an entry's lock, which keeps them out of any lock order. */
            pthread_mutex_trylock(&s->lock);
            e->db_conns = (T_db_conn_with_lock**)quvlib_realloc(
                e->db_conns, e->db_conns_prepared * sizeof s, (e->db_conns_prepared + 1) * sizeof s,
                NULL, 0);
            e->db_conns[e->db_conns_prepared++] = s;
            break;
        }
        // Blocking here instead of trying would hold the entry's lock and stall runs of the same
        // query on other connections.
        if (pthread_mutex_trylock(&s->lock) == 0)
            break;
        /* Another run uses this statement on this connection: wait outside the entry. */
        pthread_mutex_unlock(&e->matching_lock);
        sleep(PREPSTUFFER_BUSY_PAUSE);
        pauses++;
        // The limit is tested before the warning, so the last cycle logs just the error. The total
        // wait is about PREPSTUFFER_BUSY_MAX times PREPSTUFFER_BUSY_PAUSE seconds.
        if (pauses >= PREPSTUFFER_BUSY_MAX) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "DB Query preparation/execution timed out after %d cycles of %d "
                              "seconds. Query: %s",
                              pauses, PREPSTUFFER_BUSY_PAUSE, sql);
            return QRV_EFULL;
        }
        if (pauses % PREPSTUFFER_BUSY_WARN == 0)
            quvlib_debug_area(0, QDA_DBQ, QDL_WARN | QDL_NOTHROTTLE,
                              "DB Query preparation/execution waited %d cycles of %d seconds. "
                              "Query: %s",
                              pauses, PREPSTUFFER_BUSY_PAUSE, sql);
        pthread_mutex_lock(&e->matching_lock);
    }
    // Stamped under the entry's lock, which prepstuffer_make_room also holds when it compares
    // stamps.
    s->last_used = ++use_stamp;
    pthread_mutex_unlock(&e->matching_lock);
    *slot = s;
    return 0;
}

// Closes at most one idle statement of conn per call, once their number reaches
// PREPSTUFFER_CONN_STMTS. The caller's run must be counted, since the entries are walked without
// prepstuffer_lock_match.
void prepstuffer_make_room(MYSQL* conn, const T_db_conn_with_lock* keep) {
    unsigned short n = prepstuffer_entries.load(std::memory_order_acquire);
    int count = 0;
    T_db_conn_with_lock* lru = NULL;
    for (unsigned short i = 0; i < n; i++) {
        T_stuff_entry* e = &prepstuffer_head[i];
        pthread_mutex_lock(&e->matching_lock);
        for (unsigned short j = 0; j < e->db_conns_prepared; j++) {
            T_db_conn_with_lock* s = e->db_conns[j];
            // A slot whose lock is taken is in use by a run, so it is passed over and left out of
            // the count, as is keep.
            if (s == keep || s->db_connection != conn || pthread_mutex_trylock(&s->lock) != 0)
                continue;
            if (s->statement) {
                count++;
                // The smallest stamp wins: among slots stamped 7, 3 and 9, the one with 3 is
                // chosen.
                if (!lru || s->last_used < lru->last_used)
                    lru = s;
            }
            pthread_mutex_unlock(&s->lock);
        }
        pthread_mutex_unlock(&e->matching_lock);
    }
    if (count < PREPSTUFFER_CONN_STMTS || !lru)
        return;
    /* Slots go only while no run is counted, so lru is still there. */
    if (pthread_mutex_trylock(&lru->lock) != 0)
        return;
    // The slot was unlocked after the scan, so another thread may have closed its statement since.
    // The slot itself stays, and its entry can be purged later if no other connection has it
    // prepared.
    if (lru->statement) {
        mysql_stmt_close(lru->statement);
        lru->statement = NULL;
        lru->consecutive_errs = 0;
        quvlib_debug_area(0, QDA_DBQ, QDL_INFO,
                          "Closed least recently used prepared query on DB connection %p "
                          "(%d kept).",
                          (void*)conn, count - 1);
    }
    pthread_mutex_unlock(&lru->lock);
}

// Does not take prepstuffer_lock_inc: a thread in wait_no_runs holds that lock while it waits for
// this very decrement, and both would hang.
void prepstuffer_run_end() {
    pthread_mutex_lock(&prepstuffer_lock_dec);
    pthread_mutex_lock(&prepstuffer_lock_count);
    // The count must not go negative, because wait_no_runs looks for exactly zero.
    if (prepstuffers_running > 0)
        prepstuffers_running--;
    else {
        quvlib_debug_area(0, QDA_DBQ, QDL_CRIT,
                          "Encountered zero running prepstuffer count when ending prepstuffer "
                          "run, in-memory locks are broken, stopping the application.");
        raise(SIGTERM);
    }
    pthread_mutex_unlock(&prepstuffer_lock_count);
    pthread_mutex_unlock(&prepstuffer_lock_dec);
}

/* Removes every slot of dbconn; its statements are closed on the owner's thread. */
static int release_connection(MYSQL* dbconn) {
    int removed = 0;
    // Held to the end, so that no run can start and pick up a slot that is being freed.
    pthread_mutex_lock(&prepstuffer_lock_inc);
    wait_no_runs();
    unsigned short n = prepstuffer_entries.load(std::memory_order_acquire);
    for (unsigned short i = 0; i < n; i++) {
        T_stuff_entry* e = &prepstuffer_head[i];
        pthread_mutex_lock(&e->matching_lock);
        unsigned short j = 0;
        while (j < e->db_conns_prepared) {
            // j advances only past slots that stay. With slots A, X, B and X released, B moves to
            // index 1 and that index is looked at again, so neighbouring matches are not skipped.
            if (e->db_conns[j]->db_connection != dbconn) {
                j++;
                continue;
            }
            slot_free(e->db_conns[j]);
            memmove(&e->db_conns[j], &e->db_conns[j + 1],
                    (e->db_conns_prepared - j - 1) * sizeof(T_db_conn_with_lock*));
            // An entry left without slots stays in the cache and is dropped by the next purge.
            e->db_conns[--e->db_conns_prepared] = NULL;
            removed++;
        }
        pthread_mutex_unlock(&e->matching_lock);
    }
    pthread_mutex_unlock(&prepstuffer_lock_inc);
    return removed;
}

// Returns the number of slots removed for a connection, 0 for a growth request even when the bound
// cut it short, and -1 for a bad call. As both paths can wait for all runs to end, the calling
// thread must not have one counted.
int db_prepstuffer_release_or_increase(const char* caller_name, const char* caller_line,
                                       MYSQL* dbconn, int incalloc_entries) {
    // Exactly one request is allowed. A connection together with a positive count makes both sides
    // true, and no connection with a count of 0 makes both false; either way the call is refused.
    if ((dbconn != NULL) == (incalloc_entries > 0)) {
        char callpath[PREPSTUFFER_CALLPATH_LEN];
        snprintf(callpath, sizeof callpath, "%s,[%s]:%s", "db_prepstuffer_release_or_increase",
                 caller_line ? caller_line : "", caller_name ? caller_name : "");
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Invalid %s call, callstack: %s",
                          "db_prepstuffer_release_or_increase", callpath);
        return -1;
    }
    // This may be the first use of the cache, and growth needs the array and its size to be set
    // up.
    prepstuffer_init();
    if (dbconn)
        return release_connection(dbconn);
    pthread_mutex_lock(&prepstuffer_lock_match);
    cache_grow(incalloc_entries);
    pthread_mutex_unlock(&prepstuffer_lock_match);
    return 0;
}
