/* ws_monitor.cpp -- the monitoring webservices: the dashboard ("dashb"), the
 * devices of one alert ("altrd", "alpad"), clearing an alert's history
 * ("clral"), the devices or alerts behind one sub-light of a group ("mgget")
 * and switching devices out of group alerts ("align").
 *
 * Who may call them is the front end's decision: its listeners accept on
 * the loopback interface only, and a webservice path that arrives through
 * the agents' proxy prefix is refused (403) before any of these run.
 *
 * "align" changes memory only: an exclusion lasts until the device's system
 * labels next change (they set it again from the label that keeps a device
 * out of all-devices alerts) or the daemon restarts, which undoes it. */
#include "ws_monitor.h"

#include <cstdio>
#include <string>
#include <vector>

#include "alerts.h"
#include "dashboard.h"
#include "json_result.h"
#include "mem.h"
#include "ws_frame.h"
#include "wsparams.h"

/* The items of one request, released on scope exit. */
struct T_params {
    T_req_param* p = nullptr;
    int n = 0;
    explicit T_params(const T_wsreq* ws) {
        n = parse_request_parameters(ws->params, &p, ws->curl_handle);
    }
    ~T_params() {
        if (n > 0)
            free_request_parameters(p, n);
    }
    T_req_param* get(T_req_params kind) {
        return n > 0 ? get_ws_parameter(p, (int16_t)n, kind) : nullptr;
    }
};

static char* oper_result(int code, const char* text) {
    return get_json_oper_result_string(code, text, nullptr, 0, nullptr);
}

int ws_dashb(T_wsreq* ws) {
    return ws_answer_own(ws, get_dashboard());
}

/* "altrd" and "alpad"; the whole alert id selects the alert. */
static int alert_devices(T_wsreq* ws, unsigned short past, const char* reqname) {
    T_params ps(ws);
    if (ps.n <= 0) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - no alert parameter for %s webservice", reqname);
        return QRV_ENOMATCH;
    }
    T_req_param* al = ps.get(RP_ALERT_ID);
    return ws_answer_own(ws, al ? get_triggered_devices_json(al->value.num, past) : nullptr);
}

int ws_altrd(T_wsreq* ws) {
    return alert_devices(ws, 0, "REQ_AL_TRIG_DEVS");
}

int ws_alpad(T_wsreq* ws) {
    return alert_devices(ws, 1, "REQ_AL_PAST_DEVS");
}

/* Without an alert id nothing can be cleared: answered as no parameters,
 * not as a success. */
int ws_clral(T_wsreq* ws) {
    T_params ps(ws);
    T_req_param* al = ps.get(RP_ALERT_ID);
    if (al == nullptr) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - no alert parameter for REQ_AL_CLEAR webservice");
        return QRV_ENOMATCH;
    }
    int rv = alert_clear(al->value.num);
    if (rv != 0)
        return rv;
    quvlib_debug_area(0, QDA_USERACT, QDL_WARN,
                      "CLEAR_PAST_ALERT webservice: code:%d, msg:%s extramsg:%s", 0, "success", "");
    get_json_oper_result_string(0, "success", ws->err_resp, ERR_RESP_SIZE, nullptr);
    return 0;
}

/* The numbers of subset s of group g, in the order met. */
static void group_subset(T_mongrp* g, int s, std::vector<int>* out) {
    time_t now = time(nullptr);
    if (s <= GS_SYN_FAILED) {
        std::vector<T_devid> members;
        mongrp_copy_members(g, &members);
        for (size_t i = 0; i < members.size(); i++) {
            if (i + MEMBER_PREFETCH_AHEAD < members.size())
                member_prefetch(members[i + MEMBER_PREFETCH_AHEAD]);
            T_devid d = members[i];
            T_gusrstat fresh;
            T_sync_status ss;
            if (member_state(d, now, &fresh, &ss) != 0)
                continue;
            bool in = s <= GS_DEV_LATE     ? fresh == s
                      : s == GS_SYN_DONE   ? ss == SS_SYNC
                      : s == GS_SYN_FAILED ? ss == SS_ERR
                                           : ss != SS_SYNC && ss != SS_ERR && ss != SS_NONE;
            if (in)
                out->push_back(d);
        }
        return;
    }
    int n = alert_elems.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        T_alert* a = &alerts[i];
        pthread_mutex_lock(&a->lock);
        bool in = a->enabled && !a->deleted && a->active && alert_in_group(a, g) &&
                  (s == GS_ALE_ACTIVE ||
                   (s == GS_ALE_RAISED ? a->triggered != 0 : !a->triggered && a->counter != 0));
        int id = a->dbid;
        pthread_mutex_unlock(&a->lock);
        if (in)
            out->push_back(id);
    }
}

/* The answer in json-c's pretty form, written directly: a subset of a full
 * group lists tens of thousands of numbers, which json-c would allocate and
 * print one object at a time. */
static char* subset_text(const std::vector<int>& list) {
    static const char head[] = "{\n  \"operation_result\":{\n    \"Code\":0,\n    "
                               "\"Description\":\"Success\"\n  },\n  \"subsect_list\":[\n";
    std::string out(head);
    out.reserve(sizeof head + list.size() * 12 + 8);
    char num[16];
    for (size_t i = 0; i < list.size(); i++) {
        int n = snprintf(num, sizeof num, "%s    %d", i ? ",\n" : "", list[i]);
        out.append(num, (size_t)n);
    }
    out += list.empty() ? "  ]\n}" : "\n  ]\n}";
    return quvlib_strdup(out.c_str(), nullptr);
}

int ws_mgget(T_wsreq* ws) {
    T_params ps(ws);
    if (ps.n != 2 || ps.p[0].parameter != RP_MGRP_ID || ps.p[1].parameter != RP_MGRP_SUBSET)
        return ws_answer_own(ws, oper_result(-1, "Invalid parameter(s)"));
    int gid = ps.p[0].value.num, s = ps.p[1].value.num;
    T_mongrp* g = gid >= 0 && gid <= 0xFFFF ? mongrp_live((uint16_t)gid) : nullptr;
    if (g == nullptr)
        return ws_answer_own(ws, oper_result(-15, "Such group does not exist"));
    if (s < 0 || s >= GS_INDEX)
        return ws_answer_own(ws, oper_result(-15, "Such subset does not exist"));
    std::vector<int> list;
    group_subset(g, s, &list);
    return ws_answer_own(ws, subset_text(list));
}

/* By the number of the last bad item. */
static const char* const align_errors[5] = {
    "No error",
    "Alert ignore - first parameter must be Alert ID + must be 0 ATM.",
    "Alert ignore - second parameter must be MonGrp ID + must be 0 ATM.",
    "Alert ignore - third parameter must numval and set/unset (0/1)",
    "Alert ignore - xth. parameter must be Device ID and it must exist.",
};

/* The number of the error item i (0-based) of the request shows, or 0. */
static int align_item_error(const T_req_param* p, int i) {
    int v = p->value.num;
    switch (i) {
    case 0:
        return p->parameter == RP_ALERT_ID && v == 0 ? 0 : 1;
    case 1:
        return p->parameter == RP_MGRP_ID && v == 0 ? 0 : 2;
    case 2:
        return p->parameter == RP_NUMVAL && (v == 0 || v == 1) ? 0 : 3;
    default:
        return p->parameter == RP_DEVICE_ID && v >= 0 && v < DEVID_SLOTS &&
                       (device_flags((T_devid)v).load(std::memory_order_relaxed) & POS_USED)
                   ? 0
                   : 4;
    }
}

int ws_align(T_wsreq* ws) {
    T_params ps(ws);
    int reqerr = 0, errors = 0, last = 0;
    if (ps.n < 4) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                          "Invalid UI request - set/unset to ignore All Devices alerts for a "
                          "device must have 4 params.");
        reqerr = QRV_ENOMATCH;
    } else {
        for (int i = 0; i < ps.n; i++)
            if (int e = align_item_error(&ps.p[i], i)) {
                errors++;
                last = e;
            }
    }
    if (reqerr || errors) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG, "%s", align_errors[last]);
        quvlib_debug_area(0, QDA_USERACT, QDL_WARN,
                          "ALERT_IGNORE_DEVICE webservice: code:%d, msg:%s extramsg:%s", -1,
                          align_errors[last], "");
        get_json_oper_result_string(-1, align_errors[last], ws->err_resp, ERR_RESP_SIZE, nullptr);
        return reqerr;
    }
    uint8_t value = (uint8_t)ps.p[2].value.num;
    for (int i = 3; i < ps.n; i++) {
        auto flag = device_ignores_groups((T_devid)ps.p[i].value.num);
        if (flag.load(std::memory_order_relaxed) != value)
            flag.store(value, std::memory_order_relaxed);
    }
    quvlib_debug_area(0, QDA_USERACT, QDL_WARN,
                      "ALERT_IGNORE_DEVICE webservice: code:%d, msg:%s extramsg:%s", 0, "success",
                      "");
    get_json_oper_result_string(0, "success", ws->err_resp, ERR_RESP_SIZE, nullptr);
    return 0;
}
