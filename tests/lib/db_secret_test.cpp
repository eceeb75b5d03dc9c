/* db_secret_test.cpp -- the secret columns of the schema, and the executor's
 * debug dump, which must never show their values. */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "db.h"
#include "logfile.h"

namespace {

struct SecretCase {
    const char* name;
    size_t len; /* 0: the whole name */
    int secret;
};

TEST(DbSecret, ColumnNames) {
    // Matching ignores case and covers exactly the given length: "ssh_pwd,x" with 7 is seen as
    // ssh_pwd and is secret, while "device_token" with 6 is just "device" and is not. Longer names
    // such as ssh_keys must not match by prefix.
    const SecretCase cases[] = {
        {"device_token", 0, 1}, {"cert_token", 0, 1},  {"password", 0, 1},
        {"ssh_pwd", 0, 1},      {"ssh_key", 0, 1},     {"SSH_PWD", 0, 1},
        {"Device_Token", 0, 1}, {"ssh_pwd,x", 7, 1},   {"device_token", 6, 0},
        {"devid", 0, 0},        {"pwd_version", 0, 0}, {"token", 0, 0},
        {"passwordx", 0, 0},    {"ssh_keys", 0, 0},    {"", 0, 0},
    };
    for (const SecretCase& c : cases)
        EXPECT_EQ(db_secret_column(c.name, c.len ? c.len : strlen(c.name)), c.secret)
            << c.name << "/" << c.len;
    // A null name counts as not secret even with a nonzero length.
    EXPECT_EQ(db_secret_column(nullptr, 3), 0);
}

using SecretDump = LogFileTest;

/* One row of auth_profiles and tunnels as the executor would write it. */
struct Creds {
    int id;
    const char* name;
    const char* ssh_pwd;
    const char* ssh_key;
    const char* password;
};

TEST_F(SecretDump, CredentialColumnsAreMasked) {
    quvlib_debug_area_set_level(QDA_DBQ, QDL_DEBUG);
    // A global that outlives this test, hence the reset to 0 after the dump.
    dbg_db_datadump_items = 100;
    Creds rows[2] = {{7, "router-a", "pwd-secret-a", "key-secret-a", "otp-secret-a"},
                     {8, "router-b", "pwd-secret-b", "key-secret-b", "otp-secret-b"}};
    // Describes one field across the array: element_size is the stride from row to row and offset
    // selects the member within a row.
    auto col = [&](T_valtype t, size_t off, const char* name) {
        T_stuff_db_columndata c{};
        c.valtype = t;
        c.array_start = rows;
        c.offset = off;
        c.element_size = sizeof(Creds);
        c.columnname = name;
        return c;
    };
    T_stuff_db_columndata cols[4] = {
        col(TVT_NUM, offsetof(Creds, id), "id"),
        col(TVT_STR, offsetof(Creds, name), "name"),
        col(TVT_STR, offsetof(Creds, ssh_pwd), "ssh_pwd"),
        col(TVT_STR, offsetof(Creds, ssh_key), "ssh_key"),
    };
    T_stuff_db_columndata where = col(TVT_STR, offsetof(Creds, password), "password");
    T_stuff_db_compiled_data* data = nullptr;
    MYSQL_BIND* binds = nullptr;
    // Five values per row: the four columns and then the where column. data and binds are
    // allocated here and released together by prepstuffer_free.
    int n = prepstuffer_collect(cols, 4, &where, nullptr, 2, 0, nullptr, "q", "t", &data, &binds);
    ASSERT_EQ(n, 5);
    prepstuffer_dump(cols, 4, &where, data, (unsigned)n, 2, 0, "q");
    prepstuffer_free(data, binds, (unsigned)n);
    dbg_db_datadump_items = 0;

    std::vector<std::string> dump = with("Data: ");
    ASSERT_EQ(dump.size(), 1u);
    // The three masks in a row are ssh_pwd, ssh_key and the where column password, so the where
    // value is masked as well; id and name stay readable.
    EXPECT_NE(dump[0].find(" 7/0,\"router-a\"/-1, ***/-1, ***/-1, ***/-1, 8/0,\"router-b\"/-1,"),
              std::string::npos)
        << dump[0];
    // All six credential values contain "secret", so one search of the log covers them, in the
    // dump and outside it.
    EXPECT_EQ(with("secret").size(), 0u);
}

} // namespace
