/* alertnotify.cpp -- the alerts' notifications: the outside notifier started
 * at most once a day per raised alert, a few at once, and reaped by later
 * main-loop cycles without waiting: cut off at a time limit, and counted as
 * sent only when it exits 0. Main thread only. */
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alerteval.h"
#include "progrun.h"
#include "tavikw.h"

#define NOTIFY_EVERY 86400 /* seconds between two notifications of one alert */

const char* const notification_labels[1] = {
    "alert", /* NOTIFY_ALERT */
};
const char* const notifycmd = "app:send-notification";
char cfg_notifier[4097];

static time_t clock_now() {
    return time(nullptr);
}
time_t (*alert_clock)() = clock_now;

/* A started notifier not yet reaped. */
struct T_pending_notify {
    pid_t pid;
    int alert_index;
    time_t sent;     /* last_notification_time it set */
    time_t previous; /* what it replaced */
    struct timespec started; /* CLOCK_MONOTONIC */
    bool killed;     /* cut off at the limit, only its reaping is left */
};
static std::vector<T_pending_notify> pending;
int notify_wait_limit = NOTIFY_WAIT_LIMIT;

int notifications_running() {
    return (int)pending.size();
}

int trigger_notification(T_notification_type notification_type, int alert_index) {
    T_alert* a = &alerts[alert_index];
    time_t now = alert_clock();
    if (a->last_notification_time + NOTIFY_EVERY >= now)
        return 0;
    /* A new version resets the time: the notifier still running for the
     * alert is the one notification of it. */
    for (const T_pending_notify& p : pending)
        if (p.alert_index == alert_index)
            return 0;
    if (pending.size() >= NOTIFY_RUNNING_MAX) {
        quvlib_debug_area(0, QDA_ALERTS, QDL_WARN,
                          "Notifier for alert %d not started: %d notifiers still running.", a->dbid,
                          (int)pending.size());
        return QRV_EFULL;
    }
    char name[256];
    log_text(name, sizeof name, a->name ? a->name : "");
    quvlib_debug_area(0, QDA_ALERTS, QDL_INFO, "Notifying on %s \"%s\" to slack channel.",
                      notification_labels[notification_type], name);
    char* desc = alert_describe(alert_index);
    std::string msg = "Tavikwatch Alert triggered: ";
    msg += a->name ? a->name : "";
    msg += " (";
    msg += desc ? desc : "";
    msg += ")";
    quvlib_free(desc, nullptr);
    if (checkdebug(QDA_ALERTS, QDL_DEBUG, 0)) {
        char shown[1024];
        log_text(shown, sizeof shown, msg.c_str());
        quvlib_debug_area(0, QDA_ALERTS, QDL_DEBUG, "Executing notify command: %s %s \"%s\"",
                          cfg_notifier, notifycmd, shown);
    }
    const char* argv[] = {cfg_notifier, notifycmd, msg.c_str(), nullptr};
    pid_t pid = quvlib_spawn_start(argv, nullptr, -1);
    if (pid < 0) {
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR, "Unable to execute notifier.");
        return QRV_ETEXEC;
    }
    T_pending_notify p{pid, alert_index, now, a->last_notification_time, {}, false};
    clock_gettime(CLOCK_MONOTONIC, &p.started);
    pending.push_back(p);
    a->last_notification_time = now;
    return 0;
}

/* Not sent after all: the next raised evaluation tries again (unless a new
 * version reset the time meanwhile). */
static void not_sent(const T_pending_notify& p) {
    T_alert* a = &alerts[p.alert_index];
    pthread_mutex_lock(&a->lock);
    if (a->last_notification_time == p.sent)
        a->last_notification_time = p.previous;
    pthread_mutex_unlock(&a->lock);
}

/* 1 when p is done with (reaped), 0 while it runs. */
static int reap_one(T_pending_notify& p, const struct timespec& now) {
    int dbid = std::atomic_ref<int>(alerts[p.alert_index].dbid).load(std::memory_order_relaxed);
    int status;
    pid_t r;
    while ((r = waitpid(p.pid, &status, WNOHANG)) < 0 && errno == EINTR)
        ;
    if (r == 0) {
        long ms = (now.tv_sec - p.started.tv_sec) * 1000L +
                  (now.tv_nsec - p.started.tv_nsec) / 1000000L;
        if (p.killed || ms < notify_wait_limit * 1000L)
            return 0;
        /* Its whole group, as every outside program's; reaped on a later call. */
        kill(-p.pid, SIGKILL);
        p.killed = true;
        not_sent(p);
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                          "Notifier for alert %d cut off, not counted as sent.", dbid);
        return 0;
    }
    if (p.killed)
        return 1;
    if (r < 0) {
        int e = errno;
        not_sent(p);
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                          "Notifier for alert %d lost (%s), not counted as sent.", dbid,
                          strerror(e));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        not_sent(p);
        quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                          "Notifier for alert %d failed (%s %d), not counted as sent.", dbid,
                          WIFEXITED(status) ? "exit status" : "signal",
                          WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    }
    return 1;
}

void notification_reap() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (size_t i = 0; i < pending.size();)
        if (reap_one(pending[i], now))
            pending.erase(pending.begin() + (long)i);
        else
            i++;
}

void notification_stop_all() {
    for (const T_pending_notify& p : pending) {
        if (!p.killed)
            kill(-p.pid, SIGKILL);
        int status;
        while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR)
            ;
    }
    pending.clear();
}
