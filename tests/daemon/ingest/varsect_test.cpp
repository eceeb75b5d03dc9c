/* varsect_test.cpp -- the variables section on a registry fixture: the walk
 * (machine id and its index, agent-profile check, tunnel type, agent
 * version and upgrade, firmware file name) and the tunnel status against
 * every slot state, with the tunnel manager's queue read back as the
 * manager would. */
#include <cstring>
#include <string>
#include <vector>

#include "agentver.h"
#include "aprof.h"
#include "dftest.h"
#include "handlers.h"
#include "queue.h"
#include "registry.h"
#include "server/cmdwriters.h"
#include "simpletables.h"
#include "threads.h"
#include "tunslots.h"

namespace {

constexpr T_devid DEV = 12, OTHER = 13;
constexpr int SLOT = 3;
constexpr int READER = 7;
const uint32_t APROF_BIT = 1u << (KEY_APROF - 1), AGVER_BIT = 1u << (KEY_AGVER - 1),
               TUNNEL_BIT = 1u << (KEY_TUNNEL - 1);

void set_machine_id(T_devid dev, const char* id) {
    quvlib_free(d_devices[dev].machine_id, nullptr);
    d_devices[dev].machine_id = id ? quvlib_strdup(id, nullptr) : nullptr;
}

class Vars : public DataLog {
  protected:
    T_thread_info tun{};
    T_linked_data* data = nullptr;
    int elems = 0;

    void SetUp() override {
        DataLog::SetUp();
        debuglevels[QDAL_TUNN] = QDL_SUPERDEBUG;
        static bool locks = (init_device_locks(), true);
        (void)locks;
        quvlib_free(agent_versions, nullptr);
        agent_versions = nullptr;
        agent_versions_elems = 0;
        simpletable_elems(DT_AGENT_VERSIONS, 0, 0);
        ASSERT_EQ(agent_version_getcreate(DEVT_NONE, 0, 0, 0, 0, US_AUTO, 0), 0);
        /* The default profile: ping, data, fallback, small cycles, tolerance. */
        int* p = agent_profiles[0].numeric_elems;
        p[APR_INT_PING] = 10, p[APR_INT_REG] = 260, p[APR_INT_FALLBACK] = 60;
        p[APR_SMALLCYCLES] = 5, p[APR_CONNFAILT] = 5;
        for (T_devid d : {DEV, OTHER})
            device(d, DEVT_ZTVEKA);
        machid_devid_map.clear();
        set_machine_id(DEV, "m-old");
        machid_devid_map["m-old"] = DEV;
        set_machine_id(OTHER, "m-other");
        machid_devid_map["m-other"] = OTHER;
        tun.q_ptr = new queue(nullptr, 0, THREAD_QUEUE_SECRET, 24);
        ASSERT_EQ(tun.q_ptr->register_reader(THREAD_QUEUE_SECRET, READER), 0);
        tun.q_ptr->enable(READER, THREAD_QUEUE_SECRET);
        tun_thread = &tun;
    }
    void TearDown() override {
        drop();
        tun_thread = nullptr;
        tun.q_ptr->flush(nullptr);
        delete tun.q_ptr;
        tunnels[SLOT] = T_tunnelinfo{};
        for (T_devid d : {DEV, OTHER})
            set_machine_id(d, nullptr);
        machid_devid_map.clear();
        DataLog::TearDown();
    }
    static void device(T_devid d, T_devtype type) {
        a_devices[d].devtype = type;
        device_flags(d).store(POS_USED);
        a_upflags[d] = T_update_flags{};
        d_devices[d].agver_idx = 0;
        d_devices[d].aprof_idx = 0;
        d_devices[d].fwfname = 0;
        d_devices[d].tuntype_reported = 0;
    }
    void drop() {
        for (int k = 0; k < elems; k++)
            if (data[k].value.type == TVT_STR)
                quvlib_free(data[k].value.str, nullptr);
        quvlib_free(data, nullptr);
        data = nullptr;
        elems = 0;
    }
    /* The section as the conversion table hands it over; the result. */
    int vars(const std::vector<std::string>& lines, T_upd_source from = US_DEVICE) {
        std::string text = "<<< VARS|" + std::to_string(lines.size()) + " >>>\n";
        for (const std::string& l : lines)
            text += l + "\n";
        Parsed p(text);
        EXPECT_EQ(p.rc, 0);
        char* body = join_lines(p.store[0].lptr_po, p.store[0].value.num, (const char**)p.lines,
                                0, 1);
        int rv = phand_sect_vars(DEV, 8, &body, p.store, (const char**)p.lines, p.stored, nullptr,
                                 nullptr, &data, &elems, -1, from);
        quvlib_free(body, nullptr);
        return rv;
    }
    /* The collected items as "KEY_X=value" joined by blanks. */
    std::string items() const {
        std::string out;
        for (int k = 0; k < elems; k++) {
            out += (out.empty() ? "" : " ") + std::string(G_keydata[data[k].key].name) + "=";
            out += data[k].value.type == TVT_STR ? std::string(data[k].value.str)
                                                 : std::to_string(data[k].value.num);
        }
        return out;
    }
    /* The device's agent version as "a.b.c", "" for none. */
    static std::string agver() {
        int i = d_devices[DEV].agver_idx;
        if (i == 0)
            return "";
        const T_agent_version& v = agent_versions[i];
        return std::to_string(v.version[0]) + "." + std::to_string(v.version[1]) + "." +
               std::to_string(v.version[2]);
    }
    /* Everything waiting in the manager's queue, as "content/content2". */
    std::string queued() {
        std::string out;
        T_message* m = nullptr;
        while (tun.q_ptr->msg_fetch(nullptr, READER, &m, QOP_ASYNC, nullptr) == 0) {
            out += (out.empty() ? "" : " ") + std::to_string(m->content) + "/" +
                   std::to_string(m->content2);
            quvlib_free(m, nullptr);
            m = nullptr;
        }
        return out;
    }
    /* 1 when a wake-up was sent since the last call. */
    int woken() {
        int w = tun.stt == STT_WORKREADY;
        tun.stt = STT_NOSIGNAL;
        return w;
    }
    /* Lines about a device's tunnel report. */
    size_t notes() {
        return with("Device reports").size() + with("Mismatched tunnel").size() +
               with("Unexpected agent X").size();
    }
    void slot(T_tunnel_status st, T_tunnel_type type = TUNNEL_WEB) {
        tunnels[SLOT].status = st;
        tunnels[SLOT].tuntype = type;
        tunnels[SLOT].device_id = DEV;
    }
};

const std::string OURS = std::to_string(agent_version[0]) + "." + std::to_string(agent_version[1]) +
                         "." + std::to_string(agent_version[2]);
const std::string LONG_ID = repeat("a", 180), LONGEST_ID = repeat("a", 179);

/* One section each on a ZT-Veka device whose machine id is "m-old", on the
 * default profile, without an agent version. */
TEST_F(Vars, Walk) {
    struct Case {
        const char* what;
        T_devtype family;
        std::vector<std::string> lines;
        T_upd_source from;
        int rv;
        std::string items;    /* what goes to the value store */
        std::string agver;    /* the device's entry afterwards */
        uint32_t exporter;    /* export bits afterwards (APROF alone set before) */
        bool data_present;    /* DATA_PRESENT added */
        int tuntype;          /* tuntype_reported afterwards (1 before) */
        const char* log;      /* a line expected, or NULL */
    } cases[] = {
        {"an unchanged id no longer ends the walk", DEVT_ZTVEKA,
         {"g_machid=m-old", "g_appversion=1.0.0", "g_tuntype=2"}, US_DEVICE, QRV_ENOTUNIQUE, "",
         "1.0.0", AGVER_BIT, true, 2, "Setting agent version to 1.0.0.0."},
        {"a profile key before it still counts", DEVT_ZTVEKA,
         {"g_time_reg=300", "g_machid=m-old", "g_time_ping=10"}, US_DEVICE, QRV_ENOTUNIQUE, "",
         "", APROF_BIT, true, 1, nullptr},
        {"digits are a machine id as written", DEVT_ZTVEKA, {"g_machid=0012345"}, US_DEVICE, 0,
         "KEY_MACHID=0012345", "", 0, false, 1, "Updating machine_id from m-old to 0012345."},
        {"an empty id is refused, the walk goes on", DEVT_ZTVEKA,
         {"g_machid=", "g_appversion=" + OURS}, US_DEVICE, QRV_EINVDATA, "", OURS, 0, false, 1,
         nullptr},
        {"an id of 180 characters is refused, not cut", DEVT_ZTVEKA, {"g_machid=" + LONG_ID},
         US_DEVICE, QRV_EINVDATA, "", "", 0, false, 1, "Refusing machine-id of 180 characters"},
        {"179 characters fit", DEVT_ZTVEKA, {"g_machid=" + LONGEST_ID}, US_DEVICE, 0,
         "KEY_MACHID=" + LONGEST_ID, "", 0, false, 1, nullptr},
        {"one profile value differs", DEVT_ZTVEKA, {"g_time_ping=10", "g_num_conntol=7"},
         US_DEVICE, 0, "", "", APROF_BIT, true, 1, nullptr},
        {"all five agree", DEVT_ZTVEKA,
         {"g_time_ping=10", "g_time_reg=260", "g_time_fall=60", "g_num_smallcycles=5",
          "g_num_conntol=5"},
         US_DEVICE, 0, "", "", 0, false, 1, nullptr},
        {"a text profile value is not compared", DEVT_ZTVEKA, {"g_time_ping=often"}, US_DEVICE, 0,
         "", "", 0, false, 1, nullptr},
        {"tunnel type 3 is none", DEVT_ZTVEKA, {"g_tuntype=3"}, US_DEVICE, 0, "", "", 0, false, 0,
         nullptr},
        {"a text tunnel type is none", DEVT_ZTVEKA, {"g_tuntype=web"}, US_DEVICE, 0, "", "", 0,
         false, 0, nullptr},
        {"an old agent is offered ours", DEVT_ZTVEKA, {"g_appversion=1.9"}, US_DEVICE, 0, "",
         "1.9.0", AGVER_BIT, true, 1, "Setting agent version to 1.9.0.0."},
        {"a version the reader typed as a number", DEVT_ZTVEKA, {"g_appversion=2.10"}, US_DEVICE,
         0, "", "2.10.0", 0, false, 1, nullptr},
        {"an SNMP device is never offered the upgrade", DEVT_SNMP, {"g_appversion=1.0.0"},
         US_DEVICE, 0, "", "1.0.0", 0, false, 1, nullptr},
        {"the empty version changes nothing", DEVT_ZTVEKA, {"g_appversion=0.0.0"}, US_DEVICE, 0,
         "", "", 0, false, 1, "Agent provided empty version."},
        {"an unreadable version", DEVT_ZTVEKA, {"g_appversion=beta"}, US_DEVICE, 0, "", "", 0,
         false, 1, "Unable to parse agent version from string (beta)."},
        {"other keys: logged or silent", DEVT_ZTVEKA,
         {"g_appfoo=1", "g_debug=1", "g_fwx=1", "g_mac=1", "g_tx=1", "g_tunnel=1", "g_numx=1",
          "g_timex=1", "g_zzz=1", "x_machid=m-new", "g_=1"},
         US_DEVICE, 0, "", "", 0, false, 1, "Skipping key in VARS section: g_appfoo."},
        {"another source only clears the profile bit", DEVT_ZTVEKA,
         {"g_machid=m-new", "g_time_ping=99"}, US_USER, QRV_EINAPPR, "", "", 0, false, 1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device(DEV, c.family);
        set_machine_id(DEV, "m-old");
        a_upflags[DEV].ff_exporter = APROF_BIT;
        d_devices[DEV].tuntype_reported = 1;
        size_t before = c.log ? with(c.log).size() : 0;
        EXPECT_EQ(vars(c.lines, c.from), c.rv);
        EXPECT_EQ(items(), c.items);
        EXPECT_EQ(agver(), c.agver);
        EXPECT_EQ(a_upflags[DEV].ff_exporter, c.exporter);
        EXPECT_EQ((device_flags(DEV).load() & DATA_PRESENT) != 0, c.data_present);
        EXPECT_EQ(d_devices[DEV].tuntype_reported, c.tuntype);
        if (c.log) {
            EXPECT_EQ(with(c.log).size(), before + 1);
        }
        drop();
    }
    /* Skipped with a log line: a, d, f, m, t with u or another fourth
     * character; ignored silently: n, t with i, anything else. */
    for (const char* k : {"g_appfoo", "g_debug", "g_fwx", "g_mac", "g_tx", "g_tunnel"})
        EXPECT_EQ(with(std::string("Skipping key in VARS section: ") + k + ".").size(), 1u) << k;
    for (const char* k : {"g_numx", "g_timex", "g_zzz", "x_machid"})
        EXPECT_TRUE(with(std::string("Skipping key in VARS section: ") + k + ".").empty()) << k;

    /* Without a text the walk does not run. */
    char* none = nullptr;
    EXPECT_EQ(phand_sect_vars(DEV, 8, &none, nullptr, nullptr, 0, nullptr, nullptr, &data, &elems,
                              -1, US_DEVICE),
              QRV_EINVAL);
}

/* The machine-id index follows an accepted change at once; another
 * device's entry is never taken or removed. */
TEST_F(Vars, MachineIdIndex) {
    EXPECT_EQ(vars({"g_machid=m-new"}), 0);
    EXPECT_EQ(items(), "KEY_MACHID=m-new");
    EXPECT_EQ(machid_devid_map.count("m-old"), 0u);
    EXPECT_EQ(machid_devid_map.at("m-new"), DEV);
    drop();

    /* The id another device holds: its entry stays, the value goes on. */
    set_machine_id(DEV, "m-new");
    EXPECT_EQ(vars({"g_machid=m-other"}), 0);
    EXPECT_EQ(items(), "KEY_MACHID=m-other");
    EXPECT_EQ(machid_devid_map.at("m-other"), OTHER);
    EXPECT_EQ(machid_devid_map.count("m-new"), 0u);
    drop();

    /* An old id whose entry names another device keeps it. */
    set_machine_id(DEV, "m-other");
    EXPECT_EQ(vars({"g_machid=m-third"}), 0);
    EXPECT_EQ(machid_devid_map.at("m-other"), OTHER);
    EXPECT_EQ(machid_devid_map.at("m-third"), DEV);
    drop();

    /* A device without an id yet. */
    set_machine_id(DEV, nullptr);
    EXPECT_EQ(vars({"g_machid=m-fourth"}), 0);
    EXPECT_EQ(with("Updating machine_id from (empty) to m-fourth.").size(), 1u);
    drop();

    /* newdevice_lock busy (a deletion or registration waits for this
     * device's lock under it): nothing changes, the next push does it. */
    set_machine_id(DEV, "m-third");
    pthread_mutex_lock(&newdevice_lock);
    EXPECT_EQ(vars({"g_machid=m-fifth"}), 0);
    pthread_mutex_unlock(&newdevice_lock);
    EXPECT_EQ(items(), "");
    EXPECT_EQ(machid_devid_map.count("m-fifth"), 0u);
    EXPECT_EQ(with("Machine-id update waits for the next push").size(), 1u);
    EXPECT_EQ(vars({"g_machid=m-fifth"}), 0);
    EXPECT_EQ(items(), "KEY_MACHID=m-fifth");
    EXPECT_EQ(machid_devid_map.at("m-fifth"), DEV);

    /* Through the conversion table and the value store: the device's id
     * and the index agree. */
    set_machine_id(DEV, "m-fifth");
    Parsed p("<<< VARS|2 >>>\ng_machid=m-sixth\ng_appversion=1.2.3\n");
    ASSERT_EQ(lock_deviceupd(DEV, LCK_NOLOCKER, 0), 0);
    match_device_data((const char**)p.lines, p.store, p.stored, DEV, DEVT_ZTVEKA, -1);
    unlock_deviceupd(DEV);
    EXPECT_STREQ(d_devices[DEV].machine_id, "m-sixth");
    EXPECT_EQ(machid_devid_map.at("m-sixth"), DEV);
    EXPECT_EQ(machid_devid_map.count("m-fifth"), 0u);
    EXPECT_EQ(agver(), "1.2.3");
}

/* The agent version across pushes: change lines, the registry entry, and
 * the upgrade bit until the device runs ours. */
TEST_F(Vars, AgentUpgrade) {
    struct Step {
        const char* reported;
        const char* log; /* NULL: no change line */
        uint32_t upgrade;
    } steps[] = {
        {"1.0.0", "Setting agent version to 1.0.0.0.", AGVER_BIT},
        {"1.0.0", nullptr, AGVER_BIT},
        {"1.0.0.9", nullptr, AGVER_BIT}, /* a fourth number is no change */
        {"1.5.0", "Agent version change from 1.0.0.0 to 1.5.0.0.", AGVER_BIT},
        {OURS.c_str(), "Agent version change from 1.5.0.0 to", 0},
        {"1.5.0", "to 1.5.0.0.", AGVER_BIT},
        {"9.0.0", "to 9.0.0.0.", 0}, /* newer: never sent back */
    };
    const std::string change = "Agent version change";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.reported);
        size_t changes = with(change).size() + with("Setting agent version").size();
        EXPECT_EQ(vars({std::string("g_appversion=") + s.reported}), 0);
        EXPECT_EQ(a_upflags[DEV].ff_exporter & AGVER_BIT, s.upgrade);
        EXPECT_EQ(with(change).size() + with("Setting agent version").size(),
                  changes + (s.log ? 1 : 0));
        if (s.log) {
            EXPECT_FALSE(with(s.log).empty());
        }
        EXPECT_TRUE(a_upflags[DEV].ff_device & AGVER_BIT);
        drop();
    }
    EXPECT_EQ(agver(), "9.0.0");
    /* A misplaced call names the key. */
    char* key = (char*)"g_fwfname";
    T_var_value v{};
    v.type = TVT_STR;
    v.str = (char*)"1.0";
    EXPECT_EQ(phand_agupg(DEV, 8, nullptr, nullptr, nullptr, 1, &key, &v, &data, &elems, -1,
                          US_DEVICE),
              QRV_EINVDATA);
    EXPECT_EQ(with("not an agent version for key: g_fwfname").size(), 1u);
}

/* The firmware file name by family; the RutOS name stays the firmware
 * line's. */
TEST_F(Vars, FirmwareFileName) {
    struct Case {
        T_devtype family;
        const char* line;
        bool appended; /* else fwfname is checked */
        const char* name;
        int fwfname;
    } cases[] = {
        {DEVT_ZTVEKA, "g_fwfname=ZV_BASE", true, "ZV_BASE", 0},
        {DEVT_CONEL, "g_fwfname=2.1", true, "2.1", 0}, /* as written */
        {DEVT_TELTO, "g_fwfname=RUT9_R", false, nullptr, 7},
        {DEVT_LINUX, "g_fwfname=whatever", false, nullptr, 0},
        {DEVT_SNMP, "g_fwfname=whatever", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        device(DEV, c.family);
        d_devices[DEV].fwfname = 7;
        EXPECT_EQ(vars({c.line}), 0);
        if (c.appended) {
            ASSERT_EQ(elems, 1);
            EXPECT_EQ(data[0].key, KEY_FWFNAME);
            EXPECT_STREQ(fwfnames[data[0].value.num - 1].string, c.name);
        } else {
            EXPECT_EQ(elems, 0);
            EXPECT_EQ(d_devices[DEV].fwfname, c.fwfname);
        }
        drop();
    }
    EXPECT_TRUE(with("Subhandler for fwfname").empty());
}

/* Every slot state against every report, on a device with its web slot 3:
 * the command posted (content slot * 256 + command, content2 the device),
 * the manager woken, and the line logged. READY confirms a running tunnel
 * only while the tunnel command waits (export bit set). */
TEST_F(Vars, TunnelStatusCells) {
    /* The command (0 none) and the line logged before it (NULL none). */
    struct Cell {
        int cmd;
        const char* log;
    };
    const Cell X{0, nullptr};
    const char* UNEXP = "Unexpected agent X device status: ";
    const char* MISM = "Mismatched tunnel status ";
    const Cell cells[6][5] = {
        /* NOTUSED */ {X, {0, UNEXP}, {0, UNEXP}, {0, UNEXP}, {0, UNEXP}},
        /* PREP */
        {X, {9, nullptr}, {9, nullptr}, {11, "Device reports tunnel setup error."}, X},
        /* READY, bit clear */
        {{10, "Device reports there is no tunnel."}, X, X, {11, "Device reports tunnel error."},
         {10, "Device reports tunnel stopped."}},
        /* NOTAVAIL */ {X, {0, MISM}, {9, nullptr}, X, {0, MISM}},
        /* WAITSTOP */
        {{10, nullptr}, {0, MISM}, {0, MISM}, {10, "Device reports tunnel error."}, {10, nullptr}},
        /* ERR */ {X, {0, MISM}, {0, MISM}, X, X},
    };
    deviceflag_add(DEV, WEBTUNNEL);
    for (int st = TUN_NOTUSED; st <= TUN_ERR; st++) {
        for (int s = 0; s <= 4; s++) {
            SCOPED_TRACE("state " + std::to_string(st) + ", report " + std::to_string(s));
            slot((T_tunnel_status)st);
            size_t before = cells[st][s].log ? with(cells[st][s].log).size() : 0;
            size_t all = notes();
            EXPECT_EQ(vars({"g_tuntype=1", "g_tunstat=" + std::to_string(s)}), 0);
            const int cmd = cells[st][s].cmd;
            EXPECT_EQ(queued(), cmd ? std::to_string(SLOT * 256 + cmd) + "/" + std::to_string(DEV)
                                    : "");
            EXPECT_EQ(woken(), cmd != 0);
            EXPECT_EQ(notes(), all + (cells[st][s].log ? 1 : 0));
            if (cells[st][s].log) {
                EXPECT_EQ(with(cells[st][s].log).size(), before + 1);
            }
        }
    }
    EXPECT_FALSE(with(std::string(UNEXP) + "3/0.").empty());
    EXPECT_FALSE(with(std::string(MISM) + "4 from device.").empty());

    /* READY with the tunnel command still waiting: reports 1 and 2 confirm. */
    a_upflags[DEV].ff_exporter |= TUNNEL_BIT;
    for (int s : {1, 2}) {
        slot(TUN_READY);
        EXPECT_EQ(vars({"g_tuntype=1", "g_tunstat=" + std::to_string(s)}), 0);
        EXPECT_EQ(queued(), std::to_string(SLOT * 256 + 9) + "/" + std::to_string(DEV));
        EXPECT_EQ(woken(), 1);
    }
}

/* The cases before the table: no tunnel flag, no slot, another type, an
 * unknown report, and a full queue with each sender's text. */
TEST_F(Vars, TunnelStatusEdges) {
    const std::string devoff = std::to_string(SLOT * 256 + 10) + "/" + std::to_string(DEV);
    struct Case {
        const char* what;
        bool flag;           /* WEBTUNNEL */
        int state;           /* -1: no slot */
        int type;            /* the slot's; the device reports web */
        std::string report;
        std::string posted;
        const char* log;
    } cases[] = {
        {"no flag, no tunnel, a slot names it", false, TUN_READY, TUNNEL_WEB, "0", devoff,
         "Device reports no tunnel while there should be one."},
        {"no flag, no tunnel, no slot", false, -1, 0, "0", "", nullptr},
        {"no flag, tunnel started", false, TUN_READY, TUNNEL_WEB, "2", "",
         "Device reports tunnel status 2 while there should be none!"},
        {"no flag, tunnel stopped: the table", false, TUN_WAITSTOP, TUNNEL_WEB, "4", devoff,
         nullptr},
        {"flag without a slot", true, -1, 0, "3", "",
         "Supposed webtunnel for device does not exist."},
        {"another type once prepared", true, TUN_READY, TUNNEL_SSH, "0", "",
         "Device reports different tunnel type (1) than the one that is requested (2)."},
        {"another type while preparing", true, TUN_PREP, TUNNEL_SSH, "2",
         std::to_string(SLOT * 256 + 9) + "/" + std::to_string(DEV), nullptr},
        {"status 7", true, TUN_READY, TUNNEL_WEB, "7", "",
         "Not understood TUNSTAT value: 7 from device."},
        {"a text status", true, TUN_READY, TUNNEL_WEB, "up", "",
         "Subhandler for tunnel status: failure -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device(DEV, DEVT_ZTVEKA);
        if (c.flag)
            deviceflag_add(DEV, WEBTUNNEL);
        tunnels[SLOT] = T_tunnelinfo{};
        if (c.state >= 0)
            slot((T_tunnel_status)c.state, (T_tunnel_type)c.type);
        size_t before = c.log ? with(c.log).size() : 0;
        EXPECT_EQ(vars({"g_tuntype=1", "g_tunstat=" + c.report}), 0);
        EXPECT_EQ(queued(), c.posted);
        EXPECT_EQ(woken(), !c.posted.empty());
        if (c.log) {
            EXPECT_EQ(with(c.log).size(), before + 1);
        }
    }

    /* 23 waiting fill the queue: each sender's failure is logged, nothing
     * wakes the manager. */
    struct Full {
        bool flag;
        T_tunnel_status state;
        int report;
        const char* text;
    } full[] = {
        {true, TUN_PREP, 1, "Unable to send request to tunnelar on device first connection."},
        {true, TUN_NOTAVAIL, 2, "Unable to send request to tunnelar on device first connection."},
        {true, TUN_PREP, 3, "Unable to send request to tunnelar on device error."},
        {true, TUN_READY, 4, "Unable to send request to tunnelar on device error."},
        {true, TUN_WAITSTOP, 0, "Unable to send request to tunnelar on device disconnection."},
        {false, TUN_READY, 0, "Unable to send request to tunnelar on device notunnel."},
    };
    T_message m = {MSGT_TUNCMD, 0, 0, nullptr};
    for (int i = 0; i < 23; i++)
        ASSERT_EQ(tun.q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC), 0);
    for (const Full& f : full) {
        SCOPED_TRACE(f.text);
        device(DEV, DEVT_ZTVEKA);
        if (f.flag)
            deviceflag_add(DEV, WEBTUNNEL);
        slot(f.state);
        size_t before = with(f.text).size();
        EXPECT_EQ(vars({"g_tuntype=1", "g_tunstat=" + std::to_string(f.report)}), 0);
        EXPECT_EQ(with(f.text).size(), before + 1);
        EXPECT_EQ(woken(), 0);
    }
}

} // namespace
