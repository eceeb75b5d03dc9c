/* valstore_test.cpp -- the value store: every key from every source, the
 * edge cases of texts, bounds, the firmware version restored by id, the
 * export bit and its fail counter, and the conversion of incoming values to
 * a key's stored type. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../../../lib/logfile.h"
#include "keytarget.h"
#include "osver_util.h"
#include "registry.h"
#include "tunslots.h"
#include "valconv.h"
#include "valstore.h"

namespace {

// Index of the test device in d_devices, a_devices and a_upflags. Together with IDS it forms the
// "[7:AAAP]" at the end of the expected log lines.
constexpr T_devid DEV = 7;
const char* const IDS = "AAAP"; /* id string of 7 */

// A desire of 0 addresses the reported field of a key, 1 the desired one.
T_linked_data item(T_key_uids key, T_valtype type, int desire = 0) {
    T_linked_data ld{};
    ld.key = key;
    ld.select_desire = desire;
    ld.value.type = type;
    return ld;
}
T_linked_data num_item(T_key_uids key, int v, int desire = 0) {
    T_linked_data ld = item(key, TVT_NUM, desire);
    ld.value.num = v;
    return ld;
}
/* The text is borrowed. */
T_linked_data text_item(T_key_uids key, const char* s, int desire = 0) {
    T_linked_data ld = item(key, TVT_STR, desire);
    // The cast only fits a literal to the field's type. A literal cannot be written to, so the
    // store has to trim on a copy of its own.
    ld.value.str = const_cast<char*>(s);
    ld.value.flags = VFLAG_STATIC;
    return ld;
}

/* A value as text: "(null)" for a NULL text, "-" for no value at all. */
std::string show(const T_var_value* v) {
    // Separate marks for no value and a NULL text let the tables tell a key without a view from an
    // empty field.
    if (!v)
        return "-";
    char b[64];
    switch (v->type) {
    case TVT_NUM:
        return std::to_string(v->num);
    case TVT_LONG:
        return std::to_string(v->lnum);
    case TVT_FLO:
        // %g drops trailing zeros, so the tables say "12.5" and "0".
        snprintf(b, sizeof(b), "%g", v->real);
        return b;
    case TVT_STR:
        return v->str ? v->str : "(null)";
    default:
        return "?";
    }
}

// Frees the record's texts and sets them to NULL, so that a second call, from fresh() and then
// TearDown(), frees nothing twice. The fields must hold allocated texts; a literal put there by a
// test would break this.
void free_texts(T_devid d) {
    T_device_data& r = d_devices[d];
    for (char** t : {&r.hostname, &r.snmpname, &r.des_hostname, &r.serno, &r.active_sim,
                     &r.machine_id, &r.simip, &r.simip6}) {
        quvlib_free(*t, nullptr);
        *t = nullptr;
    }
}

// Keys count from 1, so key 1 (KEY_DEVTYPE) is bit 0 and key 2 (KEY_HOSTNAME) is the value 2. The
// key must be 1 to 32, or the shift is out of range.
uint32_t bit(T_key_uids k) {
    return 1u << (k - 1);
}

// Gives the tests one registered device in the global arrays, two known firmware versions and the
// written log. Tests call fresh() again whenever a case must not see what an earlier one stored.
class ValueStore : public LogFileTest {
  protected:
    T_ost_entry* v12 = nullptr;
    // 15 characters and the NUL. The tunnel slot points straight at this array, which is not
    // allocated, so nothing may free it through the slot.
    char otp[16] = "q7w8e9r0t1y2u3i";

    void SetUp() override {
        LogFileTest::SetUp();
        init_device_locks();
        // Both versions have id 12 but belong to different families, so a lookup by id alone could
        // return the wrong one.
        v12 = osver_add(OST_CONELOS, "6.3.5", 12);
        osver_add(OST_ZTVEKAOS, "2.1", 12);
        fresh();
    }
    void TearDown() override {
        free_texts(DEV);
        // The slot points into this fixture object and has to be emptied before the object goes
        // away.
        tunnels[3] = T_tunnelinfo{};
        osver_reset();
        LogFileTest::TearDown();
    }
    /* An ICR OS router wanting host name "desired-name" and version id 12,
     * with a tunnel slot; every fail counter at 2. */
    void fresh() {
        // Must come before the record is overwritten below, or the pointers to the old texts would
        // be lost.
        free_texts(DEV);
        T_device_data& r = d_devices[DEV];
        r = T_device_data{};
        // Overwriting the record also wiped its lock, so the lock is set up anew before the store
        // uses it.
        pthread_mutex_init(&r.status_lock, nullptr);
        // These two flags are the starting state: tests that expect no marks compare the flags
        // with exactly this pair. DEVT_CONEL also explains the "2" that KEY_DEVTYPE reads back
        // when nothing was stored.
        a_devices[DEV] = T_device{DEVT_CONEL, POS_USED | REG_IN_DB};
        a_upflags[DEV] = T_update_flags{};
        // Allocated, because free_texts releases it.
        r.des_hostname = quvlib_strdup("desired-name", nullptr);
        r.des_fw_version = 12;
        // Starting from 2 makes a cleared counter, 0, distinct from an untouched one.
        for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++)
            set_failcounter((T_key_uids)k, DEV, 2);
        tunnels[3] = T_tunnelinfo{};
        tunnels[3].tuntype = TUNNEL_WEB;
        tunnels[3].otp = otp;
        tunnels[3].device_id = DEV;
    }
};

} // namespace

/* Every key from every source: what is stored, what is marked, and what
 * reads back, borrowed and copied. */
TEST_F(ValueStore, EveryKeyFromEverySource) {
    struct Outcome {
        int stored; /* result of internal_store */
        int ffdev;  /* ff_device bit, and with it STAT_UPDATES | MEM_DIRTY */
        int ffexp;  /* ff_exporter bit */
        int fc;     /* the key's fail counter afterwards (2 before) */
        const char* back;
    };
    T_linked_data flo = item(KEY_VOLTAGE, TVT_FLO);
    flo.value.real = 12.5;
    T_linked_data regtime = item(KEY_REGTIME, TVT_LONG);
    regtime.value.lnum = 1600000000;
    // One input and its outcome from four sources. Most keys are accepted by a full read without
    // marks, as the database already has the value, while a push that changes a field is marked
    // for writing. KEY_HOSTNAME shows the export side: "rtr-7" differs from the wanted
    // "desired-name", so ff_exporter is set. KEY_FWVER on reload is the opposite: the restored id
    // 12 equals the wanted 12, so no export bit is set and the counter falls from 2 to 0.
    const struct {
        T_linked_data in;
        Outcome device, reload, full, autom;
    } rows[] = {
        {num_item(KEY_DEVTYPE, 8), {0, 0, 0, 2, "2"}, {0, 0, 0, 2, "2"}, {1, 0, 0, 2, "8"},
         {0, 0, 0, 2, "2"}},
        {text_item(KEY_HOSTNAME, "rtr-7"), {1, 1, 1, 2, "rtr-7"}, {1, 1, 1, 2, "rtr-7"},
         {1, 0, 0, 2, "rtr-7"}, {1, 1, 1, 2, "rtr-7"}},
        /* Restored by id from the database only; the wanted id is 12. */
        {num_item(KEY_FWVER, 12), {1, 1, 1, 2, "0"}, {1, 1, 0, 0, "12"}, {1, 0, 0, 2, "12"},
         {1, 1, 1, 2, "0"}},
        {num_item(KEY_TIME, -3), {1, 1, 0, 2, "-3"}, {1, 1, 0, 2, "-3"}, {1, 0, 0, 2, "-3"},
         {1, 1, 0, 2, "-3"}},
        {text_item(KEY_SERNO, "SN123"), {1, 1, 0, 2, "SN123"}, {0, 0, 0, 2, "(null)"},
         {1, 0, 0, 2, "SN123"}, {1, 1, 0, 2, "SN123"}},
        {flo, {1, 1, 0, 2, "12.5"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "12.5"}, {1, 1, 0, 2, "12.5"}},
        {num_item(KEY_TEMPER, 319), {1, 1, 0, 2, "319"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "319"},
         {1, 1, 0, 2, "319"}},
        {num_item(KEY_FWFNAME, 1), {1, 1, 0, 2, "1"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "1"},
         {1, 1, 0, 2, "1"}},
        {num_item(KEY_SYNCSTAT, 3), {0, 0, 0, 2, "0"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "3"},
         {0, 0, 0, 2, "0"}},
        {num_item(KEY_CFGUPD, 41), {1, 1, 0, 2, "41"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "41"},
         {1, 1, 0, 2, "41"}},
        {regtime, {0, 0, 0, 2, "0"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "1600000000"},
         {0, 0, 0, 2, "0"}},
        /* Read-only: the tunnel slot's text stays. */
        {text_item(KEY_TUNNEL, "forged"), {0, 0, 0, 2, "q7w8e9r0t1y2u3i"},
         {0, 0, 0, 2, "q7w8e9r0t1y2u3i"}, {0, 0, 0, 2, "q7w8e9r0t1y2u3i"},
         {0, 0, 0, 2, "q7w8e9r0t1y2u3i"}},
        {num_item(KEY_AGVER, 2), {1, 1, 0, 2, "2"}, {1, 1, 0, 2, "2"}, {1, 0, 0, 2, "2"},
         {1, 1, 0, 2, "2"}},
        /* Memory only: stored, never marked for the database. */
        {num_item(KEY_REBOOT, 1), {1, 0, 0, 2, "1"}, {1, 0, 0, 2, "1"}, {1, 0, 0, 2, "1"},
         {1, 0, 0, 2, "1"}},
        {text_item(KEY_ASIM, "2"), {1, 1, 0, 2, "2"}, {0, 0, 0, 2, "(null)"},
         {1, 0, 0, 2, "2"}, {1, 1, 0, 2, "2"}},
        {num_item(KEY_SIGS, 230), {1, 1, 0, 2, "230"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "230"},
         {1, 1, 0, 2, "230"}},
        {num_item(KEY_SIGQ, 20), {1, 1, 0, 2, "20"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "20"},
         {1, 1, 0, 2, "20"}},
        {num_item(KEY_APROF, 3), {0, 0, 0, 2, "0"}, {1, 1, 0, 2, "3"}, {1, 0, 0, 2, "3"},
         {1, 1, 0, 2, "3"}},
        {text_item(KEY_MACHID, "mid-x"), {1, 1, 0, 2, "mid-x"}, {0, 0, 0, 2, "(null)"},
         {1, 0, 0, 2, "mid-x"}, {1, 1, 0, 2, "mid-x"}},
        {text_item(KEY_SNMPNAME, "snmp-x"), {1, 1, 0, 2, "snmp-x"}, {0, 0, 0, 2, "(null)"},
         {1, 0, 0, 2, "snmp-x"}, {1, 1, 0, 2, "snmp-x"}},
        /* No view: its values live in the custom data. */
        {text_item(KEY_CUSTOM, "c"), {0, 0, 0, 2, "-"}, {0, 0, 0, 2, "-"}, {0, 0, 0, 2, "-"},
         {0, 0, 0, 2, "-"}},
        {num_item(KEY_MODELNAME, 2), {1, 1, 0, 2, "2"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "2"},
         {1, 1, 0, 2, "2"}},
        {text_item(KEY_SIMIP, "10.0.0.1"), {1, 1, 0, 2, "10.0.0.1"}, {0, 0, 0, 2, "(null)"},
         {1, 0, 0, 2, "10.0.0.1"}, {1, 1, 0, 2, "10.0.0.1"}},
        {text_item(KEY_SIMIP6, "fe80::1"), {1, 1, 0, 2, "fe80::1"}, {0, 0, 0, 2, "(null)"},
         {1, 0, 0, 2, "fe80::1"}, {1, 1, 0, 2, "fe80::1"}},
        /* The family bit stays a bit in memory. */
        {num_item(KEY_SNMPSUBTYPE, 16), {1, 1, 0, 2, "16"}, {0, 0, 0, 2, "0"},
         {1, 0, 0, 2, "16"}, {1, 1, 0, 2, "16"}},
        {num_item(KEY_SIGCSQ, 17), {1, 1, 0, 2, "17"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "17"},
         {1, 1, 0, 2, "17"}},
        {num_item(KEY_SIGRSSI, -70), {1, 1, 0, 2, "-70"}, {0, 0, 0, 2, "0"}, {1, 0, 0, 2, "-70"},
         {1, 1, 0, 2, "-70"}},
    };
    // Fails if a row gets lost. A row added for a new key needs this number raised too.
    ASSERT_EQ(std::size(rows), 27u);
    for (const auto& row : rows) {
        T_key_uids k = row.in.key;
        const struct {
            const char* name;
            T_upd_source src;
            int fullread;
            const Outcome& want;
        } modes[] = {{"device", US_DEVICE, 0, row.device},
                     {"reload", US_USER, 0, row.reload},
                     {"full read", US_USER, 1, row.full},
                     {"auto", US_AUTO, 0, row.autom}};
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(G_keydata[k].name) + " from " + m.name);
            // Needed for each source: an unchanged value counts as not stored, so a value left by
            // the mode before would turn an expected 1 into 0.
            fresh();
            // The result is the number of items stored, here 0 or 1.
            EXPECT_EQ(internal_store(DEV, &row.in, 1, m.src, nullptr, m.fullread), m.want.stored);
            EXPECT_EQ((a_upflags[DEV].ff_device & bit(k)) != 0, m.want.ffdev != 0);
            // Storing one key must not mark another one.
            EXPECT_EQ(a_upflags[DEV].ff_device & ~bit(k), 0u);
            EXPECT_EQ((a_upflags[DEV].ff_exporter & bit(k)) != 0, m.want.ffexp != 0);
            uint16_t marks = STAT_UPDATES | MEM_DIRTY;
            // The two marks have to appear together or not at all; a single one fails in both
            // cases.
            EXPECT_EQ(a_devices[DEV].flags & marks, m.want.ffdev ? marks : 0);
            EXPECT_EQ(get_failcounter(k, DEV), m.want.fc);
            T_var_value borrowed{};
            // With a caller's struct and the last argument 1, nothing is allocated: the text is
            // the store's own, and the static flag tells the caller not to free it.
            T_var_value* b = get_mem_value(DEV, k, US_DEVICE, 0, &borrowed, 1);
            EXPECT_EQ(show(b), m.want.back) << "borrowed";
            if (b && b->type == TVT_STR) {
                EXPECT_EQ(b->flags, VFLAG_STATIC);
            }
            // With no struct given and the last argument 0, both the struct and its text are
            // allocated, and the caller frees both. KEY_CUSTOM gives NULL.
            T_var_value* c = get_mem_value(DEV, k, US_DEVICE, 0, nullptr, 0);
            EXPECT_EQ(show(c), m.want.back) << "copied";
            if (c && c->type == TVT_STR && c->str) {
                EXPECT_NE(c->str, b->str);
                // The text goes first, as it is reached through the struct.
                quvlib_free(c->str, nullptr);
            }
            quvlib_free(c, nullptr);
        }
    }
}

// The cases build on each other up to the next fresh(): a refused name is shown by the previous
// one still being there.
TEST_F(ValueStore, HostNames) {
    // The "Updated" lines looked for below are debug output.
    debuglevels[QDAL_GENERIC] = QDL_DEBUG;
    T_device_data& r = d_devices[DEV];
    /* Trimmed; then refused at 64 characters with its line, kept at 63. */
    T_linked_data in = text_item(KEY_HOSTNAME, "  rtr-1 \t ");
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 1);
    EXPECT_STREQ(r.hostname, "rtr-1");
    EXPECT_EQ(with("Updated REPORTED key KEY_HOSTNAME value to rtr-1. [7:AAAP]").size(), 1u);
    // The two sides of the limit: 64 characters are one too many, 63 still fit.
    std::string n64(64, 'h'), n63(63, 'h');
    in = text_item(KEY_HOSTNAME, n64.c_str());
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 0);
    EXPECT_STREQ(r.hostname, "rtr-1");
    EXPECT_EQ(with("Value " + n64 + " too long for key 2. [7:AAAP]").size(), 1u);
    in = text_item(KEY_HOSTNAME, n63.c_str());
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 1);
    EXPECT_EQ(r.hostname, n63);
    /* Control bytes from a device never reach the log as they are. */
    in = text_item(KEY_HOSTNAME, "a\nb\x1b[2J");
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 1);
    // The line feed and the escape byte show as \x0a and \x1b, so a host name cannot start a new
    // log line or send control codes to a terminal.
    EXPECT_EQ(with("value to a\\x0ab\\x1b[2J.").size(), 1u);

    /* Reported equal to desired, unchanged: the export bit and its counter go. */
    fresh();
    // Set directly and not through the store, so the device starts without marks. The push below
    // then finds the name unchanged.
    r.hostname = quvlib_strdup("desired-name", nullptr);
    a_upflags[DEV].ff_exporter = bit(KEY_HOSTNAME);
    in = text_item(KEY_HOSTNAME, "desired-name");
    // The result 0 means no change, yet the call still has an effect: the device now runs the
    // wanted name, so the pending export is settled and the counter goes from 2 to 0.
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 0);
    EXPECT_EQ(a_upflags[DEV].ff_exporter, 0u);
    EXPECT_EQ(get_failcounter(KEY_HOSTNAME, DEV), 0);
    EXPECT_EQ(a_upflags[DEV].ff_device, 0u);
    EXPECT_EQ(a_devices[DEV].flags, POS_USED | REG_IN_DB);

    /* A reload bringing a new desired name: stored, both bits set. */
    in = text_item(KEY_HOSTNAME, "new-name", 1);
    // The reported name is still "desired-name", so the new wish differs from it and has to be
    // exported.
    EXPECT_EQ(internal_store(DEV, &in, 1, US_USER, nullptr, 0), 1);
    EXPECT_STREQ(r.des_hostname, "new-name");
    EXPECT_STREQ(r.hostname, "desired-name");
    EXPECT_EQ(a_upflags[DEV].ff_device, bit(KEY_HOSTNAME));
    EXPECT_EQ(a_upflags[DEV].ff_exporter, bit(KEY_HOSTNAME));
    EXPECT_EQ(with("Updated DESIRED key KEY_HOSTNAME value to new-name.").size(), 1u);
    /* ... and one equal to the reported name clears the export bit. */
    in = text_item(KEY_HOSTNAME, "desired-name", 1);
    EXPECT_EQ(internal_store(DEV, &in, 1, US_USER, nullptr, 0), 1);
    EXPECT_EQ(a_upflags[DEV].ff_exporter, 0u);
    /* A device never sets a desired value. */
    in = text_item(KEY_HOSTNAME, "mine", 1);
    // The item is skipped without touching the field, so the wish from the reload above remains.
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 0);
    EXPECT_STREQ(r.des_hostname, "desired-name");
    /* A NULL text clears the field. */
    in = text_item(KEY_HOSTNAME, nullptr, 1);
    EXPECT_EQ(internal_store(DEV, &in, 1, US_USER, nullptr, 0), 1);
    EXPECT_EQ(r.des_hostname, nullptr);
}

TEST_F(ValueStore, NumbersAndBounds) {
    T_device_data& r = d_devices[DEV];
    // KEY_DEVTYPE shows the bounds of a narrow field: 65535 fits, while 65536 and -65536 are
    // refused and do not wrap to 0. In the same way 4294967296, which is 2^32, is refused for
    // KEY_TEMPER. A numeric prefix is enough for a text, so "41 C" gives 41, but "hot" has none.
    // NULL texts leave empty fields as they are, which counts as no change and logs nothing.
    const struct {
        T_linked_data in;
        T_upd_source src;
        // Set for KEY_DEVTYPE, which a device or a plain reload cannot store at all; its bounds
        // would not be reached otherwise.
        int fullread;
        int stored;
        const char* back; /* the key's value afterwards */
        const char* line; /* logged, NULL: none */
    } cases[] = {
        {num_item(KEY_DEVTYPE, 65536), US_USER, 1, 0, "2",
         "Value 65536 out of bounds for key 1. [7:AAAP]"},
        {num_item(KEY_DEVTYPE, -65536), US_USER, 1, 0, "2",
         "Value -65536 out of bounds for key 1. [7:AAAP]"},
        {num_item(KEY_DEVTYPE, 65535), US_USER, 1, 1, "65535", nullptr},
        {text_item(KEY_TEMPER, "41 C"), US_DEVICE, 0, 1, "41", nullptr},
        {text_item(KEY_TEMPER, "hot"), US_DEVICE, 0, 0, "0",
         "Cannot magic number from string 'hot' for key 7. [7:AAAP]"},
        {text_item(KEY_TEMPER, "4294967296"), US_DEVICE, 0, 0, "0",
         "Value 4294967296 out of bounds for key 7. [7:AAAP]"},
        {text_item(KEY_FWVER, "6.3.5"), US_DEVICE, 0, 1, "0", nullptr},
        {text_item(KEY_VOLTAGE, "11.75"), US_DEVICE, 0, 1, "11.75", nullptr},
        {text_item(KEY_VOLTAGE, "nan"), US_DEVICE, 0, 0, "0",
         "Cannot magic number from string 'nan' for key 6. [7:AAAP]"},
        {text_item(KEY_VOLTAGE, "inf"), US_DEVICE, 0, 0, "0",
         "Cannot magic number from string 'inf' for key 6. [7:AAAP]"},
        {text_item(KEY_VOLTAGE, "1e999"), US_DEVICE, 0, 0, "0",
         "Cannot magic number from string '1e999' for key 6. [7:AAAP]"},
        {text_item(KEY_VOLTAGE, nullptr), US_DEVICE, 0, 0, "0", nullptr},
        {text_item(KEY_SERNO, nullptr), US_DEVICE, 0, 0, "(null)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : G_keydata[c.in.key].name);
        fresh();
        EXPECT_EQ(internal_store(DEV, &c.in, 1, c.src, nullptr, c.fullread), c.stored);
        T_var_value v{};
        // After a refusal this is the value from fresh(): 2 for the device type, 0 or a NULL text
        // for the others.
        EXPECT_EQ(show(get_mem_value(DEV, c.in.key, US_DEVICE, 0, &v, 1)), c.back);
        if (c.line) {
            EXPECT_EQ(with(c.line).size(), 1u);
        }
    }
    /* A NaN double is refused as well: it would differ on every push, and
     * the database refuses it. */
    fresh();
    T_linked_data nan = item(KEY_VOLTAGE, TVT_FLO);
    nan.value.real = std::nan("");
    EXPECT_EQ(internal_store(DEV, &nan, 1, US_DEVICE, nullptr, 0), 0);
    EXPECT_EQ(r.voltage, 0.0);
    EXPECT_EQ(a_upflags[DEV].ff_device, 0u);

    /* An unchanged value: 0 and no marks. */
    fresh();
    // Set directly, so that the push of the same number finds nothing to change.
    r.temperature = 319;
    T_linked_data t = num_item(KEY_TEMPER, 319);
    EXPECT_EQ(internal_store(DEV, &t, 1, US_DEVICE, nullptr, 0), 0);
    EXPECT_EQ(a_upflags[DEV].ff_device, 0u);
    EXPECT_EQ(a_devices[DEV].flags, POS_USED | REG_IN_DB);

    /* A bad item never stops the vector. */
    fresh();
    // Three bad items stand before the good one: a text without a number, an unknown key and a key
    // without a target in the store. The result 1 counts the last item alone.
    T_linked_data v[] = {text_item(KEY_TEMPER, "hot"), num_item((T_key_uids)99, 1),
                         text_item(KEY_CUSTOM, "x"), num_item(KEY_SIGQ, 21)};
    EXPECT_EQ(internal_store(DEV, v, 4, US_DEVICE, nullptr, 0), 1);
    EXPECT_EQ(r.signal_quality, 21);
    EXPECT_EQ(with("Error getting target key 99. [7:AAAP]").size(), 1u);
    // Key 21 is KEY_CUSTOM.
    EXPECT_EQ(with("Error getting target key 21. [7:AAAP]").size(), 1u);
    // Device 0 is an error, whereas an empty or NULL vector is simply nothing to store and gives
    // 0.
    EXPECT_EQ(internal_store(0, v, 4, US_DEVICE, nullptr, 0), QRV_EINVAL);
    EXPECT_EQ(internal_store(DEV, v, 0, US_DEVICE, nullptr, 0), 0);
    EXPECT_EQ(internal_store(DEV, nullptr, 3, US_DEVICE, nullptr, 0), 0);
}

// From the database a version arrives as an id and is turned into a pointer to the entry added
// with osver_add. Which family is searched depends on the device type.
TEST_F(ValueStore, FirmwareVersionRestoredById) {
    debuglevels[QDAL_GENERIC] = QDL_DEBUG;
    T_device_data& r = d_devices[DEV];
    T_linked_data found = num_item(KEY_FWVER, 12), unknown = num_item(KEY_FWVER, 99);
    EXPECT_EQ(internal_store(DEV, &found, 1, US_USER, nullptr, 0), 1);
    EXPECT_EQ(r.fw_version, v12);
    EXPECT_EQ(with("Key FWVER restored directly. [7:AAAP]").size(), 1u);
    // 99 belongs to no entry. The old pointer stays and the miss is logged, but the item still
    // counts, so the result alone does not prove that a version was found.
    EXPECT_EQ(internal_store(DEV, &unknown, 1, US_USER, nullptr, 1), 1) << "still a change";
    EXPECT_EQ(r.fw_version, v12) << "kept";
    EXPECT_EQ(with("Router FW version read from DB as 99 was not found. [7:AAAP]").size(), 1u);
    /* ZT-Veka versions come from their own family; others are not restored. */
    a_devices[DEV].devtype = DEVT_ZTVEKA;
    // The same id 12 now has to give the other entry, as the device type has changed.
    EXPECT_EQ(internal_store(DEV, &found, 1, US_USER, nullptr, 1), 1);
    ASSERT_NE(r.fw_version, nullptr);
    EXPECT_EQ(r.fw_version->ostype, OST_ZTVEKAOS);
    a_devices[DEV].devtype = DEVT_LINUX;
    // Cleared first, because the pointer left by the case before would hide that nothing is
    // restored for this type.
    r.fw_version = nullptr;
    EXPECT_EQ(internal_store(DEV, &found, 1, US_USER, nullptr, 1), 1);
    EXPECT_EQ(r.fw_version, nullptr);
    /* The desired id is an ordinary number. */
    T_linked_data des = num_item(KEY_FWVER, 30, 1);
    // No entry has id 30, and it is stored all the same: the wish is kept as a plain id and not
    // looked up.
    EXPECT_EQ(internal_store(DEV, &des, 1, US_USER, nullptr, 0), 1);
    EXPECT_EQ(r.des_fw_version, 30);
}

/* The converter's 0 means success, so the pushed bit is kept as it came; the
 * write-back turns it into the index on the way out. */
TEST_F(ValueStore, PushedSnmpSubtypeStaysABit) {
    a_devices[DEV].devtype = DEVT_SNMP;
    T_linked_data in = num_item(KEY_SNMPSUBTYPE, DEVT_ZTVEKA);
    EXPECT_EQ(internal_store(DEV, &in, 1, US_DEVICE, nullptr, 0), 1);
    EXPECT_EQ(d_devices[DEV].snmp_subdevtype, DEVT_ZTVEKA);
    // mem takes the value as the store holds it, the bit; db takes the form the database column
    // expects, the index.
    T_var_value mem{}, db{};
    ASSERT_NE(get_mem_value(DEV, KEY_SNMPSUBTYPE, US_DEVICE, 0, &mem, 0), nullptr);
    EXPECT_EQ(db_val_transform_wrapper(KEY_SNMPSUBTYPE, DEV, &mem, &db, US_AUTO), 0);
    EXPECT_EQ(db.num, 5);
}

TEST_F(ValueStore, TunnelTextNeitherWrittenNorLogged) {
    // The most detailed level used here, so that a line containing the tunnel text would be
    // written if the code produced one.
    debuglevels[QDAL_GENERIC] = QDL_SUPERDEBUG;
    T_linked_data in[] = {text_item(KEY_TUNNEL, "forged-otp"), text_item(KEY_TUNNEL, nullptr)};
    // A full read is the most permissive source in the table above, and it is refused as well, for
    // a text and for NULL.
    EXPECT_EQ(internal_store(DEV, in, 2, US_USER, nullptr, 1), 0);
    // The pointer and the characters are checked separately: the first shows that the slot was not
    // given another text, the second that the old one was not written over.
    EXPECT_EQ(tunnels[3].otp, otp);
    EXPECT_STREQ(otp, "q7w8e9r0t1y2u3i");
    EXPECT_EQ(with(otp).size(), 0u);
    EXPECT_EQ(with("Datastore versus value type mismatch").size(), 0u);
}

// Calls the converter directly with made-up key descriptions, so types and limits can be combined
// freely without a device record or a matching real key.
TEST(StoreConvert, ToStoredTypes) {
    const T_keystruct base = G_keydata[KEY_NONE];
    // The stored type and its limits; 0 means no limit. A text must stay below len characters:
    // with 8, seven pass and eight are refused. dslen is the width of a number in bytes: with 1,
    // 255 fits and -256 does not.
    struct Key {
        T_valtype dstype;
        uint16_t len, dslen, flags;
    };
    auto val = [](T_valtype t) {
        T_var_value v{};
        v.type = t;
        return v;
    };
    auto txt = [&](const char* s) {
        T_var_value v = val(TVT_STR);
        v.str = const_cast<char*>(s);
        return v;
    };
    auto num = [&](int n) {
        T_var_value v = val(TVT_NUM);
        v.num = n;
        return v;
    };
    auto flo = [&](double d) {
        T_var_value v = val(TVT_FLO);
        v.real = d;
        return v;
    };
    auto ulong = [&](uint64_t u) {
        T_var_value v = val(TVT_ULONG);
        v.bnum = u;
        return v;
    };
    /* The longest column's text, every byte stray. */
    const std::string stray254(254, '\xff');
    // The expected text: each stray byte becomes the three bytes of U+FFFD, 762 in all. Counted as
    // characters it is still 254 and stays below the limit of 255.
    std::string fffd254;
    for (int i = 0; i < 254; i++)
        fffd254 += "\xef\xbf\xbd";
    // The text cases point into stray254 and fffd254, which have to stay unchanged until the loop
    // is done. In "bad\xc3\x28host " the byte c3 announces a second byte that 28 is not, so c3
    // alone is replaced and "(" is kept. Seven accented letters take 14 bytes but pass a len of 8,
    // since characters are counted.
    const struct {
        Key key;
        T_var_value in;
        int rv;
        const char* out; /* the converted value as text */
    } cases[] = {
        {{TVT_NUM, 0, 0, 0}, txt("42abc"), 0, "42"},
        {{TVT_NUM, 0, 0, 0}, txt(" -7"), 0, "-7"},
        {{TVT_NUM, 0, 0, 0}, txt(""), QRV_EPARSE, nullptr},
        {{TVT_NUM, 0, 0, 0}, txt(nullptr), 0, "0"},
        {{TVT_NUM, 4, 0, 0}, txt("1234"), QRV_EPARSE, nullptr}, /* len reached */
        {{TVT_NUM, 0, 0, 0}, txt("2147483648"), QRV_ERANGE, nullptr},
        {{TVT_NUM, 0, 0, 0}, flo(-2.7), 0, "-2"},
        {{TVT_NUM, 0, 0, 0}, flo(1e300), QRV_ERANGE, nullptr},
        {{TVT_NUM, 0, 1, 0}, num(255), 0, "255"},
        {{TVT_NUM, 0, 1, 0}, num(-256), QRV_ERANGE, nullptr},
        {{TVT_LONG, 0, 0, 0}, txt("9223372036854775807"), 0, "9223372036854775807"},
        {{TVT_LONG, 0, 0, 0}, txt("9223372036854775808"), QRV_ERANGE, nullptr},
        {{TVT_LONG, 0, 0, 0}, ulong(1ull << 63), QRV_ERANGE, nullptr},
        /* Unsigned: a negative number stores 0. */
        {{TVT_ULONG, 0, 0, 0}, txt("-5"), 0, "0"},
        {{TVT_ULONG, 0, 0, 0}, num(-3), 0, "0"},
        {{TVT_ULONG, 0, 0, 0}, txt("18446744073709551615"), 0, "18446744073709551615"},
        {{TVT_ULONG, 0, 0, 0}, txt("18446744073709551616"), QRV_ERANGE, nullptr},
        {{TVT_FLO, 0, 0, 0}, txt("12.5V"), 0, "12.5"},
        {{TVT_FLO, 0, 0, 0}, txt("-inf"), QRV_EPARSE, nullptr},
        {{TVT_FLO, 0, 0, 0}, txt("NaN"), QRV_EPARSE, nullptr},
        {{TVT_FLO, 0, 0, 0}, txt("volts"), QRV_EPARSE, nullptr},
        {{TVT_FLO, 3, 0, 0}, txt("1.5"), QRV_EPARSE, nullptr},
        {{TVT_FLO, 0, 0, 0}, num(-5), 0, "-5"},
        {{TVT_FLO, 0, 0, 0}, flo(INFINITY), QRV_ERANGE, nullptr},
        {{TVT_FLO, 0, 1, 0}, flo(-256.0), QRV_ERANGE, nullptr},
        {{TVT_STR, 0, 0, 0}, num(7), 0, "7"},
        {{TVT_STR, 0, 0, 0}, flo(1.5), 0, "1.500000"},
        {{TVT_STR, 0, 0, 0}, val(TVT_SBOOL), QRV_EDATATYPE, nullptr},
        {{TVT_STR, 8, 0, 0}, txt("12345678"), QRV_ERANGE, nullptr},
        {{TVT_STR, 8, 0, 0}, txt("1234567"), 0, "1234567"},
        {{TVT_STR, 8, 0, BF_POLISH}, txt(" a b \n"), 0, "a b"},
        {{TVT_STR, 0, 0, BF_POLISH}, txt("   "), 0, ""},
        /* Stray bytes become U+FFFD; the length counts characters, as the column. */
        {{TVT_STR, 64, 0, BF_POLISH}, txt("bad\xc3\x28host "), 0, "bad\xef\xbf\xbd(host"},
        {{TVT_STR, 3, 0, 0}, txt("\xff\xfe"), 0, "\xef\xbf\xbd\xef\xbf\xbd"},
        {{TVT_STR, 3, 0, 0}, txt("\xff\xfe\xfd"), QRV_ERANGE, nullptr},
        {{TVT_STR, 8, 0, 0}, txt("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 0,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {{TVT_STR, 255, 0, 0}, txt(stray254.c_str()), 0, fffd254.c_str()},
        {{TVT_SBOOL, 0, 0, 0}, num(1), QRV_EDATATYPE, nullptr},
    };
    for (const auto& c : cases) {
        // A copy, so the shared key table is not changed for other tests.
        T_keystruct kd = base;
        kd.dstype = c.key.dstype;
        kd.len = c.key.len;
        kd.dslen = c.key.dslen;
        kd.datab_flags = c.key.flags;
        T_stored_form f{};
        int rv = store_convert(DEV, IDS, KEY_NONE, &kd, &c.in, &f);
        std::string got;
        // The form's own type says which member holds the result: i serves both signed integer
        // types, u the unsigned one, d reals and s texts.
        switch (f.type) {
        case TVT_NUM:
        case TVT_LONG:
            got = std::to_string(f.i);
            break;
        case TVT_ULONG:
            got = std::to_string(f.u);
            break;
        case TVT_FLO: {
            char b[32];
            snprintf(b, sizeof(b), "%g", f.d);
            got = b;
            break;
        }
        case TVT_STR:
            // Built with slen, so a wrong length fails the comparison even if the bytes are right.
            got = f.s ? std::string(f.s, f.slen) : "(null)";
            break;
        default:
            break;
        }
        SCOPED_TRACE(testing::Message() << "dstype " << c.key.dstype << " in type " << c.in.type
                                        << (c.in.type == TVT_STR && c.in.str ? c.in.str : ""));
        EXPECT_EQ(rv, c.rv);
        // Cases that are expected to fail give no text, and for them the form's content is not
        // checked.
        if (c.out) {
            EXPECT_EQ(got, c.out);
        }
    }
}
