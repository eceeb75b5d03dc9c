/* dcl_init_test.cpp -- the atoms' channel bits read from data_atom, and the
 * tables refused. */
#include <gtest/gtest.h>

#include "../../../lib/logfile.h"
#include "dcltest.h"

namespace {

// Puts back the nine rows with ids 1 to 9, each with the three log columns at 1. The ids are
// fixed, so data_atom is emptied before this runs.
const char* const restore =
    "INSERT INTO data_atom (id, name, log_stream, log_db, log_file) VALUES "
    "(1, 'Selected SIM card', 1, 1, 1), (2, 'Temperature', 1, 1, 1), "
    "(3, 'Allocable memory', 1, 1, 1), (4, 'RootFS free space', 1, 1, 1), "
    "(5, 'Reboot counter', 1, 1, 1), (6, 'Firmware version', 1, 1, 1), "
    "(7, 'Agent version', 1, 1, 1), (8, 'Synchronization status', 1, 1, 1), "
    "(9, 'Signal Strength', 1, 1, 1)";

class DclInit : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    void SetUp() override {
        LogFileTest::SetUp();
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        dcl_fresh(db);
    }
    // The cases edit data_atom in the database itself, and the last one leaves id 5 changed, so
    // the rows are replaced before the connection closes.
    void TearDown() override {
        testdb_exec(db, "DELETE FROM data_atom");
        testdb_exec(db, restore);
        mysql_close(db);
        LogFileTest::TearDown();
    }
};

} // namespace

TEST_F(DclInit, TablesRefusedAndBitsKept) {
    const struct {
        const char* change;
        int want;
        const char* logged;
    } cases[] = {
        {"DELETE FROM data_atom WHERE id = 9", QRV_EINVDATA, "invalid number of DCL atoms read!"},
        {"UPDATE data_atom SET name = 'temperature' WHERE id = 2", QRV_EINVDATA,
         "invalid DCL atom name (expected: Temperature, got: temperature)"},
        {"UPDATE data_atom SET log_db = 2 WHERE id = 4", QRV_EINVDATA,
         "invalid DCL atom log cfg (expected valid number (0 or 1))"},
        {"UPDATE data_atom SET id = 10 WHERE id = 9", QRV_EINVDATA,
         "invalid DCL atom ID (expected: 9, got: 10)"},
        {"UPDATE data_atom SET log_stream = 0, log_db = NULL WHERE id = 5", 0, nullptr},
    };
    // Each case starts from the restored table, and dcl_init must accept it first. A refusal
    // afterwards can then come only from the one change.
    for (const auto& c : cases) {
        ASSERT_TRUE(testdb_exec(db, "DELETE FROM data_atom"));
        ASSERT_TRUE(testdb_exec(db, restore));
        ASSERT_EQ(dcl_init(db), 0);
        ASSERT_TRUE(testdb_exec(db, c.change));
        EXPECT_EQ(dcl_init(db), c.want) << c.change;
        if (c.logged) {
            EXPECT_EQ(with(c.logged).size(), 1u) << c.change;
        }
    }
    // These checks read what the last case loaded, so the accepted case has to stay last. For id 5
    // the 0 in log_stream clears the stream bit, while the NULL in log_db counts like a 1.
    EXPECT_EQ(dcl_id_logcfg[5], DCL_DB_EXPORT | DCL_FILE_EXPORT)
        << "NULL leaves the database and file bits";
    EXPECT_EQ(dcl_id_logcfg[4], DCL_STREAM_EXPORT | DCL_DB_EXPORT | DCL_FILE_EXPORT);
}
