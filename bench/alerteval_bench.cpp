/* alerteval_bench.cpp -- one alert evaluation pass over a full fleet: 65534
 * devices in the all-devices group and 100 alerts (group and device alerts
 * on numbers, reals and texts), evaluated as the main loop does it (members
 * copied under the group's lock, each alert under its own). Prints the
 * pass's time, its share of the 10.24 s evaluation tick against the 10 %
 * target, the longest hold of the group's lock, and one dashboard's time. */
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "alerteval.h"
#include "daemon/monitor/alertfix.h"
#include "dashboard.h"
#include "devcustom.h"
#include "mongrps.h"
#include "registry.h"

static double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    init_device_locks();
    T_mongrp* head = mongrp_append(1);
    static T_cust_vector cust[DEVID_SLOTS];
    time_t now = time(nullptr);
    for (int d = 1; d < DEVID_SLOTS; d++) {
        a_devices[d].devtype = DEVT_ZTVEKA;
        device_flags((T_devid)d).store(POS_USED);
        T_device_data* dd = &d_devices[d];
        dd->sync_status = SS_SYNC;
        dd->last_contact = now - d % 3000;
        dd->temperature = d % 100;
        dd->voltage = 10 + d % 5;
        dd->mem_avail = (uint32_t)d * 50000u;
        dd->active_sim = quvlib_strdup(d % 2 ? "SIM1" : "SIM2", nullptr);
        cust[d].mask_used_num = 1;
        cust[d].nums[0] = d;
        cust[d].txts[0] = quvlib_strdup(("t" + std::to_string(d % 50)).c_str(), nullptr);
        dd->custom_data = &cust[d];
        (*head->devices)[(T_devid)d] = (T_devid)d;
    }
    /* 50 group alerts over the whole fleet, 50 device alerts. */
    const T_AL_SPECS gspecs[5] = {SPEC_TEMP, SPEC_VOLTAGE, SPEC_MEMAVAIL, SPEC_CNUM1, SPEC_CTXT1};
    for (int i = 0; i < 50; i++) {
        T_AL_SPECS s = i % 10 == 9 ? SPEC_ASIM : gspecs[i % 5];
        bool text = s == SPEC_CTXT1 || s == SPEC_ASIM;
        alertfix::alert(AT_DEVS_IN_G, s, text ? OP_EQ : OP_IR, 10 + i, 60 + i,
                        text ? (s == SPEC_ASIM ? "SIM1" : "t7") : nullptr, 0, 1, 100);
    }
    for (int i = 0; i < 50; i++)
        alertfix::alert(AT_DEVICE, i % 2 ? SPEC_TEMP : SPEC_CTXT1, OP_GT, 20, 0, "t3",
                        (T_devid)(1 + i * 1000));

    double worst_pass = 0, worst_hold = 0;
    std::vector<T_devid> members;
    for (int round = 0; round < 5; round++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < alert_elems.load(); i++) {
            members.clear();
            if (alerts[i].target_type == AT_DEVS_IN_G) {
                auto h0 = std::chrono::steady_clock::now();
                mongrp_copy_members(head, &members);
                double h = ms_since(h0);
                worst_hold = h > worst_hold ? h : worst_hold;
            }
            pthread_mutex_lock(&alerts[i].lock);
            alert_evaluate(nullptr, i, members);
            pthread_mutex_unlock(&alerts[i].lock);
            notification_reap();
        }
        double pass = ms_since(t0);
        worst_pass = pass > worst_pass ? pass : worst_pass;
        /* Half the fleet changes its temperature between passes. */
        for (int d = 1; d < DEVID_SLOTS; d += 2)
            d_devices[d].temperature = (d_devices[d].temperature + 37) % 100;
    }
    auto t0 = std::chrono::steady_clock::now();
    char* dash = get_dashboard();
    double dash_ms = ms_since(t0);
    quvlib_free(dash, nullptr);

    const double tick_ms = 10240.0;
    printf("alert evaluation pass, 65534 devices, 100 alerts: %.1f ms (worst of 5), "
           "%.2f %% of the 10.24 s tick (target <= 10 %%)\n",
           worst_pass, 100.0 * worst_pass / tick_ms);
    printf("longest hold of the group's lock (member copy): %.3f ms\n", worst_hold);
    printf("one dashboard answer on that fleet: %.1f ms\n", dash_ms);
    return worst_pass <= tick_ms / 10 ? 0 : 1;
}
