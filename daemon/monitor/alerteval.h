/* alerteval.h -- what the rest of the daemon calls of the alerts: deciding
 * one device against one alert, evaluating an alert and its notifications;
 * the alerts' configuration is read through alerts.h, the statistics thread
 * is in cruncher.h. */
#pragma once

#include <mysql.h>

#include <ctime>
#include <vector>

#include "alerts.h"

enum T_notification_type : int {
    NOTIFY_ALERT = 0,
};

/* By T_notification_type. */
extern const char* const notification_labels[1];
/* The notifier's command word, its first argument. */
extern const char* const notifycmd;
/* The notifier program: home directory + "/notifier/bin/console"; set at start-up. */
extern char cfg_notifier[4097];
/* Longest wait for a notifier, in seconds; then it is killed and reaped. */
#define NOTIFY_WAIT_LIMIT 30
extern int notify_wait_limit; /* NOTIFY_WAIT_LIMIT; lowered only by tests */
#define NOTIFY_RUNNING_MAX 8 /* notifiers running at once */
/* Source of the current time of evaluations and notifications; time() by
 * default, replaced only by tests that need days to pass. */
extern time_t (*alert_clock)();

/* Whether device devid matches alert alert_index; generic is set when the
 * alert's group is the all-devices group. 1 match; 0 no match (also for a
 * slot not used, deleted or below SS_PEND, and on the all-devices group for
 * a device labelled to be left out); QRV_EDISCARD a group alert's match on a
 * device that ignores group alerts; QRV_EINVAL index out of range;
 * QRV_EAUTH disabled; QRV_ENOTREADY inactive; QRV_EINVDATA a target type and
 * quantity not allowed together; QRV_EEMPTY no operator, or a text quantity
 * without comparison text; QRV_ENOTIMPLEMENTED an operator above OP_OO;
 * QRV_ELOCKED the device is being updated (not decided this round). The
 * device's values are read under its update lock, which is only tried. */
int alert_val_check(int alert_index, T_devid devid, int generic);

/* Evaluates alert alert_index; the caller holds its lock. For a group alert
 * members is the group's member list copied under the group's lock (the
 * group's lock is not held meanwhile). 0 evaluated; QRV_EINVAL index out of
 * range; QRV_ENOTREADY not active; QRV_EEMPTY no target or no target type;
 * QRV_EAUTH disabled; QRV_EINVDATA a target type and quantity not allowed
 * together, or the target group gone; QRV_ENOTIMPLEMENTED another type. */
int alert_evaluate(MYSQL* db_conn, int alert_index, const std::vector<T_devid>& members);

/* Applies result (1 raised, 0 not): 0 the state changed (an EVENT_ALERT row
 * written), QRV_ENOTUNIQUE it did not, QRV_EINVAL another result. A raised
 * alert counts and asks for a notification. Caller holds the alert's lock. */
int alert_trigger(MYSQL* db_conn, int alert_index, int result);

/* A new text describing the alert (caller frees with quvlib_free); NULL for
 * a target type other than AT_DEVICE and AT_DEVS_IN_G. Caller holds the
 * alert's lock. */
char* alert_describe(int alert_index);

/* Starts the notifier for the alert when its last notification is more
 * than a day old and none of it is still running, and counts it as sent
 * until notification_reap learns otherwise. 0; QRV_ETEXEC when it cannot be
 * started, QRV_EFULL when too many notifiers still run (either way the next
 * raised evaluation tries again). Caller holds the alert's lock. */
int trigger_notification(T_notification_type notification_type, int alert_index);

/* Reaps the notifiers that ended, without waiting for any: one that did not
 * exit with status 0 is logged and not counted as sent; one still running
 * after notify_wait_limit seconds is killed with its process group, logged
 * and not counted either. Called every main-loop cycle with no group, alert
 * or device lock held. */
void notification_reap();
/* Notifiers started and not reaped yet. */
int notifications_running();
/* At shutdown: the notifiers still running killed and reaped. */
void notification_stop_all();
