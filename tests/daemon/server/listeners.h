/* listeners.h -- listener threads run inside a test or benchmark process, as
 * the start-up and the shutdown run them: created with the daemon's signals
 * blocked, stopped by stop and the shutdown of their sockets. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "../../support/loopback.h"
#include "request.h"
#include "tavikw.h"

/* Starts n listener threads on listen_port; false when one was not created. */
inline bool listeners_start(int n) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        listener_threads[i] = T_thread_info{};
        listener_threads[i].type = TT_LISTENER;
        ok = pthread_create(&listener_threads[i].thread, nullptr, listener_thread,
                            &listener_threads[i]) == 0;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

/* Stops the n listeners as the shutdown does; their results (-999: none). */
inline std::vector<int> listeners_finish(int n) {
    stop.store(1);
    listen_socket_shutdown();
    std::vector<int> out;
    for (int i = 0; i < n; i++) {
        void* r = nullptr;
        pthread_join(listener_threads[i].thread, &r);
        out.push_back(r ? *(int*)r : -999);
        free(r);
    }
    listen_socket_close();
    return out;
}
