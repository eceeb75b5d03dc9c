/* log.cpp -- the logging call: area and level choice, line building, the
 * serialised writer (which escapes control bytes, so that one call is one
 * line), opening/reopening/closing the log, time formatting, the pid file and
 * the self-abort. Internals use plain allocation only, since the
 * memory wrappers log. */
#include "log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "branding.h"
#include "mem.h"
#include "qrv.h"

/* Area names in log lines, by area index; 7 characters each. */
const char* const QDA_DEBUG_AREA_PREFIXES[QDAL_MAX] = {
    "generic", /* QDAL_GENERIC */
    "dbg_sys", /* QDAL_DBGSYS */
    "app_sys", /* QDAL_APPSYS */
    "dev_reg", /* QDAL_DEVREG */
    "dev_dat", /* QDAL_DEVDATA */
    "db_quer", /* QDAL_DBQ */
    "usr_act", /* QDAL_USERACT */
    "sync_ch", /* QDAL_DEVSYNC */
    " alerts", /* QDAL_ALERTS */
    "srv_cfg", /* QDAL_SRVCONFIG */
    " fw_chg", /* QDAL_FWUPD */
    "grp_chg", /* QDAL_GROUP */
    "statist", /* QDAL_STATIS */
    "profile", /* QDAL_PROF */
    "tunnels", /* QDAL_TUNN */
    "meminst", /* QDAL_MEMIN */
    " f_flow", /* QDAL_FFLOW */
    " lowlev", /* QDAL_LOWLEV */
};

/* Level names in log lines; 4 characters each. */
const char* const QDL_DEBUG_PREFIXES[QDL_COUNT] = {
    "CRIT", /* QDL_CRIT */
    "ERR ", /* QDL_ERR */
    "WARN", /* QDL_WARN */
    "NOTE", /* QDL_NOTE */
    "INFO", /* QDL_INFO */
    "DBG ", /* QDL_DEBUG */
    "SDBG", /* QDL_SUPERDEBUG */
};

/* Debug-file keys, by area index. */
const char* const QDA_CFG_prefixes[QDAL_MAX] = {
    "DBG_GENERIC",        /* QDAL_GENERIC */
    "DBG_AREA_DBGSYS",    /* QDAL_DBGSYS */
    "DBG_AREA_APPSYS",    /* QDAL_APPSYS */
    "DBG_AREA_DEVREG",    /* QDAL_DEVREG */
    "DBG_AREA_DEVDATA",   /* QDAL_DEVDATA */
    "DBG_AREA_DBQ",       /* QDAL_DBQ */
    "DBG_AREA_USERACT",   /* QDAL_USERACT */
    "DBG_AREA_DEVSYNC",   /* QDAL_DEVSYNC */
    "DBG_AREA_ALERTS",    /* QDAL_ALERTS */
    "DBG_AREA_SRVCONFIG", /* QDAL_SRVCONFIG */
    "DBG_AREA_FWUPD",     /* QDAL_FWUPD */
    "DBG_AREA_GROUP",     /* QDAL_GROUP */
    "DBG_AREA_STATIS",    /* QDAL_STATIS */
    "DBG_AREA_PROF",      /* QDAL_PROF */
    "DBG_AREA_TUNN",      /* QDAL_TUNN */
    "DBG_AREA_MEMINST",   /* QDAL_MEMIN */
    "DBG_AREA_FFLOW",     /* QDAL_FFLOW */
    "DBG_AREA_LOWLEV",    /* QDAL_LOWLEV */
};

/* Level names in the debug file. */
const char* const QDL_CFG_prefixes[QDL_COUNT] = {
    "QDL_CRIT",       /* QDL_CRIT */
    "QDL_ERR",        /* QDL_ERR */
    "QDL_WARN",       /* QDL_WARN */
    "QDL_NOTE",       /* QDL_NOTE */
    "QDL_INFO",       /* QDL_INFO */
    "QDL_DEBUG",      /* QDL_DEBUG */
    "QDL_SUPERDEBUG", /* QDL_SUPERDEBUG */
};

/* The no-throttle bit is stripped; anything that is then no level is critical. */
static unsigned short normalise_level(unsigned short level) {
    level &= (unsigned short)~QDL_NOTHROTTLE;
    return level <= QDL_SUPERDEBUG ? level : (unsigned short)QDL_CRIT;
}

static int is_singled_out(T_devid device_id) {
    T_devid dd = debugged_device;
    return dd != 0 && dd == device_id;
}

int checkdebug(int area_mask, unsigned short incoming_level, T_devid device_id) {
    if (!debug_initialized)
        return 0;
    unsigned short level = normalise_level(incoming_level);
    int singled = is_singled_out(device_id) && level <= QDL_DEBUG;
    for (int i = 1; i < QDAL_MAX; i++) {
        if ((area_mask & (1 << (i - 1))) && (level <= debuglevels[i] || singled))
            return i + 1;
    }
    if ((area_mask == 0 || (area_mask & QDA_ALL)) && level <= debuglevels[QDAL_GENERIC])
        return 1;
    return 0;
}

/* Writers wait briefly while the stream is swapped; after 10 waits they go on. */
static void wait_postponed() {
    for (int waits = 0; postpone_debug; waits++) {
        if (waits >= 10) {
            postpone_debug = 0;
            break;
        }
        usleep(10000);
    }
}

/* Control bytes other than tab, as text; NULL for a byte written as it is.
 * Tab neither ends a line nor drives a terminal, and the level dump starts
 * its lines with one; bytes from 0x80 up are left to UTF-8. */
static const char* escaped_byte(unsigned char c, char* hex) {
    if (c == '\n')
        return "\\n";
    if (c == '\r')
        return "\\r";
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
        snprintf(hex, 5, "\\x%02x", c);
        return hex;
    }
    return nullptr;
}

/* Writes the line and its one final newline. Escaped, no text can end the
 * line early, start a forged one or reach a terminal as a control sequence;
 * raw is for the log's own banners only. */
static void write_line(const char* string, FILE* stream, int raw) {
    size_t len = strlen(string);
    size_t body = len > 0 && string[len - 1] == '\n' ? len - 1 : len;
    if (raw) {
        fwrite(string, 1, body, stream);
    } else {
        size_t run = 0; /* start of the bytes not yet written */
        char hex[5];
        for (size_t i = 0; i < body; i++) {
            const char* esc = escaped_byte((unsigned char)string[i], hex);
            if (!esc)
                continue;
            fwrite(string + run, 1, i - run, stream);
            fputs(esc, stream);
            run = i + 1;
        }
        fwrite(string + run, 1, body - run, stream);
    }
    fputc('\n', stream);
}

void _quvlib_write_nodup_newline(const char* string, FILE* stream) {
    write_line(string, stream, 0);
}

static void debug_print(const char* string, int raw) {
    if (!debug_initialized)
        return;
    wait_postponed();
    int locked = 0;
    if (debug_locking) {
        if (pthread_mutex_lock(&debug_out_serialization_lock) == 0) {
            locked = 1;
        } else {
            debug_locking = 0;
            if (debug_file)
                fputs("\n\n\nDEBUG SYSTEM SERIALIZATION ERROR, disabling locking mechanism\n\n\n",
                      debug_file);
        }
    }
    if (debug_file)
        write_line(string, debug_file, raw);
    if (locked)
        pthread_mutex_unlock(&debug_out_serialization_lock);
}

void _quvlib_debug_print(const char* string) {
    debug_print(string, 0);
}

/* Takes the output lock as writers do; answers whether it must be released. */
static int output_lock() {
    if (debug_locking && pthread_mutex_lock(&debug_out_serialization_lock) == 0)
        return 1;
    return 0;
}

static void output_unlock(int locked) {
    if (locked)
        pthread_mutex_unlock(&debug_out_serialization_lock);
}

/* The grown buffer holds at most this much text, then the cut mark: a
 * message of any length costs a bounded buffer and a bounded line. */
#define LOG_TEXT_MAX 65536
#define LOG_CUT_MARK " [... line cut: %d of %d bytes]"
#define LOG_CUT_MARK_MAX 48

/* The logging call proper; throttle_key is the format, except for joined
 * texts, which are written through "%s" and throttled by their own text.
 * raw writes the text unescaped (the log's own banners). */
static int debug_vlog(T_devid device_id, int areamap, unsigned short incoming_level,
                      const char* throttle_key, int raw, const char* fmt, va_list ap) {
    if (!debug_initialized)
        return 0;
    unsigned short level = normalise_level(incoming_level);
    int singled = is_singled_out(device_id);
    int answer = checkdebug(areamap, level, device_id);
    if (answer == 0 && !(singled && level <= QDL_DEBUG))
        return 0;
    int area = answer ? answer - 1 : QDAL_GENERIC;

    T_throttle_append appendix;
    appendix[0] = '\0';
    if (dbg_throttle && !(incoming_level & QDL_NOTHROTTLE) && !singled &&
        debug_throttle(throttle_key, level, appendix) != 0)
        return 0;

    char stackbuf[dbgm_bigbuf_size];
    char* buf = stackbuf;
    char* grown = nullptr;
    size_t bufsize = bigbuff_allowed ? dbgm_bigbuf_size : dbgm_smallbuf_size;
    size_t applen = strlen(appendix);

    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf + dbgm_head_size, bufsize - dbgm_head_size, fmt, ap);
    if (n < 0) {
        buf[dbgm_head_size] = '\0';
    } else if ((size_t)n >= bufsize - dbgm_head_size &&
               (dbgbuf_allow_dynamic || level <= QDL_ERR)) {
        /* On the heap: a long text from outside must not exhaust the stack. */
        size_t keep = (size_t)n < LOG_TEXT_MAX ? (size_t)n : LOG_TEXT_MAX;
        size_t gsize = dbgm_head_size + keep + LOG_CUT_MARK_MAX + applen + 1;
        grown = (char*)malloc(gsize);
        if (grown) {
            char* text = grown + dbgm_head_size;
            int cut = keep < (size_t)n;
            /* One byte more when cut: it tells whether the cut splits a character. */
            vsnprintf(text, keep + 1 + cut, fmt, again);
            if (cut) {
                while (keep > 0 && ((unsigned char)text[keep] & 0xC0) == 0x80)
                    keep--; /* never half a UTF-8 character */
                snprintf(text + keep, LOG_CUT_MARK_MAX, LOG_CUT_MARK, (int)keep, n);
            }
            buf = grown;
            bufsize = gsize;
        }
    }
    va_end(again);

    if (applen) {
        size_t len = strlen(buf + dbgm_head_size);
        size_t room = bufsize - dbgm_head_size - 1 - len;
        size_t take = applen < room ? applen : room;
        memcpy(buf + dbgm_head_size + len, appendix, take);
        buf[dbgm_head_size + len + take] = '\0';
    }

    char stamp[QTFMT_SDATE + 1];
    quvlib_gettime(stamp, sizeof(stamp), QTFMT_SDATE, nullptr);
    char head[dbgm_head_size + 1];
    snprintf(head, sizeof(head), "[%s/%s %s] ", QDA_DEBUG_AREA_PREFIXES[area],
             QDL_DEBUG_PREFIXES[level], stamp);
    memcpy(buf, head, dbgm_head_size);
    buf[bufsize - 1] = '\0';
    debug_print(buf, raw);
    free(grown);
    return 0;
}

int quvlib_debug_area(T_devid device_id, int areamap, unsigned short incoming_level,
                      const char* fmt, ...) {
    if (!fmt)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    debug_vlog(device_id, areamap, incoming_level, fmt, 0, fmt, ap);
    va_end(ap);
    return 0;
}

static int debug_area_keyed(T_devid device_id, int areamap, unsigned short incoming_level,
                            const char* throttle_key, int raw, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
static int debug_area_keyed(T_devid device_id, int areamap, unsigned short incoming_level,
                            const char* throttle_key, int raw, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_vlog(device_id, areamap, incoming_level, throttle_key, raw, fmt, ap);
    va_end(ap);
    return 0;
}

static int log_joined(int areamap, int level, const char* str1, const char* str2, const char* str3,
                      T_devid device_id, int raw) {
    if (checkdebug(areamap, (unsigned short)level, device_id) == 0)
        return 0;
    const char* parts[3] = {str1 ? str1 : "", str2 ? str2 : "", str3 ? str3 : ""};
    size_t lens[3] = {strlen(parts[0]), strlen(parts[1]), strlen(parts[2])};
    size_t total = lens[0] + lens[1] + lens[2];
    if (total == 0)
        return QRV_EFAIL;
    char* joined = (char*)plain_alloc(total + 1);
    memcpy(joined, parts[0], lens[0]);
    memcpy(joined + lens[0], parts[1], lens[1]);
    memcpy(joined + lens[0] + lens[1], parts[2], lens[2]);
    joined[total] = '\0';
    /* Verbatim: the joined text is outside input, never a format. */
    debug_area_keyed(0, QDA_GENERIC, (unsigned short)level, joined, raw, "%s", joined);
    free(joined);
    return 0;
}

int quvlib_debug_area_chachachar(int areamap, int level, const char* str1, const char* str2,
                                 const char* str3, T_devid device_id) {
    return log_joined(areamap, level, str1, str2, str3, device_id, 0);
}

int quvlib_debug_retval(int level, const char* fname, int val) {
    char text[64];
    snprintf(text, sizeof(text), ": %d [%s]", val, quvlib_retval_string(val));
    quvlib_debug_area_chachachar(QDA_FFLOW, level, "  <-- ret: ", fname, text, 0);
    return 0;
}

int quvlib_debug_init(const char* path, T_qdl level, int verbose, unsigned short throttle,
                      unsigned short interval) {
    if (!path)
        return QRV_EINVAL;
    std::lock_guard<std::mutex> guard(dbginit_lock);
    if (throttle) {
        dbg_throttle_interval = interval;
        dbg_throttle = 1;
    }
    quvlib_debug_area_set_level(QDA_GENERIC, level);
    if (debug_initialized)
        return 0;
    /* Close-on-exec: configuration scripts and notifiers must not inherit the log. */
    FILE* f = fopen(path, "ae");
    if (!f)
        return QRV_EFAIL;
    setvbuf(f, nullptr, _IOLBF, 0); /* whole lines reach the file at once, for tail and crashes */
    snprintf(debug_fname_success, sizeof(debug_fname_success), "%s", path);
    int locked = output_lock();
    debug_file = f;
    output_unlock(locked);
    debug_initialized = 1;
    if (verbose) {
        char stamp[QTFMT_FULL + 1];
        quvlib_gettime(stamp, sizeof(stamp), QTFMT_FULL, nullptr);
        /* The banner's blank lines are the log's own: written as they are. */
        log_joined(QDA_GENERIC, QDL_NOTE | QDL_NOTHROTTLE,
                   "\n\n    --- " BRAND_PRODUCT " DEBUG INIT ---    [Opened at ", stamp, "]\n", 0,
                   1);
    }
    return 0;
}

void quvlib_reopen() {
    if (!debug_initialized)
        return;
    postpone_debug = 1;
    usleep(10000);
    /* The new stream first: when the path cannot be opened, the old one stays. */
    FILE* f = fopen(debug_fname_success, "ae");
    int err = errno;
    if (f) {
        setvbuf(f, nullptr, _IOLBF, 0);
        /* The old stream is drained under the lock, so that its last
         * buffered line cannot land behind lines of the new one. */
        int locked = output_lock();
        if (debug_file)
            fclose(debug_file);
        debug_file = f;
        output_unlock(locked);
    }
    postpone_debug = 0;
    if (!f)
        quvlib_debug_area(0, QDA_DBGSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Unable to reopen log file %s: %s. Logging on to the old stream.",
                          debug_fname_success, strerror(err));
}

void quvlib_debug_flush() {
    wait_postponed();
    int locked = output_lock();
    if (debug_file)
        fflush(debug_file);
    output_unlock(locked);
}

void quvlib_debug_close() {
    if (!debug_initialized)
        return;
    char stamp[QTFMT_FULL + 1];
    quvlib_gettime(stamp, sizeof(stamp), QTFMT_FULL, nullptr);
    flush_throttled(1);
    log_joined(QDA_GENERIC, QDL_NOTE | QDL_NOTHROTTLE,
               "    --- " BRAND_PRODUCT " DEBUG TEARDOWN ---    [Closed at ", stamp, "]\n", 0, 1);
    int locked = output_lock();
    FILE* f = debug_file;
    debug_file = nullptr;
    debug_initialized = 0;
    output_unlock(locked);
    if (f)
        fclose(f);
}

void quvlib_debug_area_set_level(int areamap, int level) {
    if (level < QDL_CRIT || level > QDL_SUPERDEBUG)
        return;
    if (areamap == QDA_GENERIC) {
        debuglevels[QDAL_GENERIC] = (unsigned short)level;
        return;
    }
    for (int i = 1; i < QDAL_MAX; i++)
        if (areamap & (1 << (i - 1)))
            debuglevels[i] = (unsigned short)level;
}

void quvlib_dump_levels() {
    unsigned short l = debuglevels[QDAL_GENERIC];
    quvlib_debug_area(0, QDA_DBGSYS, QDL_INFO | QDL_NOTHROTTLE,
                      "Default area (%s) debug level is %d/%s, debug area vector:",
                      QDA_DEBUG_AREA_PREFIXES[QDAL_GENERIC], l, QDL_DEBUG_PREFIXES[l]);
    for (int i = 1; i < QDAL_MAX; i++) {
        l = debuglevels[i];
        quvlib_debug_area(0, QDA_DBGSYS, QDL_INFO | QDL_NOTHROTTLE,
                          "\tDebug area %s debug level is %d/%s", QDA_DEBUG_AREA_PREFIXES[i], l,
                          QDL_DEBUG_PREFIXES[l]);
    }
}

void quvlib_gettime(char* string, int size, T_quvlib_timefmt format, time_t* mytime) {
    const char* f;
    switch (format) {
    case QTFMT_HMS:
        f = "%H:%M:%S";
        break;
    case QTFMT_SDATE:
        f = "%m-%d %H:%M:%S";
        break;
    case QTFMT_FULL:
        f = "%Y-%m-%d %H:%M:%S";
        break;
    case QTFMT_DDUMP:
        f = "%Y%m%d_%H%M%S_";
        break;
    default:
        return;
    }
    if (!string || size <= 0)
        return;
    struct timespec now = {};
    time_t t;
    if (format == QTFMT_DDUMP || !mytime) {
        clock_gettime(CLOCK_REALTIME, &now);
        t = now.tv_sec;
    } else {
        t = *mytime;
    }
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    size_t n = strftime(text, sizeof(text), f, &tm);
    text[n] = '\0';
    if (format == QTFMT_DDUMP)
        snprintf(text + n, sizeof(text) - n, "%06ld", (long)(now.tv_nsec / 1000));
    snprintf(string, (size_t)size, "%s", text);
}

int quvlib_store_pid(const char* fname, int pid) {
    if (!fname)
        return QRV_EINVAL;
    long p = pid == -1 ? (long)getpid() : (long)pid;
    quvlib_debug_area(0, QDA_APPSYS, QDL_DEBUG, "Storing pid %ld into file %s\n", p, fname);
    fprintf(stderr, "Storing pid %ld into file %s\n", p, fname);
    FILE* f = fopen(fname, "we");
    if (!f)
        return QRV_EFAIL;
    int bad = fprintf(f, "%ld\n", p) < 0;
    bad |= fclose(f) != 0;
    return bad ? QRV_EFAIL : 0;
}

int quvlib_get_prefix(int area, int level, char* buffer) {
    if (area < 0 || area >= QDAL_MAX || level < QDL_CRIT || level > QDL_SUPERDEBUG || !buffer)
        return QRV_EINVAL;
    memcpy(buffer, QDA_DEBUG_AREA_PREFIXES[area], 7);
    buffer[7] = '/';
    memcpy(buffer + 8, QDL_DEBUG_PREFIXES[level], 4);
    return 0;
}

/* Abort may come from any thread while others run: the first one owns the
 * exit, later ones wait for it, and a re-entry from the abort path itself
 * leaves at once. _exit runs no static destructors under the running threads,
 * and libcurl's global clean-up is left to the process end for the same reason. */
static std::atomic<int> abort_started{0};
static std::atomic<long> abort_thread{0};

void quvlib_abort(const char* string, int exit_code) {
    long me = syscall(SYS_gettid);
    int expected = 0;
    if (!abort_started.compare_exchange_strong(expected, 1)) {
        if (abort_thread == me)
            _exit(exit_code);
        for (;;)
            pause();
    }
    abort_thread = me;
    quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "%s", string ? string : "Aborting...");
    fprintf(stderr, "Self abort initiated: %s\n", string ? string : "...");
    quvlib_debug_close();
    /* _exit flushes no stdio stream: whatever a stream still holds is written now. */
    fflush(nullptr);
    _exit(exit_code);
}
