/* valstore_bench.cpp -- the value store at fleet scale: a typical 30-value
 * data push (texts and numbers, a third of the numbers still as texts) into
 * each of 65534 devices under its update lock. Prints ns per value for the
 * first push (every value new), a repeat (nothing changed) and a push where
 * a third of the values changed, against the target of 1000 ns per value. */
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "registry.h"
#include "valstore.h"

static constexpr double TARGET_NS = 1000.0;

static double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

/* One device's push; texts point into texts, which outlives the run. */
static void build_push(int d, int round, std::vector<std::string>& texts,
                       std::vector<T_linked_data>& v) {
    v.clear();
    auto num = [&](T_key_uids k, int n) {
        T_linked_data ld{};
        ld.key = k;
        ld.value.type = TVT_NUM;
        ld.value.num = n;
        v.push_back(ld);
    };
    auto flo = [&](T_key_uids k, double x) {
        T_linked_data ld{};
        ld.key = k;
        ld.value.type = TVT_FLO;
        ld.value.real = x;
        v.push_back(ld);
    };
    auto txt = [&](T_key_uids k, const std::string& s) {
        texts.push_back(s);
        T_linked_data ld{};
        ld.key = k;
        ld.value.type = TVT_STR;
        ld.value.flags = VFLAG_STATIC;
        v.push_back(ld);
    };
    /* round 2 changes a third of the values */
    int c = round == 2 ? 1 : 0;
    txt(KEY_HOSTNAME, "router-" + std::to_string(d) + "  ");
    txt(KEY_SERNO, "SN-4407-" + std::to_string(d));
    txt(KEY_MACHID, "3f1c9a7e5b2d4c6f8a0e1b3d5c7f9a" + std::to_string(d));
    txt(KEY_ASIM, "1");
    txt(KEY_SIMIP, "10." + std::to_string(d % 250) + ".0." + std::to_string(1 + c));
    txt(KEY_SIMIP6, "2001:db8::" + std::to_string(d));
    txt(KEY_SNMPNAME, "snmp-" + std::to_string(d));
    num(KEY_TIME, -2 - c);
    flo(KEY_VOLTAGE, 12.25 + c);
    num(KEY_TEMPER, 318 + c);
    num(KEY_FWFNAME, 1);
    num(KEY_AGVER, 2);
    num(KEY_SIGS, 230 + c);
    num(KEY_SIGQ, 17);
    num(KEY_MODELNAME, 3);
    num(KEY_SNMPSUBTYPE, 0);
    num(KEY_SIGCSQ, 19 + c);
    num(KEY_SIGRSSI, -71);
    num(KEY_FWVER, 0);
    txt(KEY_TEMPER, std::to_string(318 + c));
    txt(KEY_SIGS, std::to_string(230 + c));
    txt(KEY_SIGQ, "17");
    txt(KEY_SIGCSQ, std::to_string(19 + c));
    txt(KEY_SIGRSSI, "-71");
    txt(KEY_TIME, std::to_string(-2 - c));
    txt(KEY_VOLTAGE, c ? "13.25" : "12.25");
    num(KEY_TIME, -2 - c);
    num(KEY_AGVER, 2 + c);
    num(KEY_FWFNAME, 1 + c);
    num(KEY_MODELNAME, 3 + c);
}

int main() {
    /* A log at the daemon's usual level: debug lines are asked for and refused. */
    char logpath[] = "/tmp/valstore_bench_XXXXXX";
    int fd = mkstemp(logpath);
    if (fd < 0 || quvlib_debug_init(logpath, QDL_NOTE, 0, 0, 300) != 0) {
        fprintf(stderr, "cannot open a log file\n");
        return 1;
    }
    close(fd);
    init_device_locks();
    for (int d = 1; d <= DEVID_MAX; d++)
        a_devices[d] = T_device{DEVT_TELTO, POS_USED | REG_IN_DB};
    /* The pushes are built before the clock runs: only the store is timed. */
    const char* names[] = {"first push (all new)", "repeat (unchanged)", "a third changed"};
    for (int round = 0; round < 3; round++) {
        std::vector<std::vector<T_linked_data>> pushes(DEVID_MAX + 1);
        std::vector<std::vector<std::string>> texts(DEVID_MAX + 1);
        for (int d = 1; d <= DEVID_MAX; d++) {
            build_push(d, round, texts[d], pushes[d]);
            size_t t = 0;
            for (T_linked_data& ld : pushes[d])
                if (ld.value.type == TVT_STR)
                    ld.value.str = texts[d][t++].data();
        }
        long values = 0, changed = 0;
        double t0 = now_ns();
        for (int d = 1; d <= DEVID_MAX; d++) {
            lock_deviceupd((T_devid)d, LCK_NOLOCKER, 0);
            int r = internal_store((T_devid)d, pushes[d].data(), (int)pushes[d].size(), US_DEVICE,
                                   nullptr, 0);
            unlock_deviceupd((T_devid)d);
            values += (long)pushes[d].size();
            changed += r > 0 ? r : 0;
        }
        double ns = (now_ns() - t0) / (double)values;
        printf("internal_store, %s: %ld values into %d devices, %ld changed: %.0f ns per value "
               "(target <= %.0f ns) %s\n",
               names[round], values, DEVID_MAX, changed, ns, TARGET_NS,
               ns <= TARGET_NS ? "ok" : "OVER TARGET");
    }
    quvlib_debug_close();
    unlink(logpath);
    return 0;
}
