/* dcl_export.cpp -- one run of the change log's manager: collection of every
 * writer's records, the due rule of each channel, the database and file
 * exports, the cap on what a channel may hold back, and the compaction of
 * the processed buffer. Everything here runs under proc.items_lock. */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dcl.h"
#include "simpletable_sync.h"

T_dcl_export_stats dcl_stats;
int dcl_backlog_max = 131072;
int dcl_stream_backlog_max = DCL_STREAM_BACKLOG_DEFAULT;

/* Per channel, in the order stream, database, file. */
struct T_dcl_channel {
    int bit;
    int threshold; /* pending above this makes it due */
    int maxtime;   /* seconds; pending and older than this makes it due */
    int T_dcl_internalstore::*pos;
    int T_dcl_registry::*skip;
};
static const T_dcl_channel channels[3] = {
    {DCL_STREAM_EXPORT, 50, 10, &T_dcl_internalstore::exported, &T_dcl_registry::skip_dcl_stream},
    {DCL_DB_EXPORT, 1000, 60, &T_dcl_internalstore::dbsaved, &T_dcl_registry::skip_dcl_db},
    {DCL_FILE_EXPORT, 500, 20, &T_dcl_internalstore::fileexported, &T_dcl_registry::skip_dcl_file},
};
/* Time of each channel's last completed export; 0 until the first run. */
static time_t last_done[3];

long long dcl_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int dcl_export_sql(void* stack_top, int first, int last, MYSQL* db, long long deadline) {
    /* Each window is scanned whole, so the next one starts after it; the
     * channel's position stops at the first record still waiting for its
     * device, and the next run looks at the records after it again (those
     * written carry their mark and are passed over). */
    int at = first, waiting = -1, rv = 0;
    do {
        int end = last - at > DCL_DB_BATCH_MAX ? at + DCL_DB_BATCH_MAX : last;
        simpletable_elems(DT_DCL, end, 0);
        simpletable_elems_dbsynced(DT_DCL, at, 0);
        int count = 0;
        rv = simpletable_sync(stack_top, "dcl_export_sql", "export", db, DT_DCL, DBSF_TO, -1,
                              &count);
        if (rv != 0) {
            quvlib_debug_area(0, QDA_STATIS, QDL_ERR | QDL_NOTHROTTLE, "Failed to sync DCL (%s).",
                              quvlib_retval_string(rv));
            break;
        }
        if (waiting < 0 && count < end - at)
            waiting = at + count;
        at = end;
    } while (at < last && dcl_now_ms() < deadline);
    int done = (waiting >= 0 ? waiting : at) - first;
    if (rv != 0 && done == 0)
        return rv;
    if (done != last - first)
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL sql: expected %d items, exported %d items.",
                          last - first, done);
    return done;
}

/* Device texts into one line of the file: control bytes as \xNN, so that a
 * text never starts a line of its own. */
static const char* file_text(const char* in, char* out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (; in && *in && o + 5 < size; in++) {
        unsigned char ch = (unsigned char)*in;
        if (ch < 0x20 || ch == 0x7f) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[ch >> 4];
            out[o++] = hex[ch & 15];
        } else {
            out[o++] = (char)ch;
        }
    }
    out[o] = '\0';
    return out;
}

int dcl_export_file(int first, int last) {
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "%s: first:%d, last:%d", __PRETTY_FUNCTION__,
                      first, last);
    if (dcl.logfile == nullptr || *dcl.logfile == '\0' || last < first) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR | QDL_NOTHROTTLE, "DCL file %s cannot be open.",
                          dcl.logfile ? dcl.logfile : "");
        return QRV_EINVDATA;
    }
    int fd = open(dcl.logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR | QDL_NOTHROTTLE, "DCL file %s cannot be open.",
                          dcl.logfile);
        return QRV_EINVDATA;
    }
    for (int i = first; i < last; i++) {
        const T_dcl_logitem_processed* item = &dcl.proc.items[i];
        const T_dcl_logitem* c = &item->content;
        /* The cap's count of what this channel drops uses the same test. */
        if (!dcl_would_export(2 /* file */, item, 0))
            continue;
        char when[QTFMT_FULL + 1];
        time_t t = c->occured;
        quvlib_gettime(when, sizeof when, QTFMT_FULL, &t);
        T_devid_str ds;
        didstr_fast(ds, c->devid);
        char etxt[4 * 256 + 1], value[4 * 256 + 1];
        fprintf(f, "[%s] ATOM [%s/%s/%s/%s] DevID(ABCD)/eID/eTXT [%hu(%s)/%d/%s]: %s\n", when,
                dcl_id_str[c->atom.id], dcl_nature_str[c->atom.nature],
                dcl_context_str[c->atom.context], dcl_source_str[c->source], c->devid, ds,
                (int)c->eid, file_text(c->etxt, etxt, sizeof etxt),
                file_text(item->txtvalue, value, sizeof value));
    }
    /* A line not on disk is not exported: the range is written again. A
     * buffer flush that failed on the way leaves only the error mark. */
    int failed = ferror(f);
    if (fclose(f) != 0 || failed) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR | QDL_NOTHROTTLE, "DCL file %s cannot be open.",
                          dcl.logfile);
        return QRV_EINVDATA;
    }
    return 0;
}

int dcl_would_export(int c, const T_dcl_logitem_processed* item, time_t now) {
    const T_dcl_logitem* r = &item->content;
    if (channels[c].bit == DCL_DB_EXPORT)
        return dcl_db_would_write(item, now);
    if (r->devid == 0 || r->atom.id <= DCL_ATOM_NONE || r->atom.id >= DCL_ATOM_MAX ||
        !(dcl_id_logcfg[r->atom.id] & channels[c].bit))
        return 0;
    if (channels[c].bit == DCL_FILE_EXPORT)
        return r->changed != 0;
    return r->value.type == TVT_NUM || r->value.type == TVT_SBOOL || r->value.type == TVT_LONG ||
           r->value.type == TVT_ULONG || r->value.type == TVT_FLO || r->value.type == TVT_STR;
}

/* Bounds what a channel holds back: beyond its cap its oldest records are
 * given up. Only records the channel would have delivered count as lost. */
static void cap_backlog(int c, time_t now) {
    T_dcl_internalstore* p = &dcl.proc;
    int& pos = p->*channels[c].pos;
    int cap = channels[c].bit == DCL_STREAM_EXPORT ? dcl_stream_backlog_max : dcl_backlog_max;
    int over = p->taken - pos - cap;
    if (over <= 0 || dcl.*channels[c].skip)
        return;
    int lost = 0;
    for (int i = pos; i < pos + over; i++)
        lost += dcl_would_export(c, &p->items[i], now);
    pos += over;
    dcl_stats.backlog_dropped[c] += (unsigned long)lost;
    if (lost > 0)
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN | QDL_NOTHROTTLE,
                          "DCL: %s backlog over %d records, dropped the %d oldest (%lu so far).",
                          dcl_stream_str[c], cap, lost, dcl_stats.backlog_dropped[c]);
}

static void run_channel(int c, void* stack_top, MYSQL* db, int pending, time_t now,
                        long long deadline) {
    T_dcl_internalstore* p = &dcl.proc;
    int& pos = p->*channels[c].pos;
    if (dcl.*channels[c].skip) {
        pos += pending;
        last_done[c] = now;
        return;
    }
    int r, done = 0;
    switch (channels[c].bit) {
    case DCL_STREAM_EXPORT:
        /* What was delivered before a failure or the deadline stays done. */
        r = dcl_export_data(pos, pos + pending, deadline, &done);
        pos += done;
        if (r == 0)
            last_done[c] = now;
        else
            quvlib_debug_area(0, QDA_STATIS, QDL_WARN | QDL_NOTHROTTLE,
                              "DCL: stream export failed.");
        break;
    case DCL_DB_EXPORT:
        r = dcl_export_sql(stack_top, pos, pos + pending, db, deadline);
        if (r > 0) {
            pos += r;
            last_done[c] = now;
        } else if (r < 0) {
            quvlib_debug_area(0, QDA_STATIS, QDL_WARN,
                              "DCL: DB export failed. Possibly delayed device sync?");
        } else {
            quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG,
                              "DCL: Delayed SQL export due to new id, exported only %d entries.", r);
        }
        break;
    default:
        if (dcl_export_file(pos, pos + pending) == 0) {
            pos += pending;
            last_done[c] = now;
        } else {
            quvlib_debug_area(0, QDA_STATIS, QDL_ERR | QDL_NOTHROTTLE, "DCL: file export failed.");
        }
        break;
    }
}

/* Frees the records every channel has passed, once there are enough of them. */
static void compact(int pending_sum) {
    T_dcl_internalstore* p = &dcl.proc;
    int minimal = p->exported;
    if (p->dbsaved < minimal)
        minimal = p->dbsaved;
    if (p->fileexported < minimal)
        minimal = p->fileexported;
    if (minimal != 0 && pending_sum != 0)
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL: minimal index is %d", minimal);
    while (4 * (long)dcl.dcl_shrink_threshold < p->allocated)
        dcl.dcl_shrink_threshold *= 2;
    if (minimal == 0 || (int)dcl.dcl_shrink_threshold >= minimal)
        return;
    int target = p->allocated - minimal;
    if (target <= 255)
        target += 256;
    while (2 * target < p->allocated)
        target *= 2;
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Shrinking DCL array from %d (%d taken) to %d.",
                      p->allocated, p->taken, target);
    T_dcl_logitem_processed* items =
        (T_dcl_logitem_processed*)quvlib_alloc((size_t)target * sizeof(*items), nullptr);
    if (p->taken > minimal) {
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL: Preserving %d items.",
                          p->taken - minimal);
        memcpy(items, p->items + minimal, (size_t)(p->taken - minimal) * sizeof(*items));
    }
    for (int i = 0; i < minimal; i++) {
        quvlib_free(p->items[i].content.etxt, nullptr);
        if (p->items[i].content.value.type == TVT_STR)
            quvlib_free(p->items[i].content.value.str, nullptr);
    }
    quvlib_free(p->items, nullptr);
    p->items = items;
    p->dbsaved -= minimal;
    p->fileexported -= minimal;
    p->exported -= minimal;
    p->taken -= minimal;
    p->allocated = target;
}

int dcl_process_data(void* stack_top, T_memcaller_source* caller, MYSQL* db, int force_export,
                     int operation) {
    (void)caller;
    if (!std::atomic_ref<uint16_t>(dcl.initialized).load(std::memory_order_acquire))
        return 0;
    T_dcl_internalstore* p = &dcl.proc;
    long long start = dcl_now_ms();
    pthread_mutex_lock(&p->items_lock);
    for (int i = 0; i < DCL_STRUCTURES; i++) {
        T_dcl_structure* s = &dcl.structures[i];
        if (std::atomic_ref<T_dcl_structure_status>(s->status).load(std::memory_order_acquire) !=
            DCL_ISTRUCT_USED)
            continue;
        T_dcl_itemstore* h = s->handler_actual;
        if (h->processed >= std::atomic_ref<uint16_t>(h->used).load(std::memory_order_acquire))
            continue;
        int n = dcl_process_structure(i);
        if (n < 1)
            quvlib_debug_area(0, QDA_STATIS, QDL_NOTE,
                              "DCL: expected to process some items but %d returned.", n);
    }

    time_t now = time(nullptr);
    for (time_t& t : last_done)
        if (t == 0)
            t = now;
    for (int c = 0; c < 3; c++)
        cap_backlog(c, now);
    int pending[3], sum = 0;
    for (int c = 0; c < 3; c++) {
        pending[c] = p->taken - p->*channels[c].pos;
        sum += pending[c];
    }
    if (sum != 0)
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL stream: %d db: %d file: %d", pending[0],
                          pending[1], pending[2]);
    for (int c = 0; c < 3; c++) {
        bool due = force_export || (operation & channels[c].bit) || dcl.*channels[c].skip ||
                   pending[c] > channels[c].threshold ||
                   (pending[c] > 0 && now > last_done[c] + channels[c].maxtime);
        long long deadline = dcl_now_ms() + DCL_RUN_MS;
        if (dcl_final_pass)
            deadline =
                start + (channels[c].bit == DCL_STREAM_EXPORT ? DCL_FINAL_STREAM_MS : DCL_FINAL_MS);
        if (due)
            run_channel(c, stack_top, db, pending[c], now, deadline);
    }
    compact(sum);
    pthread_mutex_unlock(&p->items_lock);
    return 0;
}
