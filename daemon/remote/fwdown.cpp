/* fwdown.cpp -- the firmware download thread: takes the download requests
 * that the main loop queues, checks each against the registry and the
 * settings, and runs the ICR OS download script for the version, reading the
 * file counts it prints. A version becomes available only when the script
 * reported files and left the completion marker. */
#include "fwdown.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "progrun.h"
#include "queue.h"
#include "tavikw.h"

char cfg_fwdc[4097];
int fwdown_time_limit = FWDOWN_TIME_LIMIT;

/* 1 for a version text that can only be a version directory of the store:
 * a digit first, then digits and dots. */
static int fw_version_ok(const char* v) {
    if (!v || !(*v >= '0' && *v <= '9'))
        return 0;
    for (; *v; v++)
        if (!((*v >= '0' && *v <= '9') || *v == '.'))
            return 0;
    return 1;
}

/* The count a result line carries: the digits right after the prefix. */
static long line_count(const char* p) {
    long n = 0;
    while (*p >= '0' && *p <= '9' && n < FWDOWN_COUNT_MAX)
        n = n * 10 + (*p++ - '0');
    return n < FWDOWN_COUNT_MAX ? n : FWDOWN_COUNT_MAX;
}

/* Milliseconds left until deadline (CLOCK_MONOTONIC), at least 0. */
static int ms_left(const struct timespec* deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms =
        (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000LL;
    return ms <= 0 ? 0 : ms > 1000000 ? 1000000 : (int)ms;
}

/* files plus the count of line when it is a result line, bounded. */
static long add_result(long files, const char* line, const char* prefix, size_t plen) {
    if (strncmp(line, prefix, plen) != 0)
        return files;
    files += line_count(line + plen);
    return files < FWDOWN_COUNT_MAX ? files : FWDOWN_COUNT_MAX;
}

/* Reads the script's output from fd until it ends or the deadline passes,
 * adding the count of every result line; a line longer than FWDOWN_LINE_MAX
 * is judged by its beginning. The sum of the counts. */
static long read_results(int fd, const char* prefix, const struct timespec* deadline) {
    const size_t plen = strlen(prefix);
    char line[FWDOWN_LINE_MAX + 1], buf[4096];
    size_t used = 0;
    long files = 0;
    int left;
    while ((left = ms_left(deadline)) > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                if (used < FWDOWN_LINE_MAX)
                    line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            files = add_result(files, line, prefix, plen);
            used = 0;
        }
    }
    /* A last line without its line end counts too. */
    line[used] = '\0';
    return used ? add_result(files, line, prefix, plen) : files;
}

int conel_fw_download(const char* version) {
    char esc[128];
    if (!fw_version_ok(version)) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_WARN, "Refusing to download ConelOS version \"%s\".",
                          log_text(esc, sizeof esc, version ? version : ""));
        return QRV_EINVAL;
    }
    quvlib_debug_area(0, QDA_FWUPD, QDL_INFO, "Request to download ConelOS version %s.", version);
    int pfd[2];
    pid_t pid = QRV_EFAIL;
    if (pipe2(pfd, O_CLOEXEC) == 0) {
        const char* argv[] = {cfg_fwdc, version, nullptr};
        pid = quvlib_spawn_start(argv, nullptr, pfd[1]);
        close(pfd[1]);
        if (pid < 0)
            close(pfd[0]);
    }
    if (pid < 0) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Unable to execute ConelOS FW download script.");
        return QRV_ETEXEC;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += fwdown_time_limit;
    int files = (int)read_results(
        pfd[0], get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SCRRES_PREF), &deadline);
    close(pfd[0]);
    /* The output ended; the script gets what is left of its time to exit. */
    int left = ms_left(&deadline);
    quvlib_spawn_wait(pid, cfg_fwdc, left > 0 ? (left + 999) / 1000 : 1);

    int result = files;
    if (!check_fw_avail(fw_directories[OST_CONELOS], version, 1)) {
        const char* marker = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWD_COMPLETE);
        quvlib_debug_area(0, QDA_FWUPD, QDL_WARN,
                          "FW download %s incomplete - file %s/%s/%s/%s does not exist.", version,
                          get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_FWDIR),
                          fw_directories[OST_CONELOS], version, marker);
        result = files > 0 ? QRV_EPARMATCH : QRV_EFAIL;
    }
    quvlib_debug_area(0, QDA_FWUPD, QDL_NOTE, "FW %s download: %d files were downloaded.", version,
                      files);
    return result;
}

/* One request; the entry it found, or NULL. *files: the download's count. */
static T_ost_entry* serve_request(const T_message* m, int* files) {
    char esc[128];
    if (m->content_p == nullptr || m->content_p[0] == '\0') {
        quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Empty FW download request string. Ignoring.");
        return nullptr;
    }
    if (m->content != OST_CONELOS) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_WARN,
                          "Ignoring FW download request for unsupported device type (%d).",
                          m->content);
        return nullptr;
    }
    T_ost_entry* e = find_osver(OST_CONELOS, m->content_p, nullptr, nullptr);
    if (e == nullptr) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_WARN,
                          "Invalid OS version - not found in memory. Discarding FW download "
                          "request.");
        return nullptr;
    }
    /* A boolean option: its number, not its text, says on. */
    if (get_config_int(QOPT_FW_DOWNLOAD, QD_MAX, 0) == 0) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_NOTE,
                          "Skipping FW download as automatic FW download is disabled by server "
                          "config.");
        return e;
    }
    *files = conel_fw_download(m->content_p);
    if (*files < 1) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Unable to download FW version %s.",
                          log_text(esc, sizeof esc, m->content_p));
        e->down_fail_counter.fetch_add(1);
    }
    return e;
}

void* handle_fwd_requests(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = 0;
    thread_init(ti, "FW Download thread", 0);
    /* Woken first when the database may be away: waited for, never fatal. */
    MYSQL* db = thread_open_db(ti, "handle_fwd_requests", 0);
    if (db == nullptr)
        return result;
    while (thread_stt(ti) != STT_TERMINATE) {
        T_message* m = nullptr;
        int rv = ti->q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC, nullptr);
        if (rv == QRV_EEMPTY) {
            thread_idlewait(ti, 0, 0);
            continue;
        }
        if (rv != 0) {
            if (result)
                *result = rv;
            break;
        }
        if (checkdebug(QDA_GENERIC, QDL_DEBUG, 0)) {
            char* dump = msgdump(nullptr, m, nullptr);
            quvlib_debug_area(0, QDA_FWUPD, QDL_SUPERDEBUG, "Received message: %s",
                              dump ? dump : "");
            quvlib_free(dump, nullptr);
        }
        int files = 0;
        const T_ost family = (T_ost)m->content;
        T_ost_entry* e = serve_request(m, &files);
        quvlib_free(m->content_p, nullptr);
        quvlib_free(m, nullptr);
        if (e != nullptr) {
            e->in_download_queue.store(0, std::memory_order_release);
            if (files > 0)
                set_osver_available(db, family, e->string, e);
        }
    }
    close_db("handle_fwd_requests", "end", &db);
    return result;
}
