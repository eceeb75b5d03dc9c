/* events_test.cpp -- event rows written into log_events, read back from the
 * private server: defaults, counters, cut texts, hostile texts, failures. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../lib/logfile.h"
#include "events.h"
#include "testdb.h"

namespace {

// Stores events through save_event, save_event_data and save_m_events on a live server and reads
// log_events back with SQL, so expectations are on stored rows and not on statement text. The
// fixture notes the highest id in mark at set-up, and rows() and last_msg() look past it, which
// keeps rows of earlier tests out of the results. A test that writes in stages moves mark forward
// between them. Refused or failed calls are checked by return code and by the lines that with()
// finds in the log.
#define FFFD "\xef\xbf\xbd" /* U+FFFD, the replacement character */

class Events : public LogFileTest {
  protected:
    MYSQL* db = nullptr;
    std::string mark;
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_ALERTS] = QDL_WARN;
        debuglevels[QDAL_DBQ] = QDL_ERR;
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        // MAX over an empty table is NULL; IFNULL turns it into 0, so the text still completes the
        // condition "id > 0".
        mark = testdb_value(db, "SELECT IFNULL(MAX(id), 0) FROM log_events");
    }
    void TearDown() override {
        // A fatal assertion in SetUp skips the test body but not TearDown, so db can still be null
        // here.
        if (db)
            mysql_close(db);
        LogFileTest::TearDown();
    }
    /* The rows written since SetUp, as "evtype,value,extra_id,msg,source|...". */
    std::string rows() {
        // The outer IFNULL gives "" when nothing was written. CONCAT_WS skips NULL arguments, so
        // the empty field in "1,0,0,,1" proves that msg is an empty text and not NULL.
        // GROUP_CONCAT is bounded by group_concat_max_len, so large batches are better checked by
        // aggregates.
        return testdb_value(
            db, "SELECT IFNULL(GROUP_CONCAT(CONCAT_WS(',', evtype, value, extra_id, msg, "
                "source) ORDER BY id SEPARATOR '|'), '') FROM log_events WHERE id > " +
                    mark);
    }
    std::string last_msg() {
        return testdb_value(db, "SELECT msg FROM log_events WHERE id > " + mark +
                                    " ORDER BY id DESC LIMIT 1");
    }
};

} // namespace

TEST_F(Events, OneRowForms) {
    EXPECT_EQ(save_event(db, EVENT_START), 1);
    EXPECT_EQ(save_event_data(db, EVENT_ALERT, 17, 1, nullptr), 1);
    EXPECT_EQ(save_event_data(db, EVENT_DEVDEL, 5, 3,
                              "Device was deleted by user, cloning was invalidated."),
              1);
    EXPECT_EQ(rows(),
              "1,0,0,,1|6,17,1,,1|14,5,3,Device was deleted by user, cloning was invalidated.,1");
}

TEST_F(Events, CountersSayHowArraysAreRead) {
    int values[] = {4, 5, 6};
    int val2s[] = {9};
    const char* msgs[] = {"ABCD", "BCDF", "CDFG"};
    // The three counters belong to values, val2s and msgs in that order. A counter of 3 pairs
    // element i with row i; a counter of 0 means no array, and the column is stored as 0.
    EXPECT_EQ(save_m_events(db, EVENT_NEWDEV, 3, 0, 3, values, nullptr, msgs), 3);
    EXPECT_EQ(rows(), "4,4,0,ABCD,1|4,5,0,BCDF,1|4,6,0,CDFG,1");
    mark = testdb_value(db, "SELECT MAX(id) FROM log_events");
    EXPECT_EQ(save_m_events(db, EVENT_NEWFW, 1, 1, 3, values, val2s, msgs), 3);
    EXPECT_EQ(rows(), "5,4,9,ABCD,1|5,4,9,BCDF,1|5,4,9,CDFG,1")
        << "a counter of 1 repeats element 0";

    /* A registration batch goes out in one statement. */
    mark = testdb_value(db, "SELECT MAX(id) FROM log_events");
    std::vector<int> devs(1000);
    std::vector<std::string> ids(1000);
    // These pointers borrow from ids, which already has its full size; growing or changing ids
    // before the call would leave them dangling.
    std::vector<const char*> idp(1000);
    for (int i = 0; i < 1000; i++) {
        devs[i] = i + 1;
        ids[i] = "D" + std::to_string(i);
        idp[i] = ids[i].c_str();
    }
    EXPECT_EQ(save_m_events(db, EVENT_NEWDEV, 1000, 0, 1000, devs.data(), nullptr, idp.data()),
              1000);
    // The sum of 1 to 1000 is 1000 * 1001 / 2 = 500500. MAX(msg) compares texts, and D999 sorts
    // last among D0 to D999.
    EXPECT_EQ(
        testdb_value(db, "SELECT CONCAT(COUNT(*), ':', SUM(value), ':', MAX(msg)) FROM log_events "
                         "WHERE id > " +
                             mark),
        "1000:500500:D999");
}

TEST_F(Events, InconsistentCallsWriteNothing) {
    int values[] = {1, 2, 3};
    const char* msgs[] = {"a", "b"};
    // Three values against two messages: 2 is neither 0, 1 nor the row count, so no pairing
    // exists.
    EXPECT_EQ(save_m_events(db, EVENT_NEWDEV, 3, 0, 2, values, nullptr, msgs), QRV_EINVAL);
    EXPECT_EQ(save_m_events(db, EVENT_NEWDEV, 2, 0, 0, nullptr, nullptr, nullptr), QRV_EINVAL)
        << "a counter without its array";
    EXPECT_EQ(save_m_events(db, EVENT_NEWDEV, -1, 0, 0, values, nullptr, nullptr), QRV_EINVAL);
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(with("Inconsistent event counters").size(), 3u);

    EXPECT_EQ(save_event(nullptr, EVENT_SHUT), QRV_EINVAL);
    // The line names save_m_events although save_event was called: the short form ends in the same
    // function and its connection check.
    EXPECT_EQ(with("save_m_events called with invalid DB connection.").size(), 1u);
}

TEST_F(Events, TextsAreCutToSixtyFourCharacters) {
    // The limit counts characters, not bytes: 70 euro signs are 210 bytes and keep 64 signs, 192
    // bytes. An invalid sequence gives one U+FFFD per byte, so the two bytes of a cut euro sign
    // become two. The literal "a\x80" is split before "b" because b is a hex digit and would join
    // the escape.
    struct {
        std::string in, stored;
    } cases[] = {
        {repeat("x", 100), repeat("x", 64)},
        {repeat("x", 64), repeat("x", 64)},
        {repeat("\xe2\x82\xac", 70), repeat("\xe2\x82\xac", 64)},         /* 3-byte euro signs */
        {"a" + repeat("\xc3\xa9", 70), "a" + repeat("\xc3\xa9", 63)},     /* odd byte offset */
        {repeat("\xf0\x9f\x98\x80", 64), repeat("\xf0\x9f\x98\x80", 64)}, /* exactly the column */
        {repeat("'", 80), repeat("'", 64)},                               /* cut before escaping */
        /* bytes that are not UTF-8 become U+FFFD, counted as characters of the cut */
        {"v1.\xff\xfe", "v1." + repeat(FFFD, 2)},
        {"a\x80"
         "b",
         "a" FFFD "b"},                         /* lone continuation byte */
        {"\xc0\xaf", repeat(FFFD, 2)},          /* overlong '/' */
        {"\xed\xa0\x80", repeat(FFFD, 3)},      /* surrogate */
        {"\xf4\x90\x80\x80", repeat(FFFD, 4)},  /* above U+10FFFF */
        {"ab\xe2\x82", "ab" + repeat(FFFD, 2)}, /* cut short at the end */
        {repeat("\xff", 70), repeat(FFFD, 64)},
        {repeat("x", 63) + "\xc3", repeat("x", 63) + FFFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        // Fatal, because last_msg() would otherwise return the row of the previous case.
        ASSERT_EQ(save_event_data(db, EVENT_TUNUPD, 1, 2, c.in.c_str()), 1);
        EXPECT_EQ(last_msg(), c.stored);
    }
}

/* One bad text must not cost the other rows of its statement. */
TEST_F(Events, TextThatIsNotUtf8KeepsItsBatch) {
    int values[] = {1, 2, 3};
    const char* msgs[] = {"v1.0", "v1.\xff\xfe", "v1.2"};
    EXPECT_EQ(save_m_events(db, EVENT_NEWFW, 3, 0, 3, values, nullptr, msgs), 3);
    EXPECT_EQ(rows(), "5,1,0,v1.0,1|5,2,0,v1." FFFD FFFD ",1|5,3,0,v1.2,1");
}

/* Messages come from devices, version directories and the user interface. */
TEST_F(Events, HostileTextsAreStoredUnchangedInBothModes) {
    const std::vector<std::string> texts = {
        "it's",
        "\\",
        "\\'",
        "' OR 1=1 --",
        "\\' OR 1=1 -- ",
        "a\\0b",
        "'); DELETE FROM log_events; --",
        "\"q\"",
        "line\nbreak",
        "\x1a",
        "",
    };
    for (int nbe = 0; nbe <= 1; nbe++) {
        SCOPED_TRACE(nbe ? "NO_BACKSLASH_ESCAPES" : "backslash escapes");
        if (nbe) {
            // Appending keeps the other modes. The setting lasts as long as the connection, so the
            // backslash pass has to come first; the next test connects anew.
            ASSERT_TRUE(testdb_exec(db, "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, "
                                        "',NO_BACKSLASH_ESCAPES')"));
        }
        for (const std::string& t : texts) {
            SCOPED_TRACE(t);
            ASSERT_EQ(save_event_data(db, EVENT_NEWFW, 3, 0, t.c_str()), 1);
            EXPECT_EQ(last_msg(), t);
        }
        std::vector<const char*> p;
        for (const std::string& t : texts)
            p.push_back(t.c_str());
        std::string before = testdb_value(db, "SELECT MAX(id) FROM log_events");
        int one = 7;
        // The value counter of 1 repeats 7 for each text, and the whole set travels in one
        // statement. Rows are then matched to texts by their position in id order after before.
        ASSERT_EQ(save_m_events(db, EVENT_NEWFW, 1, 0, (int)p.size(), &one, nullptr, p.data()),
                  (int)p.size());
        for (size_t i = 0; i < texts.size(); i++)
            EXPECT_EQ(testdb_value(db, "SELECT msg FROM log_events WHERE id > " + before +
                                           " ORDER BY id LIMIT 1 OFFSET " + std::to_string(i)),
                      texts[i]);
    }
}

/* A failed statement is reported to the caller, not only logged. */
TEST_F(Events, FailedStatementIsReturned) {
    ASSERT_TRUE(testdb_exec(db, "RENAME TABLE log_events TO log_events_away"));
    // The result is kept and checked after the table has its name back, so a failed expectation
    // can't leave log_events renamed for later tests; rows() needs the table too.
    int r = save_event_data(db, EVENT_NOTICE, 2, 2, "Sanity fixes applied.");
    ASSERT_TRUE(testdb_exec(db, "RENAME TABLE log_events_away TO log_events"));
    EXPECT_EQ(r, QRV_EDBQ);
    EXPECT_EQ(with("Unable to push event(s) into the DB").size(), 1u);
    EXPECT_EQ(with("MySQL error: ").size(), 1u);
    EXPECT_EQ(rows(), "");
}
