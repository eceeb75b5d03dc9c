/* listener.cpp -- one listener thread: the loopback socket all listeners
 * share, its database connection and change-log token, then one accepted
 * connection at a time until the daemon stops. A listener that cannot go
 * on sets stop, so the daemon never runs on without its listeners. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "request.h"
#include "tavikw.h"

int listen_port = 0;

/* Pause after an accept error that passes by itself, in microseconds. */
#define ACCEPT_RETRY_PAUSE 8000
/* Pause while the process or the system is out of descriptors or memory. */
#define ACCEPT_RESOURCE_PAUSE 100000

static void set_active(T_thread_info* ti, int v) {
    std::atomic_ref<int>(ti->active).store(v, std::memory_order_release);
}

/* Ends set-up on a failure: the record says why and the daemon stops. */
static int setup_failed(T_thread_info* ti, int code) {
    ti->error = code;
    set_active(ti, 0);
    stop.store(1);
    return code;
}

/* One listening socket for all listener threads: the kernel queues a
 * connection there and whichever thread is free next takes it, so a
 * connection waits only while every listener is busy. Sockets of their own
 * would each hold the connections the kernel gave them however long their
 * thread is busy. Opened by the first listener to start, shut down and
 * closed once by the shutdown. */
static pthread_mutex_t shared_lock = PTHREAD_MUTEX_INITIALIZER;
static int shared_fd = -1;

static int open_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)listen_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, (struct sockaddr*)&sa, sizeof sa) < 0 || listen(fd, 64) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* The shared socket, opened when no listener has opened it yet. */
static int shared_socket() {
    pthread_mutex_lock(&shared_lock);
    if (shared_fd < 0)
        shared_fd = open_socket();
    int fd = shared_fd, e = errno;
    pthread_mutex_unlock(&shared_lock);
    errno = e;
    return fd;
}

void listen_socket_shutdown() {
    pthread_mutex_lock(&shared_lock);
    if (shared_fd >= 0)
        shutdown(shared_fd, SHUT_RD);
    pthread_mutex_unlock(&shared_lock);
}

void listen_socket_close() {
    pthread_mutex_lock(&shared_lock);
    if (shared_fd >= 0)
        close(shared_fd);
    shared_fd = -1;
    pthread_mutex_unlock(&shared_lock);
}

/* The accept loop: 0 once stop is set, -7 when the socket keeps failing. */
static int accept_loop(T_thread_info* ti, MYSQL* db, T_memcaller_source* caller, int token,
                       CURL* curl) {
    int errors = 0;
    time_t last_error = 0;
    for (;;) {
        int c = accept4(ti->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            if (stop.load()) {
                close(c);
                return 0;
            }
            parse_request(nullptr, db, caller, c, token, curl);
            continue;
        }
        int e = errno;
        if (stop.load())
            return 0;
        /* Short of descriptors or memory: wait for them, however long. */
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_WARN, "Listening socket short of resources: %d.",
                              e);
            usleep(ACCEPT_RESOURCE_PAUSE);
            continue;
        }
        time_t now = time(nullptr);
        if (now == last_error)
            errors++;
        else if (errors > 0)
            errors--;
        last_error = now;
        if (errors > 19) {
            quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                              "Too many error on listening socket (%d), ending on error: %d in one "
                              "second, bailing out.",
                              errors, e);
            return QRV_EFAIL;
        }
        if (e == ECONNABORTED || e == EAGAIN || e == EINTR) {
            usleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        if (e == EBADF)
            return 0;
        quvlib_debug_area(0, QDA_APPSYS, QDL_ERR | QDL_NOTHROTTLE,
                          "Error on listening socket: %d, bailing out.", e);
        return QRV_EFAIL;
    }
}

static int serve(T_thread_info* ti, CURL* curl, MYSQL** db) {
    int fd = shared_socket();
    if (fd < 0) {
        int e = errno;
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Error setting up listening socket: %d (%s).",
                          e, strerror(e));
        return setup_failed(ti, QRV_EINIT);
    }
    ti->listen_fd = fd;
    set_active(ti, 1);

    *db = open_db("listener_thread", "Unable to init DB, bailing out.", QDL_CRIT, 0);
    if (!*db) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT, "Error setting up DB connection");
        return setup_failed(ti, QRV_EDBQ);
    }
    initcounter_check("listener_thread", INIT_TUNNELS, 1);
    int token = dcl_register();
    if (token < 0) {
        quvlib_debug_area(0, QDA_APPSYS, QDL_CRIT,
                          "Invalid DCL token obtained (%d), exiting listening thread.", token);
        return setup_failed(ti, token);
    }
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Listener thread: received %d as dcl_token.",
                      token);
    int rv = accept_loop(ti, *db, nullptr, token, curl);
    if (rv != 0)
        stop.store(1);
    return rv;
}

void* listener_thread(void* your_info) {
    T_thread_info* ti = (T_thread_info*)your_info;
    CURL* curl = curl_easy_init();
    MYSQL* db = nullptr;
    int rv = serve(ti, curl, &db);
    if (db)
        close_db("listener_thread", "end", &db);
    curl_easy_cleanup(curl);
    int* result = (int*)malloc(sizeof *result);
    if (result)
        *result = rv;
    return result;
}
