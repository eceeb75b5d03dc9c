/* fwdown.cpp -- the firmware download thread: takes the download requests
 * that the main loop queues and checks each against the registry and the
 * settings. Running the download script is not built yet: a request that
 * passes every check counts as a failed download, which lengthens the wait
 * before the version is queued again. */
#include "fwdown.h"

#include <cstdlib>

#include "queue.h"
#include "tavikw.h"

/* One request; the entry it found, or NULL. */
static T_ost_entry* serve_request(const T_message* m) {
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
    if (get_config_conststring(QOPT_FW_DOWNLOAD, QD_MAX)[0] == '\0') {
        quvlib_debug_area(0, QDA_FWUPD, QDL_NOTE,
                          "Skipping FW download as automatic FW download is disabled by server "
                          "config.");
        return e;
    }
    quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Unable to download FW version %s.",
                      log_text(esc, sizeof esc, m->content_p));
    e->down_fail_counter.fetch_add(1);
    return e;
}

void* handle_fwd_requests(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = 0;
    thread_init(ti, "FW Download thread", 0);
    MYSQL* db = open_db("handle_fwd_requests", "FW download thread DB open failed, bailing out.",
                        QDL_CRIT, 0);
    if (db == nullptr) {
        if (result)
            *result = QRV_EINIT;
        thread_die(ti, result, 1);
    }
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
        T_ost_entry* e = serve_request(m);
        quvlib_free(m->content_p, nullptr);
        quvlib_free(m, nullptr);
        if (e != nullptr)
            e->in_download_queue.store(0, std::memory_order_release);
    }
    close_db("handle_fwd_requests", "end", &db);
    return result;
}
