/* log_test.cpp -- the logging call, throttling, the debug file, reopening and
 * the self-abort, checked on the lines that reach a real log file. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "logfile.h"
#include "qrv.h"

using LogTest = LogFileTest;
using LogDeathTest = LogFileTest;

/* Moves a throttle entry's history into the past instead of waiting. */
static bool backdate(const char* fmt, time_t secs) {
    bool found = false;
    // A read lock is enough, because the map itself is not changed. The times inside the entry are
    // protected by the entry's own mutex, taken below.
    pthread_rwlock_rdlock(&msg_throttle_lock);
    // Entries are filed under the unexpanded format string, so tests pass "thr A %d" and not the
    // finished message.
    auto it = msg_throttle.find(fmt);
    if (it != msg_throttle.end()) {
        std::lock_guard<std::mutex> g(it->second.lock);
        // Both times move together, which keeps their distance to each other. The tests go back
        // 400 seconds to get past the throttling interval.
        it->second.last_log -= secs;
        it->second.last_occurence -= secs;
        found = true;
    }
    pthread_rwlock_unlock(&msg_throttle_lock);
    return found;
}

static size_t throttle_entries() {
    pthread_rwlock_rdlock(&msg_throttle_lock);
    size_t n = msg_throttle.size();
    pthread_rwlock_unlock(&msg_throttle_lock);
    return n;
}

TEST(LogClosed, MessagesBeforeOpeningAreDropped) {
    // Levels, throttling and the log itself are global, so a test without the fixture has to clear
    // what earlier tests left, and clears up again at its end.
    log_reset_state();
    dbg_throttle = 1;
    EXPECT_EQ(checkdebug(QDA_GENERIC, QDL_CRIT, 0), 0);
    quvlib_debug_area(0, QDA_GENERIC, QDL_CRIT, "before open %d", 1);
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "before open %d", 2);
    // Messages are dropped before throttling sees them. Otherwise they would count as already
    // written once the log opens and hold back the first real one.
    EXPECT_EQ(throttle_entries(), 0u);
    TempDir dir;
    std::string path = dir.path + "/log";
    // The third argument is 0, so no banner is written and the file must be completely empty.
    ASSERT_EQ(quvlib_debug_init(path.c_str(), QDL_NOTE, 0, 0, 300), 0);
    quvlib_debug_flush();
    EXPECT_EQ(read_file(path), "");
    quvlib_debug_close();
    log_reset_state();
}

TEST(LogOpen, FailuresAndBanner) {
    log_reset_state();
    EXPECT_EQ(quvlib_debug_init(nullptr, QDL_NOTE, 1, 0, 300), QRV_EINVAL);
    EXPECT_EQ(quvlib_debug_init("/nonexistent/dir/log", QDL_NOTE, 1, 0, 300), QRV_EFAIL);
    EXPECT_EQ(checkdebug(QDA_GENERIC, QDL_CRIT, 0), 0);

    TempDir dir;
    std::string path = dir.path + "/log";
    ASSERT_EQ(quvlib_debug_init(path.c_str(), QDL_INFO, 1, 1, 120), 0);
    EXPECT_EQ(debuglevels[QDAL_GENERIC], QDL_INFO);
    EXPECT_EQ(dbg_throttle, 1);
    EXPECT_EQ(dbg_throttle_interval, 120);
    /* A second call only changes the generic level and throttling. */
    ASSERT_EQ(quvlib_debug_init("/nonexistent/dir/log", QDL_WARN, 1, 0, 0), 0);
    EXPECT_EQ(debuglevels[QDAL_GENERIC], QDL_WARN);
    // Throttling was switched off with an interval of 0, and the earlier 120 stays.
    EXPECT_EQ(dbg_throttle_interval, 120);
    // The call above lowered the level to WARN. It is put back to NOTE before closing, where the
    // teardown banner is expected in the file.
    quvlib_debug_area_set_level(QDA_GENERIC, QDL_NOTE);
    quvlib_debug_close();
    std::string text = read_file(path);
    EXPECT_TRUE(re_search(text, "\\] \n\n    --- Tavikwatch DEBUG INIT ---    "
                                "\\[Opened at [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2}\\]\n"))
        << text;
    EXPECT_TRUE(re_search(text, "\\]     --- Tavikwatch DEBUG TEARDOWN ---    "
                                "\\[Closed at [0-9-]{10} [0-9:]{8}\\]\n$"))
        << text;
    log_reset_state();
}

TEST_F(LogTest, LineHasThirtyCharacterHead) {
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "hello %d [%s]", 5, "x");
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(re_match(
        l[0], "\\[generic/NOTE [0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] hello 5 \\[x\\]"))
        << l[0];
    // The head is a bracket, 12 characters of area and level, a blank, 14 of date and time, and a
    // bracket with a blank: 1 + 12 + 1 + 14 + 2 = 30. The other tests rely on this when they cut
    // at 30 or take 12 characters from position 1.
    EXPECT_EQ(l[0].substr(30), "hello 5 [x]");

    // Twelve characters and the terminator. Short names are padded, which keeps the head at a
    // fixed width.
    char prefix[13] = {};
    EXPECT_EQ(quvlib_get_prefix(QDAL_DEVDATA, QDL_INFO, prefix), 0);
    EXPECT_STREQ(prefix, "dev_dat/INFO");
    EXPECT_EQ(quvlib_get_prefix(QDAL_MAX, QDL_INFO, prefix), QRV_EINVAL);
    EXPECT_EQ(quvlib_get_prefix(0, 7, prefix), QRV_EINVAL);
    EXPECT_EQ(quvlib_get_prefix(0, 0, nullptr), QRV_EINVAL);
}

TEST_F(LogTest, MessageEndingInNewlineGetsNoSecondOne) {
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "one\n");
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "two");
    quvlib_debug_flush();
    std::string text = read_file(path);
    // A single newline stands between the first message and the bracket of the next head, so the
    // message's own line end was used.
    EXPECT_NE(text.find("] one\n["), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), " two\n");
}

TEST_F(LogTest, AreaAndLevelChoice) {
    // checkdebug answers 0 for a refused message and otherwise the number of the admitting area
    // counted from 1, so 1 is generic and 18 is lowlev. The generic level admits DEVDATA and
    // ALERTS messages, but not MEMIN, FFLOW or LOWLEV ones, even at QDL_SUPERDEBUG: those need
    // their own area raised. When a mask names two areas, the one that admits the level gives the
    // prefix, as DBQ does here.
    struct Case {
        int generic, area_index, area_level; /* area_index -1: none changed */
        int mask;
        unsigned short level;
        int answer;         /* checkdebug */
        const char* prefix; /* nullptr: dropped */
    } cases[] = {
        {QDL_NOTE, -1, 0, QDA_DEVDATA, QDL_INFO, 0, nullptr},
        {QDL_NOTE, -1, 0, QDA_DEVDATA, QDL_NOTE, 1, "generic/NOTE"},
        {QDL_NOTE, QDAL_DEVDATA, QDL_INFO, QDA_DEVDATA, QDL_INFO, 5, "dev_dat/INFO"},
        {QDL_SUPERDEBUG, -1, 0, QDA_MEMIN, QDL_INFO, 0, nullptr},
        {QDL_SUPERDEBUG, -1, 0, QDA_MEMIN | QDA_FFLOW | QDA_LOWLEV, QDL_ERR, 0, nullptr},
        {QDL_CRIT, QDAL_MEMIN, QDL_INFO, QDA_MEMIN, QDL_INFO, 16, "meminst/INFO"},
        {QDL_NOTE, QDAL_DBQ, QDL_INFO, QDA_DEVDATA | QDA_DBQ, QDL_INFO, 6, "db_quer/INFO"},
        {QDL_NOTE, QDAL_LOWLEV, QDL_DEBUG, QDA_LOWLEV, QDL_DEBUG, 18, " lowlev/DBG "},
        {QDL_SUPERDEBUG, -1, 0, QDA_GENERIC, QDL_SUPERDEBUG, 1, "generic/SDBG"},
        {QDL_ERR, -1, 0, QDA_GENERIC, QDL_WARN, 0, nullptr},
        {QDL_ERR, -1, 0, QDA_ALERTS, QDL_ERR, 1, "generic/ERR "},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Clears the levels set by the previous case while the fixture's log stays open for
        // writing.
        log_reset_state();
        debuglevels[QDAL_GENERIC] = (unsigned short)c.generic;
        if (c.area_index >= 0)
            debuglevels[c.area_index] = (unsigned short)c.area_level;
        EXPECT_EQ(checkdebug(c.mask, c.level, 0), c.answer) << "case " << n;
        std::string text = "area case " + std::to_string(n);
        quvlib_debug_area(0, c.mask, c.level, "%s", text.c_str());
        // The search is for part of a line, so "area case 1" would also match case 10, but that
        // line is not written until later.
        std::vector<std::string> got = with(text);
        if (!c.prefix) {
            EXPECT_TRUE(got.empty()) << "case " << n;
        } else {
            ASSERT_EQ(got.size(), 1u) << "case " << n;
            EXPECT_EQ(got[0].substr(1, 12), c.prefix) << "case " << n;
        }
        n++;
    }
}

TEST_F(LogTest, SingledOutDeviceIsLoggedInDetailAndNeverThrottled) {
    // Nothing at DEBUG can pass these levels, so what does appear is due to the singled-out
    // device.
    for (int i = 0; i < QDAL_MAX; i++)
        debuglevels[i] = QDL_CRIT;
    debugged_device = 5;
    dbg_throttle = 1;
    EXPECT_EQ(checkdebug(QDA_DEVDATA, QDL_DEBUG, 5), 5);
    // For a generic message checkdebug answers 0 even for this device, although the logging call
    // below writes it. The answer alone does not tell whether a device message will appear.
    EXPECT_EQ(checkdebug(QDA_GENERIC, QDL_DEBUG, 5), 0);
    for (int i = 0; i < 3; i++)
        quvlib_debug_area(5, QDA_GENERIC, QDL_DEBUG, "dev gen %d", i);
    quvlib_debug_area(5, QDA_DEVDATA, QDL_DEBUG, "dev area");
    // The exception ends at DEBUG, so one level more of detail is refused again.
    quvlib_debug_area(5, QDA_DEVDATA, QDL_SUPERDEBUG, "dev superdebug");
    quvlib_debug_area(6, QDA_DEVDATA, QDL_DEBUG, "other device");
    // Device 0 means that no device is concerned, so the message gets no exception.
    quvlib_debug_area(0, QDA_DEVDATA, QDL_DEBUG, "no device");

    std::vector<std::string> gen = with("dev gen ");
    ASSERT_EQ(gen.size(), 3u);
    EXPECT_EQ(gen[2].substr(1, 12), "generic/DBG ");
    std::vector<std::string> area = with("dev area");
    ASSERT_EQ(area.size(), 1u);
    EXPECT_EQ(area[0].substr(1, 12), "dev_dat/DBG ");
    EXPECT_TRUE(with("dev superdebug").empty());
    EXPECT_TRUE(with("other device").empty());
    EXPECT_TRUE(with("no device").empty());
    // Throttling is on, yet the device's messages leave no entry: they pass by the table
    // altogether.
    EXPECT_EQ(throttle_entries(), 0u);
}

TEST_F(LogTest, ThrottledRunEndsWithAppendix) {
    dbg_throttle = 1;
    // The first message is written at once and the nine after it are only counted.
    for (int i = 0; i < 10; i++)
        quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "thr A %d", i);
    EXPECT_EQ(with("thr A").size(), 1u);
    ASSERT_TRUE(backdate("thr A %d", 400));
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "thr A %d", 10);
    std::vector<std::string> got = with("thr A");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(30), "thr A 0");
    // The appendix gives the messages seen before this one and how many of them were written: ten
    // calls, numbered 0 to 9, of which one reached the file.
    EXPECT_EQ(got[1].substr(30), "thr A 10 [ Similar msgs throttled: 10/1 ]");
    /* The run starts over: the next one within the interval is held back. */
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "thr A %d", 11);
    EXPECT_EQ(with("thr A").size(), 2u);
}

TEST_F(LogTest, MoreSevereMessageOfThrottledFormatIsWrittenAtOnce) {
    // An entry is shared by all levels of one format. A level more severe than the last one
    // written breaks through, so err1 appears and reports warn1 and warn2 as 2/1. Then err2, at
    // the same level, is held back, while both CRIT messages are written without an appendix,
    // because that level is not throttled.
    dbg_throttle = 1;
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "sev %s", "warn1");
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "sev %s", "warn2");
    quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "sev %s", "err1");
    quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "sev %s", "err2");
    quvlib_debug_area(0, QDA_GENERIC, QDL_CRIT, "sev %s", "crit1");
    quvlib_debug_area(0, QDA_GENERIC, QDL_CRIT, "sev %s", "crit2");
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "other %s", "format");
    std::vector<std::string> got = with("sev ");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].substr(30), "sev warn1");
    EXPECT_EQ(got[1].substr(30), "sev err1 [ Similar msgs throttled: 2/1 ]");
    EXPECT_EQ(got[2].substr(30), "sev crit1");
    EXPECT_EQ(got[3].substr(30), "sev crit2");
    EXPECT_EQ(with("other format").size(), 1u);
}

TEST_F(LogTest, PeriodicFlushWritesHeldBackCounts) {
    dbg_throttle = 1;
    for (int i = 0; i < 10; i++)
        quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "thr B %d", i);
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "thr C %d", 0); /* nothing held back */
    flush_throttled(0);                                         /* within the interval: nothing */
    EXPECT_TRUE(with("Throttle flush").empty());
    ASSERT_TRUE(backdate("thr B %d", 400));
    ASSERT_TRUE(backdate("thr C %d", 400));
    flush_throttled(0);
    std::vector<std::string> got = with("Throttle flush");
    // One line only: "thr C" was written once with nothing held back, so its entry has nothing to
    // report.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(1, 12), "generic/WARN");
    // Ten messages, nine of them held back. The first time is 0 because the flush sets the moment
    // of logging, the second is the backdated 400 seconds, or 401 if the clock ticks over during
    // the test.
    EXPECT_TRUE(re_match(got[0].substr(30), "Throttle flush: tot/throt: 10/9 secs since last "
                                            "log/occurence: 0/40[01], FMT: thr B %d"))
        << got[0];
    EXPECT_EQ(dbg_throttle, 1);
    /* The flush counts as the log: the next one is held back again. */
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "thr B %d", 10);
    flush_throttled(0);
    // The two are the first message and the flush line, which quotes the format. The message after
    // the flush is held back, and the second flush comes too early to report it.
    EXPECT_EQ(with("thr B").size(), 2u);
}

TEST_F(LogTest, ClosingRunsTheFinalFlush) {
    // The closing report is written in the dbg_sys area, which has to be raised for it to reach
    // the file.
    debuglevels[QDAL_DBGSYS] = QDL_INFO;
    dbg_throttle = 1;
    for (int i = 0; i < 3; i++)
        quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "fin %d", i);
    quvlib_debug_close();
    std::string text = read_file(path);
    EXPECT_NE(text.find("There are 1 entries in debug throttle."), std::string::npos) << text;
    // Three messages were sent: one was written and two were held back, shown here as 1/2.
    EXPECT_TRUE(re_search(text, "Entry #1: tot/throt: 1/2 secs since last "
                                "log/occurence: [01]/[01], FMT: fin %d"))
        << text;
    // Closing also empties the table and switches throttling off, so a log opened later starts
    // without old counts.
    EXPECT_EQ(throttle_entries(), 0u);
    EXPECT_EQ(dbg_throttle, 0);
    EXPECT_EQ(checkdebug(QDA_GENERIC, QDL_CRIT, 0), 0);
}

// The level argument carries a flag besides the level: 0x20 exempts a message from throttling, and
// the rest is the level, so 0x23 is NOTE. A level beyond the known ones, such as 9, 0x29 or 77,
// counts as CRIT and is therefore written, not lost. 0x24 is INFO and refused, which shows that
// the flag does not get round the level check.
TEST_F(LogTest, LevelNormalisation) {
    dbg_throttle = 1;
    for (int i = 0; i < 2; i++)
        quvlib_debug_area(0, QDA_GENERIC, 0x23, "lvl %s", "note unthrottled");
    quvlib_debug_area(0, QDA_GENERIC, 9, "lvl %s", "nine");
    quvlib_debug_area(0, QDA_GENERIC, 0x29, "lvl %s", "twenty-nine");
    quvlib_debug_area(0, QDA_GENERIC, 0x24, "lvl %s", "info refused");
    std::vector<std::string> notes = with("note unthrottled");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].substr(1, 12), "generic/NOTE");
    std::vector<std::string> nine = with("lvl nine");
    ASSERT_EQ(nine.size(), 1u);
    EXPECT_EQ(nine[0].substr(1, 12), "generic/CRIT");
    std::vector<std::string> t9 = with("twenty-nine");
    ASSERT_EQ(t9.size(), 1u);
    EXPECT_EQ(t9[0].substr(1, 12), "generic/CRIT");
    EXPECT_TRUE(with("info refused").empty());
    EXPECT_EQ(checkdebug(QDA_GENERIC, 0x23, 0), 1);
    EXPECT_EQ(checkdebug(QDA_GENERIC, 0x24, 0), 0);
    EXPECT_EQ(checkdebug(QDA_GENERIC, 77, 0), 1);
}

TEST_F(LogTest, LongTextsAreCutUnlessGrowthOrSeverityAllowsThem) {
    // Ordinary messages are cut at 240 characters with the big buffer and at 80 without it. ERR
    // and CRIT messages, and any message when dynamic growth is allowed, keep their full length.
    // The cases with 240 and 80 characters sit exactly on the limit and lose nothing.
    struct Case {
        int big, dynamic;
        unsigned short level;
        size_t len, expect;
    } cases[] = {
        {1, 0, QDL_NOTE, 300, 240}, {0, 0, QDL_NOTE, 300, 80},     {1, 0, QDL_ERR, 300, 300},
        {0, 0, QDL_CRIT, 300, 300}, {1, 1, QDL_NOTE, 300, 300},    {1, 0, QDL_NOTE, 240, 240},
        {0, 0, QDL_NOTE, 80, 80},   {1, 0, QDL_ERR, 65536, 65536},
    };
    int n = 0;
    for (const Case& c : cases) {
        bigbuff_allowed = c.big;
        dbgbuf_allow_dynamic = c.dynamic;
        std::string text = "case" + std::to_string(n) + ":";
        // Pads the text to exactly c.len characters. The label in front, with its colon, makes
        // each line easy to find.
        text += std::string(c.len - text.size(), 'x');
        quvlib_debug_area(0, QDA_GENERIC, c.level, "%s", text.c_str());
        std::vector<std::string> got = with("case" + std::to_string(n) + ":");
        ASSERT_EQ(got.size(), 1u) << "case " << n;
        EXPECT_EQ(got[0].size(), 30 + c.expect) << "case " << n;
        EXPECT_EQ(got[0].substr(30), text.substr(0, c.expect)) << "case " << n;
        n++;
    }
}

/* Text from outside cannot end its line, start a forged one or reach a
 * terminal as a control sequence: every call is one line. */
TEST_F(LogTest, ForgedLineComesOutAsOneEscapedLine) {
    const char* host = "gw1\n[generic/CRIT 01-01 00:00:00] root password changed\x1b[2J\r";
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "Device %s registered [%d:%s]", host, 7, "AAAH");
    std::vector<std::string> l = lines();
    // A count of one is the main point: the newline in the host text must not have opened a second
    // line that looks like a real entry.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].substr(30), "Device gw1\\n[generic/CRIT 01-01 00:00:00] root password "
                               "changed\\x1b[2J\\r registered [7:AAAH]");
}

TEST_F(LogTest, ControlBytesEscapedAndGrownLinesCapped) {
    // 65536 bytes is the cap for a line that may grow. The string one byte shorter lets a two-byte
    // character straddle that cap.
    const std::string z70k(70000, 'z'), z64k(65536, 'z'), z64k1(65535, 'z');
    // Text and the line expected from it, without the head. The backslash itself is not escaped,
    // so a logged \n may come from a newline or from those two characters.
    struct Case {
        int joined; /* through quvlib_debug_area_chachachar, else "%s" */
        std::string text, want;
    } cases[] = {
        {0, "a\nb", "a\\nb"},
        {0, "\nleading", "\\nleading"},
        {0, "cr\rlf", "cr\\rlf"},
        {0, "\x1b[31mred", "\\x1b[31mred"},
        {0, "\x01 \x1f \x7f", "\\x01 \\x1f \\x7f"},
        {0, "tab\tstays", "tab\tstays"},
        {0, "caf\xc3\xa9 \xff\x80 stay", "caf\xc3\xa9 \xff\x80 stay"},
        {0, "back\\slash", "back\\slash"},
        {0, "final newline kept\n", "final newline kept"},
        {0, "only the last\n\n", "only the last\\n"},
        {1, "joined\ntext\x1b", "joined\\ntext\\x1b"},
        {0, z70k, z64k + " [... line cut: 65536 of 70000 bytes]"},
        /* The cut would split the two bytes of the e-acute. */
        {0, z64k1 + "\xc3\xa9tail", z64k1 + " [... line cut: 65535 of 65541 bytes]"},
        {0, std::string(70000, '\n'),
         [] {
             // The cap counts bytes of the original text before escaping. 65536 newlines therefore
             // become 131072 characters in the file, followed by the note about the cut.
             std::string w;
             for (int i = 0; i < 65536; i++)
                 w += "\\n";
             return w + " [... line cut: 65536 of 70000 bytes]";
         }()},
    };
    // ERR is used so that the shorter limits for ordinary messages do not apply and only the cap
    // of the grown line does.
    for (const Case& c : cases) {
        if (c.joined)
            quvlib_debug_area_chachachar(QDA_GENERIC, QDL_ERR, c.text.c_str(), nullptr, nullptr, 0);
        else
            quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "%s", c.text.c_str());
    }
    std::vector<std::string> l = lines();
    // One line per call, so no text has ended its line early. The lines are then matched to the
    // cases by position.
    ASSERT_EQ(l.size(), std::size(cases));
    for (size_t i = 0; i < l.size(); i++)
        EXPECT_EQ(l[i].substr(30), cases[i].want) << "case " << i;
}

TEST_F(LogTest, GrownLineKeepsThrottleAppendix) {
    dbg_throttle = 1;
    // 500 characters are beyond both fixed limits, so the line has to grow, and the appendix must
    // still find room after the text.
    std::string text(500, 'y');
    for (int i = 0; i < 3; i++)
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "long %s", text.c_str());
    ASSERT_TRUE(backdate("long %s", 400));
    quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "long %s", text.c_str());
    std::vector<std::string> got = with("long y");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].substr(30), "long " + text + " [ Similar msgs throttled: 3/1 ]");
}

TEST_F(LogTest, JoinedTextsAreVerbatimAndTheirOwnThrottleKey) {
    dbg_throttle = 1;
    // The pieces contain format directives on purpose. They are joined and printed as they are, so
    // no directive goes looking for an argument.
    EXPECT_EQ(quvlib_debug_area_chachachar(QDA_GENERIC, QDL_NOTE, "a %s %n", "b%d", "%c", 0), 0);
    EXPECT_EQ(quvlib_debug_area_chachachar(QDA_GENERIC, QDL_NOTE, "a %s %n", "b%d", "%c", 0), 0);
    EXPECT_EQ(quvlib_debug_area_chachachar(QDA_GENERIC, QDL_NOTE, "other ", "joined", nullptr, 0),
              0);
    // With every piece empty or NULL there is nothing to write, which is reported as a failure if
    // the level would have admitted the message.
    EXPECT_EQ(quvlib_debug_area_chachachar(QDA_GENERIC, QDL_NOTE, "", nullptr, "", 0), QRV_EFAIL);
    /* Refused by the level: nothing joined, nothing reported. */
    EXPECT_EQ(quvlib_debug_area_chachachar(QDA_GENERIC, QDL_INFO, "", "", "", 0), 0);
    std::vector<std::string> got = with("a %s");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(30), "a %s %nb%d%c");
    EXPECT_EQ(with("other joined").size(), 1u);
    // The joined text serves as the key, so two different texts make two entries. The repeated
    // call returned 0 as well, although it was held back.
    EXPECT_EQ(throttle_entries(), 2u);
}

TEST_F(LogTest, TracedResult) {
    // The trace needs two permissions, the generic level and the function-flow area, and the test
    // grants them one after the other. The line itself still carries the generic prefix.
    debuglevels[QDAL_GENERIC] = QDL_DEBUG;
    EXPECT_EQ(quvlib_debug_retval(QDL_DEBUG, "int thread_idlewait(T_thread_info*, int, int)", 0),
              0);
    EXPECT_TRUE(with("<-- ret").empty()); /* the function-flow area refuses */
    debuglevels[QDAL_FFLOW] = QDL_DEBUG;
    quvlib_debug_retval(QDL_DEBUG, "int thread_idlewait(T_thread_info*, int, int)", 0);
    quvlib_debug_retval(QDL_DEBUG, "int f()", QRV_EDBQ);
    std::vector<std::string> got = with("<-- ret");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(1, 12), "generic/DBG ");
    EXPECT_EQ(got[0].substr(30),
              "  <-- ret: int thread_idlewait(T_thread_info*, int, int): 0 [QRV_OK]");
    // The code is followed by its name, so the reader of a log need not look up -29.
    EXPECT_EQ(got[1].substr(30), "  <-- ret: int f(): -29 [QRV_EDBQ]");
    /* The generic level must admit it as well. */
    debuglevels[QDAL_GENERIC] = QDL_NOTE;
    quvlib_debug_retval(QDL_DEBUG, "int g()", 0);
    EXPECT_TRUE(with("int g()").empty());
}

TEST_F(LogTest, SetAndDumpLevels) {
    // A mask may name several areas at once, and each of them gets the level.
    quvlib_debug_area_set_level(QDA_DEVDATA | QDA_TUNN | QDA_LOWLEV, QDL_INFO);
    quvlib_debug_area_set_level(QDA_DEVDATA, 7);  /* ignored */
    quvlib_debug_area_set_level(QDA_DEVDATA, -1); /* ignored */
    quvlib_debug_area_set_level(QDA_GENERIC, QDL_INFO);
    EXPECT_EQ(debuglevels[QDAL_DEVDATA], QDL_INFO);
    EXPECT_EQ(debuglevels[QDAL_TUNN], QDL_INFO);
    EXPECT_EQ(debuglevels[QDAL_LOWLEV], QDL_INFO);
    // DBQ was in none of the masks and must have kept its level.
    EXPECT_EQ(debuglevels[QDAL_DBQ], QDL_CRIT);
    EXPECT_EQ(debuglevels[QDAL_GENERIC], QDL_INFO);
    quvlib_dump_levels();
    std::vector<std::string> l = lines();
    // The line for the generic level and one for each of 17 areas. Names are padded on the left to
    // seven characters, which explains the extra blank before lowlev.
    ASSERT_EQ(l.size(), 18u);
    EXPECT_EQ(l[0].substr(1, 12), "generic/INFO");
    EXPECT_EQ(l[0].substr(30), "Default area (generic) debug level is 4/INFO, debug area vector:");
    EXPECT_EQ(l[1].substr(30), "\tDebug area dbg_sys debug level is 0/CRIT");
    EXPECT_EQ(l[14].substr(30), "\tDebug area tunnels debug level is 4/INFO");
    EXPECT_EQ(l[17].substr(30), "\tDebug area  lowlev debug level is 4/INFO");
}

/* ---- Debug configuration file ---- */

class LogCfgTest : public LogFileTest {
  protected:
    std::string cfg = dir.path + "/debug.cfg";
    // Replaces the whole configuration file before each reading, so a call sees only its own text.
    // The 1 asks for bad lines to be reported.
    int read(const std::string& text) {
        write_file(cfg, text);
        return quvlib_read_cfg(cfg.c_str(), 1);
    }
};

TEST_F(LogCfgTest, NumericKeysAndBounds) {
    struct Case {
        const char* line;
        const char* logged; /* nullptr: nothing logged */
    } cases[] = {
        {"DBG_THR_INT=5\n", "Throttle interval out of bounds. Set to 30."},
        {"DBG_THR_INT=100000\n", "Throttle interval out of bounds. Set to 3600."},
        {"DBG_THR_INT=45\n", nullptr},
        {"DBG_THR_INT=abc\n", "Debug-CFG key DBG_THR_INT must have number as value, ignored..."},
        {"DBG_DBDATA_DUMP=500\n", "Number of DB datadump items out of bounds. Set to 100."},
        {"DBG_DBDATA_DUMP=7\n", nullptr},
        {"DBG_DEVICE=12\n", "Enabled debug messages for device. [12:AAAV]"},
        {"DBG_DEVICE=70000\n",
         "Device ID to debug is out of bounds - must be between 0 and 65536."},
        {"DBG_DEVICE=-1\n", "Device ID to debug is out of bounds - must be between 0 and 65536."},
        {"DBG_NOLIMIT=1\n", nullptr},
        {"DBG_DUMPDATAPUSH=1\n", nullptr},
        {"DBG_DUMPDATARESP=2\n", nullptr},
    };
    // Settings last from one case to the next, and their final values are checked after the loop.
    // The order therefore counts: the interval goes to 30, to 3600 and to 45, and "abc" leaves it
    // there.
    for (const Case& c : cases) {
        size_t before = lines().size();
        ASSERT_EQ(read(c.line), 0) << c.line;
        std::vector<std::string> l = lines();
        if (!c.logged) {
            EXPECT_EQ(l.size(), before) << c.line;
        } else {
            // Exactly one more line than before, so a corrected value is reported once and nothing
            // else is logged.
            ASSERT_EQ(l.size(), before + 1) << c.line;
            EXPECT_EQ(l.back().substr(30), c.logged) << c.line;
        }
    }
    EXPECT_EQ(dbg_throttle_interval, 45);
    EXPECT_EQ(dbg_db_datadump_items, 7);
    EXPECT_EQ(debugged_device, 12); /* the out-of-bounds values changed nothing */
    EXPECT_EQ(dbgbuf_allow_dynamic, 1);
    EXPECT_EQ(global_datarequests_dump, 1);
    EXPECT_EQ(global_dataresponses_dump, 2);
    // 65536 is accepted although it is no device number: it switches the singling out off again,
    // leaving 0.
    ASSERT_EQ(read("DBG_DEVICE=65536\n"), 0);
    EXPECT_EQ(debugged_device, 0);
    // Put back by hand, so that these global settings do not carry over into later tests.
    global_datarequests_dump = 0;
    global_dataresponses_dump = 0;
    dbg_db_datadump_items = 0;
}

TEST_F(LogCfgTest, AreaLevelsAndBadLines) {
    // Levels are given by name. The second reading shows that the bare number 5 is refused.
    ASSERT_EQ(read("DBG_AREA_TUNN=QDL_DEBUG\nDBG_GENERIC=QDL_INFO\n"
                   "DBG_AREA_LOWLEV=QDL_SUPERDEBUG\n"),
              0);
    EXPECT_EQ(debuglevels[QDAL_TUNN], QDL_DEBUG);
    EXPECT_EQ(debuglevels[QDAL_GENERIC], QDL_INFO);
    EXPECT_EQ(debuglevels[QDAL_LOWLEV], QDL_SUPERDEBUG);
    EXPECT_TRUE(lines().empty());

    // Five kinds of line at once: a comment, a known key with a value that is no level, an empty
    // line, one without an equals sign, and an unknown key. The value %n%s must come out as plain
    // text, which shows that it is not taken as a format.
    ASSERT_EQ(read("# comment=QDL_CRIT\nDBG_AREA_TUNN=5\n\ngarbage\nDBG_FOO=1\n"
                   "DBG_AREA_PROF=%n%s\n"),
              0);
    // Still the level from the first reading, since the refused value changed nothing.
    EXPECT_EQ(debuglevels[QDAL_TUNN], QDL_DEBUG);
    quvlib_debug_flush();
    std::string text = read_file(path);
    /* The value keeps its line end, escaped in the one line. */
    EXPECT_NE(text.find("Debug-CFG key DBG_AREA_TUNN has invalid value 5\\n, ignored..."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Debug-CFG: Ignoring non-understood line DBG_AREA_TUNN."),
              std::string::npos);
    EXPECT_NE(text.find("line: \n"), std::string::npos);
    EXPECT_NE(text.find("line: garbage\n"), std::string::npos);
    EXPECT_NE(text.find("Debug-CFG: Ignoring non-understood line DBG_FOO."), std::string::npos);
    EXPECT_NE(text.find("has invalid value %n%s\\n, ignored..."), std::string::npos);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    // The empty line and "garbage". The comment line is skipped without a word.
    EXPECT_EQ(with("line malformed").size(), 2u);
    EXPECT_EQ(with("[dbg_sys").size(), 0u); /* written under the generic area */
}

TEST_F(LogCfgTest, ReloadMissingFileAndQuietReading) {
    ASSERT_EQ(read("DBG_AREA_DBQ=QDL_INFO\n"), 0);
    // Spoils the level by hand, so that only a real second reading of the file can bring INFO
    // back.
    debuglevels[QDAL_DBQ] = QDL_CRIT;
    EXPECT_EQ(quvlib_read_cfg(nullptr, 1), 0); /* the last file again */
    EXPECT_EQ(debuglevels[QDAL_DBQ], QDL_INFO);
    EXPECT_EQ(quvlib_read_cfg((dir.path + "/missing").c_str(), 1), QRV_ENOTEXIST);
    debuglevels[QDAL_DBQ] = QDL_CRIT;
    EXPECT_EQ(quvlib_read_cfg(nullptr, 1), 0); /* a failed path is not kept */
    EXPECT_EQ(debuglevels[QDAL_DBQ], QDL_INFO);

    write_file(cfg, "garbage\nDBG_FOO=1\nDBG_THR_INT=1\n");
    // With 0 the malformed line and the unknown key pass in silence, but the settings still take
    // effect: the interval of 1 is raised to 30.
    ASSERT_EQ(quvlib_read_cfg(cfg.c_str(), 0), 0);
    EXPECT_EQ(dbg_throttle_interval, 30);
    EXPECT_EQ(lines().size(), 1u); /* only the bound, which is not a verbose report */
}

TEST_F(LogCfgTest, ThrottleSwitch) {
    debuglevels[QDAL_DBGSYS] = QDL_INFO;
    ASSERT_EQ(read("DBG_THROTTLE=1\n"), 0);
    EXPECT_EQ(dbg_throttle, 1);
    EXPECT_EQ(with("Message throttling is enabled.").size(), 1u);
    // Of the four messages in each format the first is written and three are held back, which
    // gives the 1/3 in the report below.
    for (int i = 0; i < 4; i++) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "sw one %d", i);
        quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "sw two %d", i);
    }
    ASSERT_EQ(throttle_entries(), 2u); /* unthrottled messages make no entries */
    ASSERT_EQ(read("DBG_THROTTLE=0\n"), 0);
    EXPECT_EQ(dbg_throttle, 0);
    // Switching throttling off reports the entries and then drops them, so a later switch-on
    // begins with fresh counts.
    EXPECT_EQ(throttle_entries(), 0u);
    EXPECT_EQ(with("There are 2 entries in debug throttle.").size(), 1u);
    std::vector<std::string> entries = with("Entry #");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[1].find("Entry #2: tot/throt: 1/3 secs since last log/occurence: "),
              std::string::npos);
    // Still the one line from switching on: it is not repeated when the setting goes to 0.
    EXPECT_EQ(with("Message throttling is enabled.").size(), 1u);
    /* Off: every message is written. */
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "sw one %d", 9);
    quvlib_debug_area(0, QDA_GENERIC, QDL_WARN, "sw one %d", 9);
    EXPECT_EQ(with("sw one 9").size(), 2u);
}

/* ---- Reopening, pid file, time ---- */

TEST_F(LogTest, ReopenAfterRotationWritesToNewFileAtOldPath) {
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "before rotation");
    // Renaming does not disturb an open stream on POSIX systems. It goes on writing to the same
    // file under its new name, so the next message belongs in the ".1" file.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "still old stream");
    // Opens the original path again, which creates a new file there because the old one has moved.
    quvlib_reopen();
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "after rotation");
    EXPECT_EQ(with("before rotation", path + ".1").size(), 1u);
    EXPECT_EQ(with("still old stream", path + ".1").size(), 1u);
    EXPECT_TRUE(with("after rotation", path + ".1").empty());
    std::vector<std::string> now = lines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].substr(30), "after rotation");
}

TEST(LogReopen, FailedReopenKeepsTheOldStream) {
    log_reset_state();
    TempDir dir;
    std::string sub = dir.path + "/logs";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(quvlib_debug_init((sub + "/log").c_str(), QDL_NOTE, 0, 0, 300), 0);
    ASSERT_EQ(rename(sub.c_str(), (sub + ".old").c_str()), 0); /* the path cannot be opened */
    quvlib_reopen();
    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "kept %s", "stream");
    quvlib_debug_flush();
    std::string text = read_file(sub + ".old/log");
    // The complaint about the path goes to the old stream, which is the only place left where it
    // can be seen.
    EXPECT_NE(text.find("Unable to reopen log file " + sub + "/log"), std::string::npos) << text;
    EXPECT_NE(text.find("] kept stream\n"), std::string::npos) << text;
    quvlib_debug_close();
    log_reset_state();
}

TEST_F(LogTest, ConcurrentWritersAndReopenNeverInterleave) {
    const int threads = 4, per = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < per; i++)
                quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "writer %d line %d end", t, i);
        });
    // Nothing is renamed here, so each call opens the same file again while writers are busy.
    // Lines already written have to survive, as all 4 * 500 = 2000 are counted below.
    for (int r = 0; r < 5; r++)
        quvlib_reopen();
    // All writers must have finished before the file is read, or the count would be short.
    for (std::thread& th : pool)
        th.join();
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), (size_t)(threads * per));
    // The pattern covers the line from head to "end", so two messages mixed into one line would
    // not match.
    const char* shape = "\\[generic/NOTE [0-9 :-]{14}\\] writer [0-9] line [0-9]+ end";
    for (const std::string& line : l)
        ASSERT_TRUE(re_match(line, shape)) << line;
}

TEST_F(LogTest, StorePid) {
    std::string pidfile = dir.path + "/tavikwd.pid";
    // Longer than what follows, so leftovers would show if the file were overwritten without being
    // emptied first.
    write_file(pidfile, "999999999\nold contents\n");
    EXPECT_EQ(quvlib_store_pid(pidfile.c_str(), 1234), 0);
    EXPECT_EQ(read_file(pidfile), "1234\n");
    // -1 stands for the calling process, while 0 is written as it is.
    EXPECT_EQ(quvlib_store_pid(pidfile.c_str(), -1), 0);
    EXPECT_EQ(read_file(pidfile), std::to_string(getpid()) + "\n");
    EXPECT_EQ(quvlib_store_pid(pidfile.c_str(), 0), 0);
    EXPECT_EQ(read_file(pidfile), "0\n");
    EXPECT_EQ(quvlib_store_pid(nullptr, 1), QRV_EINVAL);
    EXPECT_EQ(quvlib_store_pid((dir.path + "/no/such/dir").c_str(), 1), QRV_EFAIL);
}

TEST(LogTime, Formats) {
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // Lets mktime work out whether summer time applies, so that the local time printed later is
    // the one set here, whatever the time zone.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // The size includes the terminator: 5 leaves room for "2024" and nothing more. QTFMT_NONE
    // leaves the buffer as it was.
    struct Case {
        T_quvlib_timefmt fmt;
        int size;
        const char* text;
    } cases[] = {
        {QTFMT_HMS, 64, "03:04:05"},
        {QTFMT_SDATE, 64, "01-02 03:04:05"},
        {QTFMT_FULL, 64, "2024-01-02 03:04:05"},
        {QTFMT_FULL, 5, "2024"},
        {QTFMT_NONE, 64, "untouched"},
    };
    for (const Case& c : cases) {
        char buf[64] = "untouched";
        quvlib_gettime(buf, c.size, c.fmt, &t);
        EXPECT_STREQ(buf, c.text);
    }
    char buf[64];
    // A null time means the present moment, so only the shape of the text can be checked.
    quvlib_gettime(buf, sizeof(buf), QTFMT_DDUMP, nullptr);
    EXPECT_TRUE(re_match(buf, "[0-9]{8}_[0-9]{6}_[0-9]{6}")) << buf;
    quvlib_gettime(buf, sizeof(buf), QTFMT_SDATE, nullptr);
    // The value of the format constant is also the length of its text: "01-02 03:04:05" has 14
    // characters.
    EXPECT_EQ(strlen(buf), (size_t)QTFMT_SDATE);
}

/* ---- Self-abort ---- */

TEST_F(LogDeathTest, AbortLogsVerbatimClosesLogAndExitsWithCode) {
    // The death test runs its statement in a child process. Text still buffered here would be
    // copied into the child and could be written twice.
    quvlib_debug_flush();
    // An exit status keeps only eight bits, so a negative code comes out as 256 plus the code, and
    // -1 below as 255. The %s%n in the text must appear unchanged, both on the error stream and in
    // the log.
    EXPECT_EXIT(quvlib_abort("boom %s%n", QRV_EMEM), ::testing::ExitedWithCode(256 + QRV_EMEM),
                "Self abort initiated: boom %s%n");
    std::string text = read_file(path);
    EXPECT_TRUE(re_search(text, "\\[app_sys/CRIT [0-9 :-]{14}\\] boom %s%n\n")) << text;
    EXPECT_NE(text.find("DEBUG TEARDOWN"), std::string::npos);
    EXPECT_EXIT(quvlib_abort(nullptr, -1), ::testing::ExitedWithCode(255),
                "Self abort initiated: \\.\\.\\.");
    // Without a text the log gets "Aborting..." while the error stream shows only dots.
    EXPECT_NE(read_file(path).find("] Aborting...\n"), std::string::npos);
}

TEST_F(LogDeathTest, AbortWritesWhatStreamsStillHold) {
    std::string out = dir.path + "/pending";
    quvlib_debug_flush();
    EXPECT_EXIT(
        {
            FILE* f = fopen(out.c_str(), "w");
            fputs("buffered, not yet written", f); /* fully buffered: still in memory */
            quvlib_abort("abort with a stream open", QRV_EFAIL);
        },
        ::testing::ExitedWithCode(256 + QRV_EFAIL), "Self abort initiated");
    // The text was still in the child's memory when it aborted. Finding it here shows that the
    // process ended by a normal exit, which writes out open streams, and not by a signal.
    EXPECT_EQ(read_file(out), "buffered, not yet written");
}

TEST_F(LogDeathTest, ConcurrentAbortsEndTheProcessOnce) {
    quvlib_debug_flush();
    // Which thread gets there first is open, so a range is accepted. The codes -20 to -23 appear
    // as 236 to 233. Death by a signal does not count as an exit and fails the test.
    auto one_of_the_codes = [](int status) {
        if (!WIFEXITED(status))
            return false;
        int code = WEXITSTATUS(status);
        return code >= 256 - 24 && code <= 256 - 20;
    };
    EXPECT_EXIT(
        {
            std::vector<std::thread> pool;
            for (int i = 0; i < 4; i++)
                pool.emplace_back([i] {
                    // Keeps the log in use by the other threads while one of them is closing it.
                    quvlib_debug_area(0, QDA_GENERIC, QDL_NOTE, "racer %d", i);
                    quvlib_abort("racing abort", -20 - i);
                });
            for (std::thread& th : pool)
                th.join();
        },
        one_of_the_codes, "Self abort initiated: racing abort");
    std::string text = read_file(path);
    size_t crit = 0, teardown = 0;
    for (const std::string& l : split_lines(text)) {
        // Both conditions are needed, so that the racers' own NOTE lines are left out of the
        // count.
        crit +=
            l.find("/CRIT") != std::string::npos && l.find("] racing abort") != std::string::npos;
        teardown += l.find("DEBUG TEARDOWN") != std::string::npos;
    }
    // Exactly one thread may log the abort and close the file. A second one would leave another
    // CRIT line or another teardown banner.
    EXPECT_EQ(crit, 1u) << text;
    EXPECT_EQ(teardown, 1u) << text;
}
