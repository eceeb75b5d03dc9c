/* devtype_test.cpp -- device numbers and families: checks, both conversions
 * between family bit and database index, and the family of an agent's
 * device-type text under the test configuration. */
#include <gtest/gtest.h>

#include "config.h"
#include "devices.h"

TEST(DeviceNumber, Valid) {
    const struct {
        int number;
        int valid;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {4660, 1}, {65534, 1}, {65535, 0}, {65536, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(valid_devid(c.number), c.valid) << c.number;
}

TEST(DeviceFamily, ValidIsExactlyOneFamilyBit) {
    for (int v = -1; v <= 70; v++) {
        bool one_bit = v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32;
        EXPECT_EQ(valid_devtype(v), one_bit ? 1 : 0) << v;
    }
}

TEST(DeviceFamily, TransformBothWays) {
    const struct {
        int in;
        T_upd_source source;
        int out;
    } cases[] = {
        /* towards the database: bit -> index */
        {DEVT_NONE, US_AUTO, 0},
        {DEVT_LINUX, US_AUTO, 1},
        {DEVT_CONEL, US_AUTO, 2},
        {DEVT_OWRT, US_AUTO, 3},
        {DEVT_TELTO, US_AUTO, 4},
        {DEVT_ZTVEKA, US_AUTO, 5},
        {DEVT_SNMP, US_AUTO, 6},
        {DEVT_ANY, US_AUTO, 0}, /* "any" is never stored */
        {3, US_AUTO, 0},        /* two bits */
        {9, US_AUTO, 0},
        {62, US_AUTO, 0},
        {64, US_AUTO, 0}, /* outside the table */
        {-1, US_AUTO, 0},
        /* from the database: index -> bit, for every other source */
        {0, US_USER, DEVT_NONE},
        {1, US_USER, DEVT_LINUX},
        {2, US_USER, DEVT_CONEL},
        {3, US_USER, DEVT_OWRT},
        {4, US_USER, DEVT_TELTO},
        {5, US_USER, DEVT_ZTVEKA},
        {6, US_USER, DEVT_SNMP},
        {7, US_USER, DEVT_ANY},
        {8, US_USER, 0},
        {9, US_USER, 0},
        {-1, US_USER, 0},
        {4, US_DEVICE, DEVT_TELTO},
        {5, US_ANY, DEVT_ZTVEKA},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transform_devtype(c.in, c.source), c.out) << c.in << " from " << c.source;
}

TEST(DeviceFamily, EveryFamilyRoundTrips) {
    for (int bit = 1; bit <= 32; bit <<= 1)
        EXPECT_EQ(transform_devtype(transform_devtype(bit, US_AUTO), US_USER), bit);
}

TEST(DeviceFamily, SnmpSubtypeConverter) {
    T_var_value in{}, out{};
    in.type = TVT_NUM;
    in.num = DEVT_ZTVEKA;
    EXPECT_EQ(dbconvert_snmpsubdevtype(1, &in, &out, US_AUTO), 0);
    EXPECT_EQ(out.type, TVT_NUM);
    EXPECT_EQ(out.num, 5);
    EXPECT_EQ(dbconvert_snmpsubdevtype(1, &in, &out, US_DEVICE), 0);
    EXPECT_EQ(out.num, 5);
    in.num = 5;
    EXPECT_EQ(dbconvert_snmpsubdevtype(1, &in, &out, US_USER), 0);
    EXPECT_EQ(out.num, DEVT_ZTVEKA);
    EXPECT_EQ(dbconvert_snmpsubdevtype(1, &in, &out, US_ANY), QRV_EINVAL);
    EXPECT_EQ(dbconvert_snmpsubdevtype(1, nullptr, &out, US_USER), QRV_EINVAL);
    EXPECT_EQ(dbconvert_snmpsubdevtype(1, &in, nullptr, US_USER), QRV_EINVAL);
}

/* The family names come from the test installation's basic definitions. */
TEST(DeviceFamily, ParseAgentDeviceType) {
    ASSERT_EQ(read_cfg_file(TAVIK_SOURCE_DIR "/tests/fixtures/base_defs.in", QOF_LVL_DEFS, 0), 0);
    g_config_legacy_read = 1;
    ASSERT_STREQ(get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_DEVT_LINB), "linux");

    const struct {
        const char* text;
        T_devtype type;
    } cases[] = {
        {"linux", DEVT_LINUX},
        {"linux-debian12-x86_64", DEVT_LINUX}, /* the configured text begins it */
        {"icros", DEVT_CONEL},
        {"openwrt", DEVT_OWRT},
        {"rutos", DEVT_TELTO},
        {"ztveka 3.1", DEVT_ZTVEKA},
        {"snmp", DEVT_SNMP},
        {"Linux", DEVT_NONE}, /* case matters */
        {"linu", DEVT_NONE},  /* shorter than the configured text */
        {" linux", DEVT_NONE},
        {"", DEVT_NONE},
        {nullptr, DEVT_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_devtype(c.text), c.type) << (c.text ? c.text : "NULL");
}
