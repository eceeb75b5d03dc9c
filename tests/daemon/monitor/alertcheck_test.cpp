/* alertcheck_test.cpp -- one device against one alert, on a registry
 * fixture: every operator for numbers, reals, texts and firmware versions,
 * the devices that never match, the all-devices label, the group-alert
 * exclusion, whole memory and root values, a busy device. */
#include <gtest/gtest.h>

#include <string>

#include "../../lib/logfile.h"
#include "alertfix.h"
#include "osver.h"

namespace {

using namespace alertfix;

// Registry slots used by the cases. The log checks in FirmwareVersions spell out 109 and 110 as
// literal text, so renumbering D_LINUX or D_NOFAM means changing those strings too.
enum : T_devid {
    D_FULL = 101,   /* every value set, ICR OS 2.0 */
    D_REG = 102,    /* registered, no verdict */
    D_NONE = 103,   /* nothing known */
    D_PEND = 104,   /* lowest status that is checked */
    D_UNUSED = 105, /* empty slot */
    D_DELETED = 106,
    D_NONGEN = 107, /* labelled out of all-devices alerts */
    D_IGNORE = 108, /* ignores group alerts */
    D_LINUX = 109,
    D_NOFAM = 110, /* no family */
    D_BARE = 111,  /* ICR OS, no version, no custom values, no SIM */
};

// Static storage, because D_FULL's custom_data points straight at it for the whole suite. Slots
// not filled in stay zero, which gives the "unused" and "absent" rows their data.
T_cust_vector custom = {};
T_ost_entry* ver[4];

// Registers major.0.0 both as text and as four numbers: major 41 gives "41.0.0" and {41, 0, 0, 0}.
// The dbid is what a firmware alert later carries as its operand. The returned entry is kept and
// used after the lock is released.
T_ost_entry* add_version(uint16_t major, int dbid) {
    uint16_t v[4] = {major, 0, 0, 0};
    std::string text = std::to_string(major) + ".0.0";
    pthread_mutex_lock(&device_osver_lock);
    T_ost_entry* e = add_osver(OST_CONELOS, text.c_str(), v, dbid);
    pthread_mutex_unlock(&device_osver_lock);
    return e;
}

// The devices are set up once for the suite and shared by its tests, so a test must leave them as
// it found them. The tests here add their own alerts and change only those; the busy-device test
// releases its lock before it ends.
class AlertCheck : public LogFileTest {
  protected:
    static void SetUpTestSuite() {
        for (int i = 1; i <= 3; i++)
            ver[i] = add_version((uint16_t)(40 + i), 900 + i); /* 41.0.0 .. 43.0.0: ids 901..903 */
        T_device_data* d = device(D_FULL);
        d->temperature = 50;
        d->voltage = 12.5;
        d->active_sim = quvlib_strdup("SIM1", nullptr);
        d->fw_version = ver[2];
        d->mem_avail = 3000000000u;   /* above the signed 32-bit range */
        d->rootavail = 5000000000ull; /* low 32 bits: 705032704 */
        // 2.9 tells cutting from rounding: the alert on this load expects 2, where rounding would
        // give 3. Likewise 0.2 in load[2] is expected to compare as 0.
        d->load[0] = 2.9;
        d->load[2] = 0.2;
        // Alerts count the data age class from one, so class 2 here is matched by the operand 3 in
        // NumberOperators.
        d->liveclass_time = 2;
        d->processes = 77;
        d->reboot_counter = 3;
        d->signal_strength = -70;
        d->signal_quality = 9;
        custom.mask_used_num = 1u << 0; /* number 1 used, number 2 not */
        custom.nums[0] = 6000000000ll;
        // Filled in although its mask bit is clear: the row that compares number 2 with 5 would
        // match if the mask were ignored, yet it expects 0.
        custom.nums[1] = 5;
        // Bit n stands for flos[n], so bit 2 covers flos[2], which the cases address as SPEC_CFLO1
        // + 2.
        custom.mask_used_flo = 1u << 2; /* real 3 used */
        custom.flos[2] = 0.25;
        // Texts have no mask bit set here; a null pointer marks an absent one. txts[1] stays null
        // for the two "absent custom text" rows.
        custom.txts[0] = quvlib_strdup("up", nullptr);
        d->custom_data = &custom;
        device(D_REG, DEVT_CONEL, SS_REG)->temperature = 50;
        device(D_NONE, DEVT_CONEL, SS_NONE)->temperature = 50;
        device(D_PEND, DEVT_CONEL, SS_PEND)->temperature = 50;
        drop_device(D_UNUSED);
        device(D_DELETED)->temperature = 50;
        // Overwrites the whole flag word, so DELETED is the only flag left. The temperature still
        // equals the alert's operand, so only the flag can explain the expected 0.
        device_flags(D_DELETED).store(DELETED);
        T_device_data* n = device(D_NONGEN);
        n->temperature = 50;
        // Bit 1 is the label that keeps a device out of all-devices alerts; other groups and
        // device alerts still reach it.
        n->system_labels = 1u << 1;
        device(D_IGNORE)->temperature = 50;
        device_ignores_groups(D_IGNORE).store(1);
        // D_LINUX and D_NOFAM carry the very version that their rows ask for, so the expected 0
        // must come from the family and not from a differing version.
        device(D_LINUX, DEVT_LINUX)->fw_version = ver[2];
        device(D_NOFAM, DEVT_NONE)->fw_version = ver[2];
        device(D_BARE)->custom_data = nullptr;
    }
};

// One row: an alert, the device it is checked against and the expected verdict. The verdict is 1
// for a match, 0 for none, or a QRV_ code when the check could not be decided or its match is
// discarded.
struct Case {
    const char* what;
    T_AL_SPECS spec;
    T_OPER op;
    // Operands of the alert; b matters to the interval operators. For SPEC_FWVER they are version
    // ids such as 902, not version numbers.
    double a, b;
    const char* text;
    T_devid dev;
    int want;
    // Rows that leave out the last two members become plain device alerts outside the all-devices
    // group.
    T_AL_TARGETS type = AT_DEVICE;
    // Handed to alert_val_check as its third argument; 1 means the alert's group is the
    // all-devices one.
    int generic = 0;
};

// Creates a fresh alert for each row and checks it at once. EXPECT rather than ASSERT lets the
// remaining rows run after a failure, and the row's text names the one that failed.
void run(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        int a = alert(c.type, c.spec, c.op, c.a, c.b, c.text, c.dev, 1);
        EXPECT_EQ(alert_val_check(a, c.dev, c.generic), c.want) << c.what;
    }
}

TEST_F(AlertCheck, NumberOperators) {
    // The device's value stands on the left of the operator: "< above" is 50 < 51. OP_IR leaves
    // out both ends and OP_II includes them, so with a = 50 and b = 80 the value 50 gives 0 for
    // the first and 1 for the second.
    const Case cases[] = {
        {"= equal", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_FULL, 1},
        {"= other", SPEC_TEMP, OP_EQ, 49, 0, nullptr, D_FULL, 0},
        {"!= other", SPEC_TEMP, OP_NE, 49, 0, nullptr, D_FULL, 1},
        {"!= equal", SPEC_TEMP, OP_NE, 50, 0, nullptr, D_FULL, 0},
        {"< above", SPEC_TEMP, OP_LT, 51, 0, nullptr, D_FULL, 1},
        {"< equal", SPEC_TEMP, OP_LT, 50, 0, nullptr, D_FULL, 0},
        {"<= equal", SPEC_TEMP, OP_LE, 50, 0, nullptr, D_FULL, 1},
        {"<= below", SPEC_TEMP, OP_LE, 49, 0, nullptr, D_FULL, 0},
        {"> below", SPEC_TEMP, OP_GT, 49, 0, nullptr, D_FULL, 1},
        {"> equal", SPEC_TEMP, OP_GT, 50, 0, nullptr, D_FULL, 0},
        {">= equal", SPEC_TEMP, OP_GE, 50, 0, nullptr, D_FULL, 1},
        {">= above", SPEC_TEMP, OP_GE, 51, 0, nullptr, D_FULL, 0},
        {"in interval", SPEC_TEMP, OP_IR, 40, 80, nullptr, D_FULL, 1},
        {"in interval, on its edge", SPEC_TEMP, OP_IR, 50, 80, nullptr, D_FULL, 0},
        {"in inclusive interval, on its edge", SPEC_TEMP, OP_II, 50, 80, nullptr, D_FULL, 1},
        {"in inclusive interval, outside", SPEC_TEMP, OP_II, 51, 80, nullptr, D_FULL, 0},
        /* "out of" means outside the closed interval [a, b] */
        {"out of, below", SPEC_TEMP, OP_OO, 60, 80, nullptr, D_FULL, 1},
        {"out of, above", SPEC_TEMP, OP_OO, 10, 20, nullptr, D_FULL, 1},
        {"out of, inside", SPEC_TEMP, OP_OO, 40, 80, nullptr, D_FULL, 0},
        {"out of, on the low edge", SPEC_TEMP, OP_OO, 50, 80, nullptr, D_FULL, 0},
        {"out of, on the high edge", SPEC_TEMP, OP_OO, 10, 50, nullptr, D_FULL, 0},
        {"no operator", SPEC_TEMP, OP_INVALID, 50, 0, nullptr, D_FULL, QRV_EEMPTY},
        {"operator past the table", SPEC_TEMP, OP_IDX, 50, 0, nullptr, D_FULL, QRV_ENOTIMPLEMENTED},
        {"reals", SPEC_VOLTAGE, OP_GT, 12.4, 0, nullptr, D_FULL, 1},
        {"reals in inclusive interval", SPEC_VOLTAGE, OP_II, 12.5, 13, nullptr, D_FULL, 1},
        {"reals not below", SPEC_VOLTAGE, OP_LT, 12.5, 0, nullptr, D_FULL, 0},
        {"sync status as its number", SPEC_SYNC_STAT, OP_EQ, SS_SYNC, 0, nullptr, D_FULL, 1},
        {"data age class plus one", SPEC_DATA_AGE, OP_EQ, 3, 0, nullptr, D_FULL, 1},
        {"missed contacts class plus one", SPEC_MISSED_CONTS, OP_EQ, 1, 0, nullptr, D_FULL, 1},
        {"load cut toward zero", SPEC_LOADAVG1, OP_EQ, 2, 0, nullptr, D_FULL, 1},
        {"15-minute load", SPEC_LOADAVG15, OP_EQ, 0, 0, nullptr, D_FULL, 1},
        {"processes", SPEC_PROCS, OP_EQ, 77, 0, nullptr, D_FULL, 1},
        {"reboots", SPEC_REBOOTS, OP_GE, 3, 0, nullptr, D_FULL, 1},
        {"signal strength", SPEC_SIGSTR, OP_LT, -60, 0, nullptr, D_FULL, 1},
        {"signal quality", SPEC_SIGQUAL, OP_EQ, 9, 0, nullptr, D_FULL, 1},
        {"memory above 2^31 compared whole", SPEC_MEMAVAIL, OP_GT, 2e9, 0, nullptr, D_FULL, 1},
        {"memory not below its value", SPEC_MEMAVAIL, OP_LT, 2e9, 0, nullptr, D_FULL, 0},
        {"root space above 2^32 compared whole", SPEC_ROOTAVAIL, OP_GT, 4e9, 0, nullptr, D_FULL, 1},
        {"root space not its low 32 bits", SPEC_ROOTAVAIL, OP_EQ, 705032704, 0, nullptr, D_FULL, 0},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(AlertCheck, CustomValuesAndTexts) {
    // On texts, OP_EQ asks for equality and the other operators tried here act as "differs": OP_GE
    // on equal texts gives 0, and even OP_INVALID gives a verdict instead of QRV_EEMPTY. An absent
    // custom text leaves the text path and compares 0 with a, so "x" is not looked at.
    const Case cases[] = {
        {"custom number, whole 64 bits", SPEC_CNUM1, OP_GT, 5e9, 0, nullptr, D_FULL, 1},
        {"custom number slot unused", (T_AL_SPECS)(SPEC_CNUM1 + 1), OP_EQ, 5, 0, nullptr, D_FULL,
         0},
        {"custom real", (T_AL_SPECS)(SPEC_CFLO1 + 2), OP_EQ, 0.25, 0, nullptr, D_FULL, 1},
        {"custom real slot unused", SPEC_CFLO1, OP_EQ, 0, 0, nullptr, D_FULL, 0},
        {"no custom values at all", SPEC_CNUM1, OP_EQ, 0, 0, nullptr, D_BARE, 0},
        {"no custom values, text", SPEC_CTXT1, OP_EQ, 0, 0, "x", D_BARE, 0},
        {"custom text equal", SPEC_CTXT1, OP_EQ, 0, 0, "up", D_FULL, 1},
        {"custom text differs", SPEC_CTXT1, OP_EQ, 0, 0, "down", D_FULL, 0},
        {"absent custom text is the number 0", (T_AL_SPECS)(SPEC_CTXT1 + 1), OP_EQ, 0, 0, "x",
         D_FULL, 1},
        {"absent custom text, 0 < -1", (T_AL_SPECS)(SPEC_CTXT1 + 1), OP_LT, -1, 0, "x", D_FULL, 0},
        {"active SIM equal", SPEC_ASIM, OP_EQ, 0, 0, "SIM1", D_FULL, 1},
        {"active SIM differs", SPEC_ASIM, OP_EQ, 0, 0, "SIM2", D_FULL, 0},
        {"!= on texts", SPEC_ASIM, OP_NE, 0, 0, "SIM2", D_FULL, 1},
        {"other operators on texts: differs", SPEC_ASIM, OP_LT, 0, 0, "SIM2", D_FULL, 1},
        {"other operators on texts: equal", SPEC_ASIM, OP_GE, 0, 0, "SIM1", D_FULL, 0},
        {"no operator on texts: differs", SPEC_ASIM, OP_INVALID, 0, 0, "SIM2", D_FULL, 1},
        {"absent SIM is the empty text", SPEC_ASIM, OP_EQ, 0, 0, "", D_BARE, 1},
        {"text quantity without comparison text", SPEC_ASIM, OP_EQ, 0, 0, nullptr, D_FULL,
         QRV_EEMPTY},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(AlertCheck, FirmwareVersions) {
    /* The device runs 42.0.0 (id 902); 901 and 903 are 41 and 43; 999 names none. */
    const Case cases[] = {
        {"= same version", SPEC_FWVER, OP_EQ, 902, 0, nullptr, D_FULL, 1},
        {"= other version", SPEC_FWVER, OP_EQ, 901, 0, nullptr, D_FULL, 0},
        {"!=", SPEC_FWVER, OP_NE, 901, 0, nullptr, D_FULL, 1},
        {"< newer", SPEC_FWVER, OP_LT, 903, 0, nullptr, D_FULL, 1},
        {"<= same", SPEC_FWVER, OP_LE, 902, 0, nullptr, D_FULL, 1},
        {"> older", SPEC_FWVER, OP_GT, 901, 0, nullptr, D_FULL, 1},
        {">= newer", SPEC_FWVER, OP_GE, 903, 0, nullptr, D_FULL, 0},
        {"in interval", SPEC_FWVER, OP_IR, 901, 903, nullptr, D_FULL, 1},
        {"in interval, on its edge", SPEC_FWVER, OP_IR, 902, 903, nullptr, D_FULL, 0},
        {"in inclusive interval", SPEC_FWVER, OP_II, 902, 903, nullptr, D_FULL, 1},
        {"out of, inside", SPEC_FWVER, OP_OO, 901, 903, nullptr, D_FULL, 0},
        {"out of, above", SPEC_FWVER, OP_OO, 901, 901, nullptr, D_FULL, 1},
        {"out of, below", SPEC_FWVER, OP_OO, 903, 903, nullptr, D_FULL, 1},
        {"second version missing counts as below", SPEC_FWVER, OP_IR, 901, 999, nullptr, D_FULL, 0},
        {"first version missing", SPEC_FWVER, OP_GE, 999, 0, nullptr, D_FULL, 0},
        {"no operator", SPEC_FWVER, OP_INVALID, 902, 0, nullptr, D_FULL, QRV_EEMPTY},
        {"unknown device version: <", SPEC_FWVER, OP_LT, 902, 0, nullptr, D_BARE, 1},
        {"unknown device version: =", SPEC_FWVER, OP_EQ, 902, 0, nullptr, D_BARE, 0},
        {"family not checked", SPEC_FWVER, OP_EQ, 902, 0, nullptr, D_LINUX, 0},
        {"no family", SPEC_FWVER, OP_EQ, 902, 0, nullptr, D_NOFAM, 0},
    };
    // The log lines counted below depend on this area's level, so it is raised before the table
    // runs.
    quvlib_debug_area_set_level(QDA_ALERTS, QDL_DEBUG);
    run(cases, sizeof cases / sizeof cases[0]);
    // Repeats the table's row for this device, so its log line is expected twice: once from run
    // and once from here. The same holds for D_NOFAM below.
    int a = alert(AT_DEVICE, SPEC_FWVER, OP_EQ, 902, 0, nullptr, D_LINUX);
    EXPECT_EQ(alert_val_check(a, D_LINUX, 0), 0);
    a = alert(AT_DEVICE, SPEC_FWVER, OP_EQ, 902, 0, nullptr, D_NOFAM);
    EXPECT_EQ(alert_val_check(a, D_NOFAM, 0), 0);
    // This alert's own dbid appears in the message, which lets the first check below find exactly
    // one line. The shorter prefix finds two, so of the table's two rows with id 999 only the one
    // with it as first operand logs this text.
    a = alert(AT_DEVICE, SPEC_FWVER, OP_EQ, 999, 0, nullptr, D_FULL);
    EXPECT_EQ(alert_val_check(a, D_FULL, 0), 0);
    EXPECT_EQ(with("Unable to check FW version alert for device [109:").size(), 2u);
    EXPECT_EQ(with("Unable to check FW version alert for device (unknown OS) [110:").size(), 2u);
    EXPECT_EQ(
        with("FW version for alert " + std::to_string(alerts[a].dbid) + " does not exist.").size(),
        1u);
    EXPECT_EQ(with("FW version for alert ").size(), 2u); /* this one and the one in the table */
}

TEST_F(AlertCheck, DevicesAndAlertsThatNeverMatch) {
    // Except where a row says otherwise, the operand equals the device's temperature, so a 0 shows
    // that the device was ruled out before the comparison. The group exclusion works the other way
    // round: QRV_EDISCARD replaces a match only, and a comparison that fails stays 0.
    const Case cases[] = {
        {"registered, no verdict", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_REG, 0},
        {"nothing known", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_NONE, 0},
        {"pending is checked", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_PEND, 1},
        {"empty slot", SPEC_TEMP, OP_EQ, 0, 0, nullptr, D_UNUSED, 0},
        {"deleted", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_DELETED, 0},
        {"device 0", SPEC_TEMP, OP_EQ, 0, 0, nullptr, 0, 0},
        {"no quantity", SPEC_INVALID, OP_EQ, 50, 0, nullptr, D_FULL, QRV_EINVDATA},
        {"labelled device on the all-devices group", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_NONGEN, 0,
         AT_DEVS_IN_G, 1},
        {"labelled device in another group", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_NONGEN, 1,
         AT_DEVS_IN_G, 0},
        {"labelled device, device alert", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_NONGEN, 1},
        {"ignoring device, group alert", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_IGNORE, QRV_EDISCARD,
         AT_DEVS_IN_G, 0},
        {"ignoring device, all-devices group", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_IGNORE,
         QRV_EDISCARD, AT_DEVS_IN_G, 1},
        {"ignoring device, no match stays 0", SPEC_TEMP, OP_EQ, 49, 0, nullptr, D_IGNORE, 0,
         AT_DEVS_IN_G, 0},
        {"ignoring device, device alert", SPEC_TEMP, OP_EQ, 50, 0, nullptr, D_IGNORE, 1},
    };
    run(cases, sizeof cases / sizeof cases[0]);

    int a = alert(AT_DEVICE, SPEC_TEMP, OP_EQ, 50);
    // Valid indexes end below alert_elems, so the count itself is already refused, as is -1.
    EXPECT_EQ(alert_val_check(alert_elems.load(), D_FULL, 0), QRV_EINVAL);
    EXPECT_EQ(alert_val_check(-1, D_FULL, 0), QRV_EINVAL);
    alerts[a].active = 0;
    EXPECT_EQ(alert_val_check(a, D_FULL, 0), QRV_ENOTREADY);
    // active is still 0 here, yet the result changes from QRV_ENOTREADY to QRV_EAUTH: enabled is
    // tested before active.
    alerts[a].enabled = 0;
    EXPECT_EQ(alert_val_check(a, D_FULL, 0), QRV_EAUTH);
    EXPECT_EQ(alert_val_check(a, D_REG, 0), 0); /* the device's checks come first */
}

/* A device in the middle of a push is not waited for. */
TEST_F(AlertCheck, BusyDeviceIsNotDecided) {
    // This alert matches D_FULL, so the lock alone accounts for the different result while it is
    // held.
    int a = alert(AT_DEVICE, SPEC_TEMP, OP_EQ, 50);
    ASSERT_EQ(lock_deviceupd(D_FULL, LCK_NOLOCKER, 0), 0);
    EXPECT_EQ(alert_val_check(a, D_FULL, 0), QRV_ELOCKED);
    unlock_deviceupd(D_FULL);
    // Once the lock is released the same alert gives its normal verdict, so a busy device leaves
    // nothing behind in the alert.
    EXPECT_EQ(alert_val_check(a, D_FULL, 0), 1);
}

} // namespace
