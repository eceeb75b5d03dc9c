/* exportfix.h -- registries in memory for the command writers and the
 * device export: one device per family, agent versions and profiles,
 * custom scripts, tunnel slots, OS versions with a firmware store in a
 * temporary directory, and the settings the writers read. */
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../ingest/dftest.h"
#include "../store/osver_util.h"
#include "agentver.h"
#include "aprof.h"
#include "cmdwriters.h"
#include "custom.h"
#include "custscripts.h"
#include "export.h"
#include "simpletables.h"
#include "tunnels.h"

/* One device per family. */
enum : T_devid { LIN = 1, ICR = 2, OWRT = 3, RUT = 4, ZT = 5, SNMP = 6 };
inline constexpr T_devid FAMILY_DEVS[] = {LIN, ICR, OWRT, RUT, ZT, SNMP};
inline constexpr T_devtype FAMILY_TYPES[] = {DEVT_LINUX, DEVT_CONEL,  DEVT_OWRT,
                                             DEVT_TELTO, DEVT_ZTVEKA, DEVT_SNMP};

/* Agent versions: the empty one, the daemon's, an older and a newer one. */
enum { AV_EQUAL = 1, AV_OLDER = 2, AV_NEWER = 3 };
inline T_agent_version fixture_versions[4] = {
    {{0, 0, 0, 0}, 0, DEVT_ANY, 1},
    {{2, 0, 1, 0}, 0, DEVT_ANY, 1},
    {{2, 0, 0, 9}, 0, DEVT_ANY, 1},
    {{2, 0, 2, 0}, 0, DEVT_ANY, 1},
};

/* OS version database ids. */
enum { ICR_CUR = 501, ICR_NEW = 502, ICR_UNAPPROVED = 503, ICR_NOFILE = 504, RUT_NEW = 602 };

#define AGENT_OTP "AgentOtp77"
#define APROF_SLOT 5

class ExportTest : public DataLog {
  public:
    FwStore store{dir.path};
    std::vector<T_devid> extra; /* devices of fresh_device */
    T_agent_version* saved_versions = nullptr;
    uint16_t saved_elems = 0;

    static void set(const std::string& line) {
        ASSERT_GE(process_cfg_keyval_string(QOF_LVL_DEFS, line.c_str()), 0) << line;
    }
    static void free_device(T_devid d) {
        T_device_data* dd = &d_devices[d];
        quvlib_free(dd->cfgexport, nullptr);
        quvlib_free(dd->dataexport, nullptr);
        quvlib_free(dd->des_hostname, nullptr);
        quvlib_free(dd->custscript_updates, nullptr);
        pthread_mutex_t lock = dd->status_lock;
        memset((void*)dd, 0, sizeof *dd);
        dd->status_lock = lock;
        a_devices[d] = {};
        a_upflags[d] = {};
    }
    /* A used device of the family, reported uptime 100 s, in sync. */
    static void device(T_devid d, T_devtype type) {
        free_device(d);
        a_devices[d].devtype = type;
        device_flags(d).store(POS_USED);
        d_devices[d].last_uptime = 100;
        d_devices[d].sync_status = SS_SYNC;
        d_devices[d].aprof_idx = APROF_SLOT;
    }
    /* A device number no earlier test used: profiles, once made, stay. */
    T_devid fresh_device(T_devtype type) {
        static T_devid next = 100;
        device(next, type);
        extra.push_back(next);
        return next++;
    }
    static int fwname(const char* name) {
        return add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, name, 1, 0, 0) +
               1;
    }
    static T_ost_entry* version(T_ost family, const char* text, int dbid, int approved,
                                int available) {
        T_ost_entry* e = osver_add(family, text, dbid);
        e->approved = approved;
        e->available = available;
        return e;
    }
    static void queue(T_devid d, int id, T_custscript_operation op) {
        pthread_mutex_lock(&map_custscripts_lock);
        EXPECT_EQ(cs_update_oper(d, id, op), 0);
        pthread_mutex_unlock(&map_custscripts_lock);
    }
    static void tunnel(int slot, T_devid d, T_tunnel_type type, T_tunnel_status status,
                       const char* otp_ag) {
        tunnels[slot].status = status;
        tunnel_type(slot).store(type);
        tunnel_device(slot).store(d);
        tunnels[slot].device_port = 20000 + 8321 + slot;
        quvlib_free(tunnels[slot].otp_ag, nullptr);
        tunnels[slot].otp_ag = otp_ag ? quvlib_strdup(otp_ag, nullptr) : nullptr;
    }
    /* The server's SSH port as configured (22), or not readable at all. */
    static void ssh_port(bool readable) {
        g_config_read = readable;
        if (readable)
            evaluate_actual_cfg_val(QOPT_TUN_SSHPORT);
    }

    void SetUp() override {
        DataLog::SetUp();
        osver_reset();
        for (int i = 0; i < 6; i++)
            device(FAMILY_DEVS[i], FAMILY_TYPES[i]);
        saved_versions = agent_versions;
        saved_elems = agent_versions_elems;
        agent_versions = fixture_versions;
        agent_versions_elems = 4;

        T_agent_profile* p = &agent_profiles[APROF_SLOT];
        *p = {};
        p->db_id = 70;
        p->flags = 1;
        const int nums[APR_MAX] = {60, 300, 30, 120, 40, 5, 3, 0};
        memcpy(p->numeric_elems, nums, sizeof nums);
        if (agent_profiles_maxindex < APROF_SLOT)
            agent_profiles_maxindex = APROF_SLOT;

        pthread_mutex_lock(&map_custscripts_lock);
        map_custscripts.clear();
        map_custscripts[12] = {12, 3, nullptr, 0, DEVT_ANY};
        map_custscripts[7] = {7, 1, nullptr, 0, DEVT_ANY};
        map_custscripts[4] = {4, 2, nullptr, 0, DEVT_ANY};
        map_custscripts[9] = {9, 1, nullptr, 0, DEVT_SNMP};
        pthread_mutex_unlock(&map_custscripts_lock);

        /* Firmware: ICR OS current 6.3.5; RutOS 00.07.07 with its file. */
        d_devices[ICR].fwfname = fwname("ICR-3200");
        d_devices[RUT].fwfname = fwname("RUT955");
        d_devices[ICR].fw_version = version(OST_CONELOS, "6.3.5", ICR_CUR, 1, 1);
        version(OST_CONELOS, "6.3.6", ICR_NEW, 1, 1);
        version(OST_CONELOS, "6.3.7", ICR_UNAPPROVED, 0, 1);
        version(OST_CONELOS, "6.3.8", ICR_NOFILE, 1, 1);
        version(OST_RUTOS, "00.07.07", RUT_NEW, 1, 1);
        store.make("conelos/6.3.6/ICR-3200.bin");
        store.make("conelos/6.3.8/download.done");
        store.make("rutos/00.07.07/RUT955_00.07.07.bin");

        set("SRVDIR_FW=" + store.root); /* the data-file settings came after it */
        set("FWDOWN_COMPLETE=download.done");
        set("FN_BACKARCH=cfgbackup.tgz");
        set("BINDIR=" + dir.path + "/bin");
        tunconf.loaded.store(0);
        for (int s = 0; s < TUNNEL_SLOTS_USED; s++)
            tunnel(s, 0, TUNNEL_NONE, TUN_NOTUSED, nullptr);
        ssh_port(true);
    }
    /* A fresh fixture and an empty log for the next case of a table. */
    void fresh() {
        TearDown();
        unlink(path.c_str());
        SetUp();
    }
    void TearDown() override {
        g_config_read = 0;
        for (int s = 0; s < TUNNEL_SLOTS_USED; s++)
            tunnel(s, 0, TUNNEL_NONE, TUN_NOTUSED, nullptr);
        for (T_devid d : FAMILY_DEVS)
            free_device(d);
        for (T_devid d : extra)
            free_device(d);
        extra.clear();
        agent_versions = saved_versions;
        agent_versions_elems = saved_elems;
        fwfnames_reset();
        osver_reset();
        DataLog::TearDown();
    }
};
