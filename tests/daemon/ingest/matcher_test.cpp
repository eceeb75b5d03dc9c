/* matcher_test.cpp -- the conversion table and the import run: which
 * handler a line reaches for which family, what a whole section hands over,
 * how results are logged, and the one call of the value store per push.
 * Every handler the table names is replaced by a recorder defined here: the
 * test links the table and matcher library, not the handler library, so no
 * handler object is needed; one pulled in anyway (through another library's
 * dependencies) would fail the link as a duplicate, never run silently. */
#include <cstring>
#include <string>
#include <vector>

#include "dftest.h"
#include "handlers.h"
#include "registry.h"

struct Call {
    std::string handler;
    int entry;
    std::string text;
    int linecount;
    T_upd_source from;
};
static std::vector<Call> calls;
static int next_result;

static int record(const char* name, int cc_entry, char** ddstr, int linecount, T_upd_source from) {
    calls.push_back({name, cc_entry, *ddstr, linecount, from});
    return next_result;
}
#define RECORDER(fn)                                                                               \
    int fn(T_devid, int cc_entry, char** ddstr, const T_parsed_line*, const char**, int linecount, \
           char**, T_var_value*, T_linked_data**, int*, int, T_upd_source from) {                  \
        return record(#fn, cc_entry, ddstr, linecount, from);                                      \
    }
RECORDER(phel_stat_sys)
RECORDER(phel_stat_mwan)
RECORDER(phel_stat_module)
RECORDER(phel_stat_mobile)
RECORDER(phand_sect_vars)
RECORDER(phand_sect_cust)
RECORDER(phand_stat_umod)
RECORDER(phand_stat_lan)
RECORDER(phand_stat_net)
RECORDER(phand_stat_vari)
RECORDER(phand_file_pppip)

class Matcher : public DataLog {
  protected:
    static constexpr int dev = 7;
    void SetUp() override {
        DataLog::SetUp();
        static bool locks = (init_device_locks(), true);
        (void)locks;
        calls.clear();
        next_result = 0;
        quvlib_free(d_devices[dev].hostname, nullptr);
        d_devices[dev].hostname = nullptr;
    }
    void run(const std::string& text, T_devtype family) {
        Parsed p(text);
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(lock_deviceupd(dev, LCK_NOLOCKER, 0), 0);
        EXPECT_EQ(match_device_data((const char**)p.lines, p.store, p.stored, dev, family, 0), 0);
        unlock_deviceupd(dev);
    }
};

static const char* const sys_file = "<<< STAT|3 >>>\n<<- SYS|2 ->>\nuptime: 5\nx=1\n";

TEST_F(Matcher, ByFamily) {
    const struct {
        const char* what;
        const char* text;
        T_devtype family;
        std::vector<std::string> handlers; /* "name entry text linecount" */
    } cases[] = {
        {"system line of RutOS", sys_file, DEVT_TELTO, {"phel_stat_sys 3 uptime: 5 1"}},
        {"system line of Linux", sys_file, DEVT_LINUX, {}},
        {"mobile WAN line of ICR OS",
         "<<< STAT|2 >>>\n<<- MWAN|1 ->>\nrssi: -70\n",
         DEVT_CONEL,
         {"phel_stat_mwan 4 rssi: -70 1"}},
        {"mobile WAN line of RutOS", "<<< STAT|2 >>>\n<<- MWAN|1 ->>\nrssi: -70\n", DEVT_TELTO, {}},
        {"module line of ZT-Veka",
         "<<< LONGSTAT|2 >>>\n<<- MODULE|1 ->>\nimei: 1\n",
         DEVT_ZTVEKA,
         {"phel_stat_module 5 imei: 1 1"}},
        {"user modules of ICR OS, whole",
         "<<< LONGSTAT|3 >>>\n<<- USERMOD|2 ->>\nm1\nm2\n",
         DEVT_CONEL,
         {"phand_stat_umod 7 m1\nm2\n 3"}},
        {"variables of SNMP, whole",
         "<<< VARS|2 >>>\nA=1\nB=2\n",
         DEVT_SNMP,
         {"phand_sect_vars 8 A=1\nB=2\n 3"}},
        {"custom section of SNMP", "<<< CUSTOM|1 >>>\nc1=5\n", DEVT_SNMP, {}},
        /* The refused line of the variables section is not counted as its
         * item: the custom section after it is still handed over. */
        {"variables with a refused line",
         "<<< VARS|3 >>>\nA=1\n<<- bad\nB=2\n<<< CUSTOM|1 >>>\nx\n",
         DEVT_LINUX,
         {"phand_sect_vars 8 A=1\n<<- bad\nB=2\n 3", "phand_sect_cust 19 x\n 2"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        run(c.text, c.family);
        std::vector<std::string> got;
        for (const Call& k : calls) {
            got.push_back(k.handler + " " + std::to_string(k.entry) + " " + k.text + " " +
                          std::to_string(k.linecount));
            EXPECT_EQ(k.from, US_DEVICE) << c.what;
        }
        EXPECT_EQ(got, c.handlers) << c.what;
    }
    EXPECT_TRUE(logged("No match found for line no. 3"));
}

/* The host-name line is the host name itself: no handler, straight to the
 * value store, which runs once however many items the push holds. */
TEST_F(Matcher, HostNameToValueStore) {
    const char* file =
        "<<< VARS|1 >>>\nA=1\n<<< STAT|4 >>>\n<<- HOSTNAME|1 ->>\nrouter-7\n<<- SYS|1 ->>\nup\n";
    run(file, DEVT_OWRT);
    ASSERT_NE(d_devices[dev].hostname, nullptr);
    EXPECT_STREQ(d_devices[dev].hostname, "router-7");
    EXPECT_EQ(with("Updated 1 items from device.").size(), 1u);
    EXPECT_EQ(with(" items from device.").size(), 1u);
    EXPECT_EQ(calls.size(), 1u); /* the variables section */

    quvlib_free(d_devices[dev].hostname, nullptr);
    d_devices[dev].hostname = nullptr;
    run(file, DEVT_CONEL);
    EXPECT_EQ(d_devices[dev].hostname, nullptr);
    EXPECT_TRUE(logged("No match found for line no. 5"));
    EXPECT_EQ(with(" items from device.").size(), 2u);
}

TEST_F(Matcher, ResultsLogged) {
    const struct {
        int result;
        const char* log; /* NULL: nothing about the line */
    } cases[] = {
        {QRV_ENOTIMPLEMENTED, "Skipped line: uptime: 5"},
        {QRV_EINVDATA, "Error -12 from helper when processing line 3 from device."},
        {QRV_ENOTUNIQUE, nullptr},
        {0, nullptr},
    };
    for (const auto& c : cases) {
        calls.clear();
        next_result = c.result;
        size_t mark = lines().size();
        run(sys_file, DEVT_TELTO);
        std::vector<std::string> all = lines(), now(all.begin() + mark, all.end());
        auto has = [&](const std::string& t) {
            for (const std::string& l : now)
                if (l.find(t) != std::string::npos)
                    return true;
            return false;
        };
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(has("Skipped line:"), c.result == QRV_ENOTIMPLEMENTED) << c.result;
        EXPECT_EQ(has("from helper"), c.result == QRV_EINVDATA) << c.result;
        if (c.log) {
            EXPECT_TRUE(has(c.log)) << c.result;
        }
        EXPECT_EQ(has("There were 1 of unhandled data lines from device."),
                  c.result == QRV_ENOTIMPLEMENTED)
            << c.result;
        EXPECT_TRUE(has("Updated 0 items from device.")) << c.result;
    }
}

/* A device line in a log line has its control bytes escaped. */
TEST_F(Matcher, SkippedLineEscaped) {
    next_result = QRV_ENOTIMPLEMENTED;
    run("<<< STAT|2 >>>\n<<- SYS|1 ->>\nup\x1b[2J\r\n", DEVT_TELTO);
    EXPECT_TRUE(logged("Skipped line: up\\x1b[2J\\x0d"));
}

TEST(ConvTable, Lookups) {
    const T_key_uids host = KEY_HOSTNAME, reboot = KEY_REBOOT, serno = KEY_SERNO;
    const struct {
        const T_key_uids* key;
        T_devtype family;
        int row;
    } cases[] = {
        {&host, DEVT_CONEL, 2},
        {&host, DEVT_LINUX, 1},
        {&host, DEVT_TELTO, QRV_ENOTEXIST},
        {&reboot, DEVT_SNMP, QRV_ENOTEXIST},
        {&reboot, DEVT_OWRT, 21},
        {&serno, DEVT_ANY, QRV_ENOTEXIST},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_convconv_idx(c.key, nullptr, nullptr, &c.family, nullptr, nullptr, 0), c.row)
            << c.key << " " << c.family;
    EXPECT_EQ(find_convconv_idx(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              QRV_EINVAL);

    /* A KEY=value item fits a line row only by its key's data-file name. */
    const T_data_content kv = TDC_KEYVAL;
    const T_devtype linux_ = DEVT_LINUX;
    const T_sections vars = SECT_VARS;
    const T_subsections none = SUBSECT_NONE;
    EXPECT_EQ(find_convconv_idx(nullptr, "g_appversion", &kv, &linux_, &vars, &none, 0),
              QRV_ENOTEXIST);
    EXPECT_EQ(find_convconv_idx(nullptr, "x", &kv, &linux_, &vars, &none, 1), 16);
    EXPECT_EQ(cc_tbl[0].devt_support, 0);
    EXPECT_EQ(cc_tbl[CC_TBL_ROWS - 1].devt_support, 0);
}
