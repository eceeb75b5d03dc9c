/* log_throttle.cpp -- throttling of repeated messages, keyed by their format
 * string, and the periodic and final flushes of held-back messages.
 * Lock order: msg_throttle_lock, then an entry's lock. */
#include "log.h"

// Decides per format text whether a message is written (0) or held back (1). debug_throttle finds
// or creates the entry, and update_throttle_entry judges it under the entry's lock: a message
// passes if it is the first, if the interval has run out since the last written one, or if it is
// more severe than those written before. Held messages are only counted; the next written line or
// a flush reports the count, so a run that simply stops still shows up in the log.
int update_throttle_entry(T_dbg_throttle_entry* entry, int level, char* appendix, int flushing) {
    time_t now = time(nullptr);
    long interval = dbg_throttle_interval;
    std::lock_guard<std::mutex> guard(entry->lock);
    // A flush is not an occurrence, so it neither counts here nor moves last_occurence.
    if (!flushing)
        entry->counter_notlogged++;
    if (entry->last_occurence == 0) {
        entry->last_occurence = now;
        entry->worst_loglevel_logged = (uint16_t)level;
    } else {
        if (!flushing)
            entry->last_occurence = now;
        int more_severe = level < entry->worst_loglevel_logged;
        if (!((flushing && now - entry->last_log > interval) ||
              entry->last_occurence - entry->last_log > interval || more_severe))
            return 1;
        if (more_severe)
            entry->worst_loglevel_logged = (uint16_t)level;
    }
    // Must run before the counters are folded together below. With an interval of 60, a line
    // written at second 100 holds back repeats at 130 and 160; the one at 161 passes with "3/1",
    // three since the last written line, itself included, against one before.
    if (!flushing && entry->counter_notlogged > 1 && appendix)
        format_throttled_append(entry, appendix);
    entry->counter_total += entry->counter_notlogged;
    entry->counter_notlogged = 0;
    entry->last_log = now;
    return 0;
}

/* Caller holds the entry's lock. */
void format_throttled_append(T_dbg_throttle_entry* entry, char* buffer) {
    snprintf(buffer, DBG_THROTTLE_APPEND_SIZE, " [ Similar msgs throttled: %d/%d ]",
             (int)entry->counter_notlogged, (int)entry->counter_total);
}

// Critical messages bypass the map, and a failed lock also answers 0, so the message is written
// rather than lost. addendum is touched only when a line passes after held-back ones; otherwise it
// keeps what the caller put there.
int debug_throttle(const char* msg, int level, char* addendum) {
    if (level == QDL_CRIT || !msg || !dbg_throttle)
        return 0;
    int answer = 0;
    if (pthread_rwlock_rdlock(&msg_throttle_lock) != 0)
        return 0;
    auto it = msg_throttle.find(msg);
    if (it != msg_throttle.end()) {
        answer = update_throttle_entry(&it->second, level, addendum, 0);
        pthread_rwlock_unlock(&msg_throttle_lock);
        return answer;
    }
    pthread_rwlock_unlock(&msg_throttle_lock);
    // The shared lock cannot be upgraded, so it is released first. Another thread may add the same
    // format in that gap; try_emplace then returns the existing entry.
    if (pthread_rwlock_wrlock(&msg_throttle_lock) != 0)
        return 0;
    T_dbg_throttle_entry& entry = msg_throttle.try_emplace(msg).first->second;
    // Updated before the exclusive lock is released, so a flush does not meet an entry that was
    // never used.
    answer = update_throttle_entry(&entry, level, addendum, 0);
    pthread_rwlock_unlock(&msg_throttle_lock);
    return answer;
}

/* Writes one line per format whose held-back messages are older than the interval. */
static void flush_periodic() {
    time_t now = time(nullptr);
    long interval = dbg_throttle_interval;
    if (pthread_rwlock_rdlock(&msg_throttle_lock) != 0)
        return;
    for (auto& [fmt, entry] : msg_throttle) {
        uint32_t held;
        time_t last_log;
        {
            std::lock_guard<std::mutex> guard(entry.lock);
            // Copied now because update_throttle_entry moves this count into the total. The
            // guard's scope must end before that call, which locks the same non-recursive mutex.
            held = entry.counter_notlogged;
            last_log = entry.last_log;
        }
        if (held == 0 || now - last_log <= interval)
            continue;
        // Checks the interval again under the lock: if another thread wrote this message since the
        // copy was taken, the entry is skipped.
        if (update_throttle_entry(&entry, QDL_DEBUG, nullptr, 1) != 0)
            continue;
        uint32_t total;
        time_t occurence;
        unsigned short worst;
        {
            std::lock_guard<std::mutex> guard(entry.lock);
            total = entry.counter_total;
            last_log = entry.last_log;
            occurence = entry.last_occurence;
            worst = entry.worst_loglevel_logged;
        }
        time_t t = time(nullptr);
        /* Not throttled: the flush's own lines must not feed the map it walks. */
        quvlib_debug_area(0, QDA_DBGSYS, (unsigned short)(worst | QDL_NOTHROTTLE),
                          "Throttle flush: tot/throt: %d/%d secs since last log/occurence: "
                          "%d/%d, FMT: %s",
                          (int)total, (int)held, (int)(t - last_log), (int)(t - occurence),
                          fmt.c_str());
    }
    pthread_rwlock_unlock(&msg_throttle_lock);
}

/* Lists every entry and empties the map; throttling stays off afterwards. */
static void flush_final() {
    // Cleared before the lock is taken, so that later calls to debug_throttle return without
    // trying the lock, which this function holds exclusively while it logs.
    dbg_throttle = 0;
    time_t now = time(nullptr);
    if (pthread_rwlock_wrlock(&msg_throttle_lock) != 0)
        return;
    quvlib_debug_area(0, QDA_DBGSYS, QDL_INFO | QDL_NOTHROTTLE,
                      "There are %ld entries in debug throttle.", (long)msg_throttle.size());
    int number = 1;
    for (auto& [fmt, entry] : msg_throttle) {
        // Released at the end of each pass, so this loop holds no entry's mutex when clear()
        // destroys the entries.
        std::lock_guard<std::mutex> guard(entry.lock);
        quvlib_debug_area(0, QDA_DBGSYS, QDL_INFO | QDL_NOTHROTTLE,
                          "Entry #%d: tot/throt: %d/%d secs since last log/occurence: %d/%d, "
                          "FMT: %s",
                          number++, (int)entry.counter_total, (int)entry.counter_notlogged,
                          (int)(now - entry.last_log), (int)(now - entry.last_occurence),
                          fmt.c_str());
    }
    msg_throttle.clear();
    pthread_rwlock_unlock(&msg_throttle_lock);
}

// After a final flush, further calls do nothing until throttling is enabled again.
void flush_throttled(int final_flush) {
    if (!debug_initialized || !dbg_throttle)
        return;
    if (final_flush)
        flush_final();
    else
        flush_periodic();
}
