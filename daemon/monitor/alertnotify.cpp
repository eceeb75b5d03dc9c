/* alertnotify.cpp -- the alerts' notifications: the outside notifier started
 * at most once a day per raised alert, and reaped later with a time limit
 * once the evaluation has let go of its locks. Main thread only. */
#include <signal.h>

#include <cstdio>
#include <string>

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
};
static std::vector<T_pending_notify> pending;
int notify_wait_limit = NOTIFY_WAIT_LIMIT;

int trigger_notification(T_notification_type notification_type, int alert_index) {
    T_alert* a = &alerts[alert_index];
    time_t now = alert_clock();
    if (a->last_notification_time + NOTIFY_EVERY >= now)
        return 0;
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
    pending.push_back({pid, alert_index, now, a->last_notification_time});
    a->last_notification_time = now;
    return 0;
}

void notification_reap() {
    for (const T_pending_notify& p : pending) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        int st = quvlib_spawn_wait(p.pid, cfg_notifier, notify_wait_limit);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        long ms = (t1.tv_sec - t0.tv_sec) * 1000L + (t1.tv_nsec - t0.tv_nsec) / 1000000L;
        /* Killed at the limit: not sent, so the next raised evaluation tries
         * again (unless a new version reset the time meanwhile). */
        if (st == 128 + SIGKILL && ms >= notify_wait_limit * 1000L) {
            T_alert* a = &alerts[p.alert_index];
            pthread_mutex_lock(&a->lock);
            if (a->last_notification_time == p.sent)
                a->last_notification_time = p.previous;
            int dbid = a->dbid;
            pthread_mutex_unlock(&a->lock);
            quvlib_debug_area(0, QDA_ALERTS, QDL_ERR | QDL_NOTHROTTLE,
                              "Notifier for alert %d cut off, not counted as sent.", dbid);
        }
    }
    pending.clear();
}
