/* keytable_schema_test.cpp -- every column the key table names exists in the
 * database schema with a type that holds the key's stored value. */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "keytable.h"
#include "testdb.h"

namespace {

struct Column {
    std::string data_type; /* lower case, as information_schema gives it */
    long long max_chars;   /* -1 when the column has no character length */
};

/* The tables the key table can name. */
const char* table_name(T_sqltable t) {
    switch (t) {
    case DT_DEVICES:
        return "devices";
    case DT_DEVSTATS:
        return "device_stats";
    default:
        return nullptr;
    }
}

bool lookup(MYSQL* db, const char* table, const char* column, Column* out) {
    std::string sql =
        "SELECT DATA_TYPE, IFNULL(CHARACTER_MAXIMUM_LENGTH, -1) FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
        std::string(table) + "' AND COLUMN_NAME = '" + column + "'";
    if (mysql_query(db, sql.c_str()) != 0) {
        ADD_FAILURE() << mysql_error(db);
        return false;
    }
    MYSQL_RES* res = mysql_store_result(db);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    bool found = row != nullptr;
    if (found) {
        out->data_type = row[0];
        out->max_chars = std::stoll(row[1]);
    }
    if (res)
        mysql_free_result(res);
    return found;
}

const std::set<std::string> integer_types = {"tinyint", "smallint", "mediumint", "int", "bigint"};

/* Why a column cannot hold a stored value of the key, or "" when it can. */
std::string incompatible(const T_keystruct& k, const Column& c) {
    switch (k.dstype) {
    case TVT_NUM:
        return integer_types.count(c.data_type) ? "" : "an integer column is needed";
    case TVT_LONG:
        if (k.datab_flags & BF_UNIXTIME)
            return (c.data_type == "datetime" || c.data_type == "timestamp")
                       ? ""
                       : "a time stamp column is needed";
        return (c.data_type == "bigint") ? "" : "a 64-bit integer column is needed";
    case TVT_FLO:
        return (c.data_type == "double" || c.data_type == "float" || c.data_type == "decimal")
                   ? ""
                   : "a real column is needed";
    case TVT_STR:
        if (c.max_chars < 0)
            return "a text column is needed";
        /* A longer text would fail its whole batch in strict mode; a shorter
         * limit would refuse texts the column holds. */
        if (k.len != c.max_chars)
            return "the longest accepted text is not the column's length " +
                   std::to_string(c.max_chars);
        return "";
    default:
        return "the key stores nothing";
    }
}

} // namespace

TEST(KeyTableSchema, EveryNamedColumnExistsWithACompatibleType) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    int checked = 0;
    for (int key = KEY_DEVTYPE; key < KEY_MAX_MULTI; key++) {
        const T_keystruct& k = G_keydata[key];
        SCOPED_TRACE(k.name);
        if (k.dbattr == nullptr || k.dbattr[0] == '\0') {
            /* Only memory-only keys and the tunnel go without a column. */
            EXPECT_TRUE(k.table == DT_NONE);
            EXPECT_TRUE((k.datab_flags & BF_MEMONLY) || key == KEY_TUNNEL);
            continue;
        }
        const char* table = table_name(k.table);
        ASSERT_NE(table, nullptr) << "column " << k.dbattr << " names no known table";
        Column c;
        ASSERT_TRUE(lookup(db, table, k.dbattr, &c)) << table << "." << k.dbattr << " is missing";
        EXPECT_EQ(incompatible(k, c), "") << table << "." << k.dbattr << " is " << c.data_type;
        checked++;
    }
    EXPECT_EQ(checked, 24);

    /* Desired values are held like the reported ones. */
    for (int dk = DK_HNAME; dk < DK_MAX; dk++) {
        const T_deskeystruct& d = G_deskeys[dk];
        SCOPED_TRACE(d.desired_dbattr);
        Column c;
        ASSERT_TRUE(lookup(db, table_name(d.desired_table), d.desired_dbattr, &c));
        EXPECT_EQ(incompatible(G_keydata[d.main], c), "") << c.data_type;
    }
    mysql_close(db);
}

/* Zero-as-NULL and NULL-able values need NULL-able columns. */
TEST(KeyTableSchema, ZeroAsNullColumnsAcceptNull) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    const struct {
        const char* table;
        const char* column;
    } cols[] = {
        {"devices", "snmp_subdevtype"},
        {"devices", "os_ver"},
        {"devices", "fwfname"},
        {"devices", "model"},
        {"devices", "agent_version"},
        {"devices", "config_profile"},
        {"device_stats", "signal_strength"},
        {"device_stats", "signal_rssi"},
    };
    for (const auto& c : cols) {
        std::string nullable =
            testdb_value(db, std::string("SELECT IS_NULLABLE FROM information_schema.COLUMNS WHERE "
                                         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
                                 c.table + "' AND COLUMN_NAME = '" + c.column + "'");
        EXPECT_EQ(nullable, "YES") << c.table << "." << c.column;
    }
    mysql_close(db);
}

/* Texts held as an index go into a name table; they must fit its column. */
TEST(KeyTableSchema, IndexedTextsFitTheirNameTables) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    const struct {
        T_key_uids key;
        const char* table;
        const char* column;
    } names[] = {
        {KEY_FWVER, "device_os_versions", "description"},
        {KEY_FWFNAME, "fw_firmware_names", "fwfname"},
        {KEY_MODELNAME, "device_models", "model"},
    };
    for (const auto& n : names) {
        const T_keystruct& k = G_keydata[n.key];
        SCOPED_TRACE(k.name);
        Column c;
        ASSERT_TRUE(lookup(db, n.table, n.column, &c));
        EXPECT_GT(k.len, 0);
        EXPECT_LE(k.len, c.max_chars);
    }
    mysql_close(db);
}
