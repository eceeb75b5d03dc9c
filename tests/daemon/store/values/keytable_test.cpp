/* keytable_test.cpp -- the key table row by row, its companion tables and the
 * key lookups. */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "keytable.h"

namespace {

/* The key table as the system defines it, written out independently. */
struct ExpectedKey {
    // Used as the index into G_keydata, so the order of rows below is free. List each key once:
    // the size check counts rows, not distinct keys.
    T_key_uids key;
    const char* name;
    // Can differ from dstype. KEY_FWVER is TVT_STR here and TVT_NUM there, because a version text
    // is held as a number, not as the text itself.
    T_valtype type;
    // Longest accepted text, 64 for KEY_HOSTNAME. Where the text itself goes into a column, the
    // schema test wants exactly the column's length, so changing one means changing the other.
    int len;
    // Compared as a whole, so a surplus bit in the key table fails just like a missing one.
    int flags;
    T_valtype dstype;
    int dslen;
    // DS_MAIN, used by KEY_DEVTYPE alone, means the value lies in a_devices; DS_DATA rows belong
    // to d_devices or to what a device refers to. DS_INVAL marks the two end rows.
    T_memdatatarget ds;
    // Set in four rows. It is the text that match_key_on_keyval_str turns back into the key.
    const char* keyval; /* nullptr: none */
    // An empty text is a third case: KEY_REBOOT and KEY_CUSTOM carry "" while KEY_TUNNEL has a
    // null pointer. The schema test treats both as having no column.
    const char* column; /* nullptr: none */
    T_sqltable table;
    T_key_nature nature;
    // DK_NONE except for KEY_HOSTNAME and KEY_FWVER, the two keys with a separate desired value.
    T_deskeys desired;
    // Kept as int so that a row can hold either a US_ constant or a plain 0.
    int discard;
    // Says whether a converter is set, not which one; the function itself is checked once after
    // the loop, for KEY_SNMPSUBTYPE.
    bool converter;
    T_stat_target star;
    int tolerance;
};

// Runs from KEY_NONE to KEY_MAX_MULTI inclusive; these two ends are sentinels without type, column
// or table. A new key needs a row here, a row in the field width test below and, if it has a
// column, a higher count in the schema test.
const ExpectedKey expected[] = {
    {KEY_NONE, "KEY_NONE", TVT_NONE, 0, 0, TVT_NONE, 0, DS_INVAL, nullptr, nullptr, DT_NONE,
     KN_NONE, DK_NONE, US_ANY, false, STAR_NONE, 0},
    {KEY_DEVTYPE, "KEY_DEVTYPE", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 2, DS_MAIN, nullptr, "dev_type",
     DT_DEVICES, KN_DREP, DK_NONE, US_ANY, false, STAR_NONE, 0},
    {KEY_HOSTNAME, "KEY_HOSTNAME", TVT_STR, 64, BF_POLISH, TVT_STR, 0, DS_DATA, nullptr, "hostname",
     DT_DEVICES, KN_DDES, DK_HNAME, 0, false, STAR_NONE, 1},
    {KEY_FWVER, "KEY_FWVER", TVT_STR, 32, 0, TVT_NUM, 0, DS_DATA, nullptr, "os_ver", DT_DEVICES,
     KN_COMB, DK_FWVER, 0, false, STAR_NONE, 2},
    {KEY_TIME, "KEY_TIME", TVT_NUM, 0, 0, TVT_NUM, 0, DS_DATA, nullptr, "timeskew", DT_DEVSTATS,
     KN_DREP, DK_NONE, 0, false, STAR_NONE, 1},
    {KEY_SERNO, "KEY_SERNO", TVT_STR, 255, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "serno",
     DT_DEVICES, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_VOLTAGE, "KEY_VOLTAGE", TVT_FLO, 0, BF_NOEXPORT, TVT_FLO, 0, DS_DATA, nullptr, "voltage",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_VOLTAGE, 0},
    {KEY_TEMPER, "KEY_TEMPER", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "temperature",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_TEMP, 0},
    {KEY_FWFNAME, "KEY_FWFNAME", TVT_STR, 64, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, "g_fwfname",
     "fwfname", DT_DEVICES, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SYNCSTAT, "KEY_SYNCSTAT", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "sync",
     DT_DEVSTATS, KN_UREP, DK_NONE, US_DEVICE, false, STAR_NONE, 0},
    {KEY_CFGUPD, "KEY_CFGUPD", TVT_NONE, 0, 0, TVT_NUM, 0, DS_DATA, nullptr, "config_profile",
     DT_DEVICES, KN_META, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_REGTIME, "KEY_REGTIME", TVT_NONE, 0, BF_MEMONLY | BF_NOEXPORT | BF_UNIXTIME, TVT_LONG, 0,
     DS_DATA, nullptr, "registered", DT_DEVICES, KN_META, DK_NONE, US_DEVICE, false, STAR_NONE, 0},
    {KEY_TUNNEL, "KEY_TUNNEL", TVT_NONE, 0, 0, TVT_NUM, 0, DS_DATA, "g_tunstat", nullptr, DT_NONE,
     KN_META, DK_NONE, 0, false, STAR_NONE, 1},
    {KEY_AGVER, "KEY_AGVER", TVT_STR, 12, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, "g_appversion",
     "agent_version", DT_DEVICES, KN_DREP, DK_NONE, 0, false, STAR_NONE, 1},
    {KEY_REBOOT, "KEY_REBOOT", TVT_NONE, 0, BF_MEMONLY, TVT_NUM, 0, DS_DATA, nullptr, "", DT_NONE,
     KN_META, DK_NONE, 0, false, STAR_NONE, 0},
    {KEY_ASIM, "KEY_ASIM", TVT_STR, 32, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "active_sim",
     DT_DEVICES, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SIGS, "KEY_SIGS", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "signal_strength",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_SIGSTR, 0},
    {KEY_SIGQ, "KEY_SIGQ", TVT_NUM, 0, 0, TVT_NUM, 0, DS_DATA, nullptr, "signal_quality",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_APROF, "KEY_APROF", TVT_NONE, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr,
     "agent_profile", DT_DEVICES, KN_META, DK_NONE, US_DEVICE, false, STAR_NONE, 0},
    {KEY_MACHID, "KEY_MACHID", TVT_STR, 180, BF_NOEXPORT, TVT_STR, 0, DS_DATA, "g_machid",
     "machine_id", DT_DEVICES, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SNMPNAME, "KEY_SNMPNAME", TVT_STR, 64, BF_POLISH, TVT_STR, 0, DS_DATA, nullptr, "snmpname",
     DT_DEVICES, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_CUSTOM, "KEY_CUSTOM", TVT_STR, 0, BF_MEMONLY, TVT_STR, 0, DS_DATA, nullptr, "", DT_NONE,
     KN_META, DK_NONE, 0, false, STAR_NONE, 0},
    {KEY_MODELNAME, "KEY_MODELNAME", TVT_STR, 128, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr,
     "model", DT_DEVICES, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SIMIP, "KEY_SIMIP", TVT_STR, 16, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr, "sim_ipaddr",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SIMIP6, "KEY_SIMIP6", TVT_STR, 48, BF_NOEXPORT, TVT_STR, 0, DS_DATA, nullptr,
     "sim_ip6addr", DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SNMPSUBTYPE, "KEY_SNMPSUBTYPE", TVT_NUM, 0, BF_NOEXPORT | BF_ZERONULL, TVT_NUM, 0, DS_DATA,
     nullptr, "snmp_subdevtype", DT_DEVICES, KN_DREP, DK_NONE, US_USER, true, STAR_NONE, 0},
    {KEY_SIGCSQ, "KEY_SIGCSQ", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr, "signal_csq",
     DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_SIGRSSI, "KEY_SIGRSSI", TVT_NUM, 0, BF_NOEXPORT, TVT_NUM, 0, DS_DATA, nullptr,
     "signal_rssi", DT_DEVSTATS, KN_DREP, DK_NONE, US_USER, false, STAR_NONE, 0},
    {KEY_MAX_MULTI, "KEY_MAX_MULTI", TVT_NONE, 0, 0, TVT_NONE, 0, DS_INVAL, nullptr, nullptr,
     DT_NONE, KN_NONE, DK_NONE, US_ANY, false, STAR_NONE, 0},
};

// Puts quotes round a real text, so that a null pointer, an empty text and the word NULL stay
// three different results, both when compared and when printed.
std::string str(const char* s) {
    return s ? std::string("\"") + s + "\"" : "NULL";
}

} // namespace

TEST(KeyTable, EveryRowMatchesTheDefinition) {
    // KEY_MAX_MULTI is 28 and has a row of its own, hence 28 + 1 = 29 rows. A key added to the
    // enum without a row here stops the test at once.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), (size_t)KEY_MAX_MULTI + 1);
    for (const ExpectedKey& e : expected) {
        SCOPED_TRACE(e.name);
        const T_keystruct& r = G_keydata[e.key];
        // G_keydata is addressed by key and not searched, so a row placed out of order shows up
        // here as another key's name.
        EXPECT_STREQ(r.name, e.name);
        EXPECT_EQ(r.type, e.type);
        EXPECT_EQ(r.len, e.len);
        EXPECT_EQ(r.datab_flags, e.flags);
        EXPECT_EQ(r.dstype, e.dstype);
        EXPECT_EQ(r.dslen, e.dslen);
        EXPECT_EQ(r.ds, e.ds);
        // Going through str keeps "" apart from a null pointer, which the rows for KEY_REBOOT and
        // KEY_TUNNEL depend on.
        EXPECT_EQ(str(r.keyval_key), str(e.keyval));
        EXPECT_EQ(str(r.dbattr), str(e.column));
        EXPECT_EQ(r.table, e.table);
        EXPECT_EQ(r.nature, e.nature);
        // In the key table desired_dbattr is an index into G_deskeys, not a column name. The
        // column's name is in the field of the same name in G_deskeys.
        EXPECT_EQ(r.desired_dbattr, e.desired);
        EXPECT_EQ(r.upsrcdiscard, e.discard);
        EXPECT_EQ(r.converter != nullptr, e.converter);
        EXPECT_EQ(r.star, e.star);
        EXPECT_EQ(r.key_update_tolerance, e.tolerance);
    }
    EXPECT_EQ(G_keydata[KEY_SNMPSUBTYPE].converter, &dbconvert_snmpsubdevtype);
}

TEST(KeyTable, DesiredVariantsAndDatabaseWrites) {
    // G_deskeys leads from a variant back to its key through main, the reverse of the key table's
    // desired_dbattr. Both directions must agree, or a desired value would be handled with another
    // key's type.
    EXPECT_EQ(G_deskeys[DK_NONE].main, KEY_NONE);
    EXPECT_STREQ(G_deskeys[DK_NONE].desired_dbattr, "");
    EXPECT_EQ(G_deskeys[DK_HNAME].main, KEY_HOSTNAME);
    EXPECT_STREQ(G_deskeys[DK_HNAME].desired_dbattr, "hostname_desired");
    EXPECT_EQ(G_deskeys[DK_HNAME].desired_table, DT_DEVICES);
    EXPECT_EQ(G_deskeys[DK_FWVER].main, KEY_FWVER);
    EXPECT_STREQ(G_deskeys[DK_FWVER].desired_dbattr, "os_ver_desired");
    EXPECT_EQ(G_deskeys[DK_FWVER].desired_table, DT_DEVICES);
    // DK_MAX has a row of its own, like KEY_MAX_MULTI in the key table, so reading that index
    // stays inside the array.
    EXPECT_EQ(G_deskeys[DK_MAX].main, KEY_NONE);
    EXPECT_EQ(G_deskeys[DK_MAX].desired_table, DT_NONE);

    // The bound is inclusive because the table also has an entry for KEY_MAX_MULTI.
    for (int k = KEY_NONE; k <= KEY_MAX_MULTI; k++) {
        bool never = k == KEY_NONE || k == KEY_CUSTOM || k == KEY_MAX_MULTI;
        // This is the fixed part of the answer. KEY_FWVER has 1 here, yet can_sync_into_db still
        // holds it back while the device's version has no id. A 1 does not imply a column either:
        // KEY_TUNNEL and KEY_REBOOT have 1 and name none.
        EXPECT_EQ(tbl_can_sync_into_db[k], never ? 0 : 1) << "key " << k;
    }
}

// The source of an operation picks the variant: user and automatic operations work on the desired
// value if the key has one, while the device itself deals in the reported value.
TEST(KeyTable, DesiredVariantAgreesWithTheOperation) {
    for (int k = KEY_NONE; k <= KEY_MAX_MULTI; k++) {
        T_key_uids key = (T_key_uids)k;
        // For keys without a variant both sides are DK_NONE; KEY_HOSTNAME and KEY_FWVER are the
        // rows that tell the sources apart.
        EXPECT_EQ(get_key_desire(key, US_USER), G_keydata[k].desired_dbattr) << k;
        EXPECT_EQ(get_key_desire(key, US_AUTO), G_keydata[k].desired_dbattr) << k;
        EXPECT_EQ(get_key_desire(key, US_DEVICE), DK_NONE) << k;
    }
    // KEY_HOSTNAME is used because it has a variant; a key without one would give DK_NONE for any
    // source.
    EXPECT_EQ(get_key_desire(KEY_HOSTNAME, US_ANY), DK_NONE);
    EXPECT_EQ(get_key_desire(KEY_HOSTNAME, US_NONE), DK_NONE);
}

TEST(KeyTable, GetKey) {
    // Valid numbers are 1 to 27. The closing value 28 is in the enum but is no key, so it gives
    // KEY_NONE like -1 and 1000 do.
    const struct {
        int number;
        T_key_uids key;
    } cases[] = {
        {-1, KEY_NONE},    {0, KEY_NONE},  {1, KEY_DEVTYPE}, {19, KEY_MACHID},
        {27, KEY_SIGRSSI}, {28, KEY_NONE}, {1000, KEY_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_key(c.number), c.key) << c.number;
}

TEST(KeyTable, MatchDataFileKey) {
    // The match is on the whole text: a missing last letter, a trailing blank or the enum's own
    // name gives KEY_NONE. Empty and null texts must not match the rows that have no such text.
    const struct {
        const char* text;
        T_key_uids key;
    } cases[] = {
        {"g_machid", KEY_MACHID},  {"g_fwfname", KEY_FWFNAME},
        {"g_tunstat", KEY_TUNNEL}, {"g_appversion", KEY_AGVER},
        {"KEY_MACHID", KEY_NONE},  {"g_machi", KEY_NONE},
        {"g_machid ", KEY_NONE},   {"", KEY_NONE},
        {nullptr, KEY_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_key_on_keyval_str(c.text), c.key) << (c.text ? c.text : "NULL");
}

/* The write-back cycle lays bulk columns over the device record by offset and
 * refuses any key field beyond 1024 bytes. */
TEST(DeviceRecord, KeyFieldsLieWithinTheBulkWindow) {
    // Fields that key views or the write-back address in the device record. A field moved behind a
    // large member of the struct would leave the window and fail here.
    const size_t offsets[] = {
        offsetof(T_device_data, registration),
        offsetof(T_device_data, snmp_subdevtype),
        offsetof(T_device_data, agver_idx),
        offsetof(T_device_data, des_fw_version),
        offsetof(T_device_data, hostname),
        offsetof(T_device_data, snmpname),
        offsetof(T_device_data, des_hostname),
        offsetof(T_device_data, serno),
        offsetof(T_device_data, active_sim),
        offsetof(T_device_data, fwfname),
        offsetof(T_device_data, modelname),
        offsetof(T_device_data, voltage),
        offsetof(T_device_data, temperature),
        offsetof(T_device_data, timeskew),
        offsetof(T_device_data, sync_status_indb),
        offsetof(T_device_data, signal_strength),
        offsetof(T_device_data, signal_quality),
        offsetof(T_device_data, signal_csq),
        offsetof(T_device_data, signal_rssi),
        offsetof(T_device_data, profile_dbid),
        offsetof(T_device_data, aprof_idx),
        offsetof(T_device_data, machine_id),
        offsetof(T_device_data, simip),
        offsetof(T_device_data, simip6),
        offsetof(T_device_data, reboot),
    };
    // Looks at where a field starts; the next test adds the width and so checks where it ends.
    for (size_t off : offsets)
        EXPECT_LE(off, 1024u);
}

/* A key's view and the write-back bind read and write the stored type's width
 * at the field's offset: a narrower field would take its neighbour's bytes. */
TEST(DeviceRecord, EveryKeyFieldIsAsWideAsItsView) {
// Expands to two initialisers, filling offset and size at once, so both come from the same member
// and cannot drift apart.
#define FIELD(m) offsetof(T_device_data, m), sizeof(T_device_data::m)
    const struct {
        T_key_uids key;
        // DK_NONE selects the reported field, another value the desired one; KEY_HOSTNAME and
        // KEY_FWVER therefore have two rows each.
        T_deskeys desired;
        size_t offset, size; /* size 0: the view is no field of the record */
    } fields[] = {
        {KEY_DEVTYPE, DK_NONE, 0, sizeof(T_device::devtype)}, /* in a_devices */
        {KEY_HOSTNAME, DK_NONE, FIELD(hostname)},
        {KEY_HOSTNAME, DK_HNAME, FIELD(des_hostname)},
        {KEY_FWVER, DK_NONE, 0, 0}, /* read through the version entry */
        {KEY_FWVER, DK_FWVER, FIELD(des_fw_version)},
        {KEY_TIME, DK_NONE, FIELD(timeskew)},
        {KEY_SERNO, DK_NONE, FIELD(serno)},
        {KEY_VOLTAGE, DK_NONE, FIELD(voltage)},
        {KEY_TEMPER, DK_NONE, FIELD(temperature)},
        {KEY_FWFNAME, DK_NONE, FIELD(fwfname)},
        {KEY_SYNCSTAT, DK_NONE, FIELD(sync_status_indb)},
        {KEY_CFGUPD, DK_NONE, FIELD(profile_dbid)},
        {KEY_REGTIME, DK_NONE, FIELD(registration)},
        {KEY_TUNNEL, DK_NONE, 0, 0}, /* the tunnel slot's text */
        {KEY_AGVER, DK_NONE, FIELD(agver_idx)},
        {KEY_REBOOT, DK_NONE, FIELD(reboot)},
        {KEY_ASIM, DK_NONE, FIELD(active_sim)},
        {KEY_SIGS, DK_NONE, FIELD(signal_strength)},
        {KEY_SIGQ, DK_NONE, FIELD(signal_quality)},
        {KEY_APROF, DK_NONE, FIELD(aprof_idx)},
        {KEY_MACHID, DK_NONE, FIELD(machine_id)},
        {KEY_SNMPNAME, DK_NONE, FIELD(snmpname)},
        {KEY_CUSTOM, DK_NONE, 0, 0}, /* the custom values */
        {KEY_MODELNAME, DK_NONE, FIELD(modelname)},
        {KEY_SIMIP, DK_NONE, FIELD(simip)},
        {KEY_SIMIP6, DK_NONE, FIELD(simip6)},
        {KEY_SNMPSUBTYPE, DK_NONE, FIELD(snmp_subdevtype)},
        {KEY_SIGCSQ, DK_NONE, FIELD(signal_csq)},
        {KEY_SIGRSSI, DK_NONE, FIELD(signal_rssi)},
    };
#undef FIELD
    // Rows seen per key, indexed by the key itself, so a row's key must stay below KEY_MAX_MULTI.
    int seen[KEY_MAX_MULTI] = {};
    for (const auto& f : fields) {
        SCOPED_TRACE(std::string(G_keydata[f.key].name) + (f.desired ? " desired" : ""));
        // Counted before the skip, so that KEY_TUNNEL and KEY_CUSTOM, whose single rows have size
        // 0, still count as covered.
        seen[f.key]++;
        if (f.size == 0)
            continue;
        // For a text key the field is a pointer, so the width is the pointer's and not the 64
        // characters KEY_HOSTNAME may hold. A desired field is measured by its main key's stored
        // type.
        EXPECT_EQ((int)f.size, taviklib_tvt_sizeof(G_keydata[f.key].dstype, 0));
        EXPECT_LE(f.offset + f.size, 1024u);
    }
    // At least one, not exactly one, because of the two keys with a desired row. A new key without
    // a row fails here.
    for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++)
        EXPECT_GE(seen[k], 1) << G_keydata[k].name << " has no row";
}
