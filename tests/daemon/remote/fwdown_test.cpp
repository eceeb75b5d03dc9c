/* fwdown_test.cpp -- the versions others entered into device_os_versions
 * read into the registry; the ICR OS firmware download: the script's output read
 * into a file count (result lines among noise, an empty prefix, lines far
 * too long, a script that never ends), versions refused before anything
 * runs, and the download thread driving the shipped download script, which
 * fetches with curl from Python's http.server on loopback, on the private
 * MariaDB: a complete download made available in memory and in its row, a
 * missing one counted as failed, requests that find no entry touching none;
 * the agent packages loaded row by row. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/logfile.h"
#include "../store/osver_util.h"
#include "fwdown.h"
#include "httpserve.h"
#include "queue.h"
#include "testdb.h"
#include "threads.h"

namespace {

namespace fs = std::filesystem;

// Given to the daemon as T_SCRRES_PREF and written into the script's base_defs, so that both sides
// agree on which output lines carry a count. The cases below spell the same text out in their
// output and must change with it.
const char* const PREFIX = "TAVIKW_RESULT:";
const char* const MARKER = ".download_complete";

// Base of the other fixtures here. It gives every test a temporary home with a firmware store
// below it, sets the options by hand and empties the version registry before and after. Tests
// without the thread put a shell script in cfg_fwdc with standin() and call conel_fw_download()
// directly.
class FwDown : public LogFileTest {
  protected:
    TempDir home;
    // Built from home.path, so home has to stay declared before it.
    std::string store = home.path + "/fw";

    // The ASSERT leaves only this helper when an option is refused; the test is marked failed but
    // its caller runs on.
    static void set(int level, const std::string& line) {
        ASSERT_GE(process_cfg_keyval_string((T_quvex_option_levels)level, line.c_str()), 0) << line;
    }
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_FWUPD] = QDL_DEBUG;
        g_config_legacy_read = 1;
        g_config_read = 1;
        set(QOF_LVL_DEFS, "TAVIKW_DBN=" TESTDB_NAME);
        set(QOF_LVL_DEFS, "DBPASS=" TESTDB_PASS);
        set(QOF_LVL_DEFS, "SRVDIR_FW=" + store);
        set(QOF_LVL_DEFS, std::string("FWDOWN_COMPLETE=") + MARKER);
        set(QOF_LVL_DEFS, std::string("T_SCRRES_PREF=") + PREFIX);
        set(QOF_LVL_CONFIG, "FIRMWARE_AUTODOWNLOAD=1");
        // Just the family's directory is made here. A version's directory is left to the script,
        // so that a test can take its absence as proof that nothing was fetched.
        fs::create_directories(store + "/conelos");
        // The limit is a global that one test lowers to 2 seconds. It is set here and again in
        // TearDown so that the short value does not reach other tests.
        fwdown_time_limit = FWDOWN_TIME_LIMIT;
        osver_reset();
    }
    // The registry belongs to the process and not to the fixture, so entries left in it would show
    // up as known versions in the next test.
    void TearDown() override {
        osver_reset();
        fwdown_time_limit = FWDOWN_TIME_LIMIT;
        LogFileTest::TearDown();
    }
    /* cfg_fwdc becomes a shell script of the given body; it leaves "ran". */
    void standin(const std::string& body) {
        const std::string path = home.path + "/standin.sh";
        // The script appends its first argument to "ran" before the body runs, so the file exists
        // as soon as a script has started, whatever the body does afterwards.
        write_file(path, "#!/bin/sh\necho \"$1\" >> '" + home.path + "/ran'\n" + body);
        chmod(path.c_str(), 0755);
        snprintf(cfg_fwdc, sizeof cfg_fwdc, "%s", path.c_str());
    }
    // Shell text that makes the version's directory and an empty marker in it, the sign of a
    // complete download. It ends with a newline and can simply be appended to a script body.
    std::string marker_cmd(const std::string& version) {
        return "mkdir -p '" + store + "/conelos/" + version + "' && : > '" + store + "/conelos/" +
               version + "/" + MARKER + "'\n";
    }
};

// Counts are added up over the lines that begin with the prefix. In the first case 2 and 3 give 5,
// because "said TAVIKW_RESULT:7" has the prefix in the middle. In the second, 2, 3 and 4 give 9
// although the last line has no newline. A number too big to hold ends at FWDOWN_COUNT_MAX.
TEST_F(FwDown, ResultLinesAndMarker) {
    const std::string longline(100000, 'x');
    const struct {
        const char* prefix;
        std::string out;
        // Whether the script leaves the completion marker. Without it a count of 2 gives
        // QRV_EPARMATCH and no count at all gives QRV_EFAIL. With it, missing or unreadable counts
        // are no error and the result is 0.
        bool marker;
        int result;
    } cases[] = {
        {PREFIX, "noise\nTAVIKW_RESULT:2\nsaid TAVIKW_RESULT:7\nTAVIKW_RESULT:3 files\n", true, 5},
        {"", "2\n3 files\nnoise\n4", true, 9},
        {PREFIX, "TAVIKW_RESULT:2\n", false, QRV_EPARMATCH},
        {PREFIX, "noise only\n", false, QRV_EFAIL},
        {PREFIX, "noise only\n", true, 0},
        {PREFIX, "TAVIKW_RESULT:x\nTAVIKW_RESULT:\n", true, 0},
        /* A line far beyond the bound is judged by its beginning. */
        {PREFIX, longline + "TAVIKW_RESULT:9\nTAVIKW_RESULT:4" + longline + "\n", true, 4},
        {PREFIX, "TAVIKW_RESULT:99999999999999999999\n", true, FWDOWN_COUNT_MAX},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Versions run from 6.3.1 to 6.3.8, one for each case. With a shared version, the marker
        // of an earlier case would make a later one without a marker look complete.
        const std::string version = "6.3." + std::to_string(++n);
        SCOPED_TRACE(version);
        set(QOF_LVL_DEFS, std::string("T_SCRRES_PREF=") + c.prefix);
        // The output goes through a file and cat, so that neither shell quoting nor a limit on the
        // length of arguments can change the lines of 100000 characters.
        write_file(home.path + "/out", c.out);
        standin("cat '" + home.path + "/out'\n" + (c.marker ? marker_cmd(version) : ""));
        EXPECT_EQ(conel_fw_download(version.c_str()), c.result);
    }
}

TEST_F(FwDown, RefusedVersionsRunNothing) {
    standin("echo TAVIKW_RESULT:1\n");
    for (const char* v : {"6.3.5;rm", "6 3", "/x", ".1", "6.3/..", "", "x6"})
        EXPECT_EQ(conel_fw_download(v), QRV_EINVAL) << v;
    EXPECT_EQ(conel_fw_download(nullptr), QRV_EINVAL);
    EXPECT_FALSE(fs::exists(home.path + "/ran"));
    // A well-formed version with a script path that does not exist. QRV_ETEXEC instead of
    // QRV_EINVAL shows that the version passed the check and that starting the script is what
    // failed.
    snprintf(cfg_fwdc, sizeof cfg_fwdc, "%s/none.sh", home.path.c_str());
    EXPECT_EQ(conel_fw_download("6.3.5"), QRV_ETEXEC);
}

TEST_F(FwDown, ScriptThatNeverEndsIsStopped) {
    // Seconds. Both sleeps last 60, so the script cannot end by itself within the 10 seconds
    // allowed below.
    fwdown_time_limit = 2;
    /* Its child holds the output open too: the whole group goes. */
    standin("echo TAVIKW_RESULT:1\nsleep 60 &\nsleep 60\n");
    auto t0 = std::chrono::steady_clock::now();
    // The count of 1 printed before the stop is kept, and no marker was left, so the result is
    // that of an incomplete download and not QRV_EFAIL.
    EXPECT_EQ(conel_fw_download("6.3.5"), QRV_EPARMATCH);
    // If just the shell were killed, the background sleep would keep the pipe open and a reader
    // waiting for its end would stay for about 60 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

/* The version reader against the private server. */
class OsRead : public FwDown {
  protected:
    // The test's own connection, used to enter rows. The reader under test gets db, which is
    // opened the way the daemon does it, so changing the schema of db leaves this one alone.
    MYSQL* peer = nullptr;
    MYSQL* db = nullptr;
    void SetUp() override {
        FwDown::SetUp();
        peer = testdb_connect();
        ASSERT_NE(peer, nullptr);
        // read_os_versions() returns how many versions it added, so rows of an earlier test would
        // spoil the expected numbers.
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE device_os_versions"));
        db = open_db("OsRead", "setup", QDL_ERR, 0);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an ASSERT ended SetUp early, so either connection
        // may still be null here.
        if (db)
            close_db("OsRead", "teardown", &db);
        if (peer)
            mysql_close(peer);
        FwDown::TearDown();
    }
    // Enters one row and returns its id. The text is placed in the statement as an SQL expression,
    // so callers bring their own quotes and can build a newline with CHAR(10). LAST_INSERT_ID() is
    // kept per connection, so it has to be asked on the one that made the insert.
    int row(int family, const std::string& text) {
        testdb_exec(peer, "INSERT INTO device_os_versions (os_type, description) VALUES (" +
                              std::to_string(family) + ", " + text + ")");
        return atoi(testdb_value(peer, "SELECT LAST_INSERT_ID()").c_str());
    }
};

TEST_F(OsRead, FamiliesBackwardsKnownAndHostile) {
    /* Known in memory already, under another id. */
    osver_add(OST_CONELOS, "6.2.0", 999);
    const int icr = row(OST_CONELOS, "'6.3.5'");
    row(OST_CONELOS, "'6.2.0'");
    const int zt = row(OST_ZTVEKAOS, "'2.1.7'");
    const int rut = row(OST_RUTOS, "'RUT9_R_00.07.06.1'");
    row(OST_OWRT, "'19.07.1'"); /* no family of these */
    // Entered as RutOS rows: a path leading upwards, a leading dot, a slash, a newline inside and
    // a text without any number. None of them may reach the registry.
    const char* const hostile[] = {"'../../x_00.07.06'", "'.6.3'", "'6.3/7'",
                                   "CONCAT('6.3.', CHAR(10), '1')", "'beta'"};
    for (const char* h : hostile)
        row(OST_RUTOS, h);
    row(OST_CONELOS, "'.6.4'");

    // Seven good or bad kinds of rows go in, and 3 count as added: 6.3.5, 2.1.7 and the RUT9 text.
    // 6.2.0 is known already, 19.07.1 belongs to a family that is not read, and the others are
    // refused.
    EXPECT_EQ(read_os_versions(db), 3);
    EXPECT_EQ(osver_list(OST_CONELOS), "6.3.5,6.2.0");
    EXPECT_EQ(osver_list(OST_ZTVEKAOS), "2.1.7");
    EXPECT_EQ(osver_list(OST_RUTOS), "RUT9_R_00.07.06.1");
    EXPECT_EQ(osver_list(OST_OWRT), "");
    EXPECT_EQ(find_osver(OST_CONELOS, "6.3.5", nullptr, nullptr)->db_value, icr);
    // The entry made beforehand keeps its id 999. Reading a row with the same text does not
    // replace it.
    EXPECT_EQ(find_osver(OST_CONELOS, "6.2.0", nullptr, nullptr)->db_value, 999);
    EXPECT_EQ(find_osver(OST_ZTVEKAOS, "2.1.7", nullptr, nullptr)->db_value, zt);
    const T_ost_entry* r = find_osver(OST_RUTOS, "RUT9_R_00.07.06.1", nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->db_value, rut);
    EXPECT_EQ(std::vector<int>(r->version, r->version + 4), (std::vector<int>{0, 7, 6, 1}));
    // Every refused text is logged exactly once. The newline appears as \x0a, so a text from the
    // database cannot start a log line of its own.
    for (const char* shown : {"../../x_00.07.06", ".6.3", "6.3/7", "6.3.\\x0a1", "beta", ".6.4"})
        EXPECT_EQ(
            with(std::string("Version \"") + shown + "\" from DB is not a valid version!").size(),
            1u)
            << shown;
    /* Nothing new the second time. */
    EXPECT_EQ(read_os_versions(db), 0);
    EXPECT_EQ(read_os_versions(nullptr), QRV_EINVAL);
}

TEST_F(OsRead, FailingQueryKeepsEarlierAdditions) {
    /* A schema of its own whose RutOS rows cannot be selected. */
    MYSQL* root = testdb_connect_as("root", nullptr);
    ASSERT_NE(root, nullptr);
    // The view makes one family fail while it is being read. For os_type 6 the inner SELECT finds
    // rows 3 and 4 where one value is allowed, which MariaDB reports as an error. Types 3 and 7
    // take the plain description and stay readable. The leading DROP clears what an interrupted
    // run may have left.
    for (const char* sql : {
             "DROP DATABASE IF EXISTS tavikw_osfail",
             "CREATE DATABASE tavikw_osfail",
             "CREATE TABLE tavikw_osfail.rows_ (id INT PRIMARY KEY, os_type INT, description "
             "VARCHAR(255))",
             "INSERT INTO tavikw_osfail.rows_ VALUES (1, 3, '6.3.5'), (2, 7, '2.1.7'), "
             "(3, 6, 'R_00.07.06'), (4, 6, 'R_00.07.07')",
             "CREATE VIEW tavikw_osfail.device_os_versions AS SELECT id, os_type, IF(os_type = "
             "6, (SELECT d.description FROM tavikw_osfail.rows_ d WHERE d.os_type = "
             "r.os_type), r.description) AS description FROM tavikw_osfail.rows_ r",
             "GRANT ALL PRIVILEGES ON tavikw_osfail.* TO '" TESTDB_USER "'@'localhost'",
         })
        ASSERT_TRUE(testdb_exec(root, sql));
    // Only the reader's connection moves to the new schema, so its unqualified table name now
    // finds the view.
    ASSERT_EQ(mysql_select_db(db, "tavikw_osfail"), 0);
    // The call reports the failure, yet the versions of the two families read before RutOS stay in
    // the registry. A caller must not take the error to mean that nothing was added.
    EXPECT_EQ(read_os_versions(db), QRV_EFAIL);
    EXPECT_EQ(osver_list(OST_CONELOS), "6.3.5");
    EXPECT_EQ(osver_list(OST_ZTVEKAOS), "2.1.7");
    EXPECT_EQ(osver_list(OST_RUTOS), "");
    EXPECT_EQ(with("Unable to get RutOS versions from DB").size(), 1u);
    testdb_exec(root, "DROP DATABASE tavikw_osfail");
    mysql_close(root);
}

/* The agent packages under BINDIR/agents: each row on its own. */
TEST_F(FwDown, PackagesLoadEachRowOnItsOwn) {
    const std::string agents = home.path + "/agents/";
    set(QOF_LVL_DEFS, "BINDIR=" + home.path);
    const char* const dirs[] = {"agent_advantech", "agent_owrt", "agent_linux", "agent_teltonika"};
    for (const char* d : dirs) {
        fs::create_directories(agents + d);
        // The NUL byte inside the content shows that a package is loaded by its size. Handling it
        // as a C string would cut it after the directory name.
        write_file(agents + d + "/atavikw_upgrade.tgz", std::string(d) + '\0' + "pkg");
    }
    /* The OpenWRT package missing: only its row is without content. */
    fs::remove(agents + "agent_owrt/atavikw_upgrade.tgz");
    // The counter lasts as long as the process, so the test compares it with its value at the
    // start and not with a fixed number.
    const int before = upg_packages_initialized;
    EXPECT_EQ(read_upg_packages(), QRV_EFAIL);
    // A load with even one package missing does not raise the counter, although the other rows did
    // get their content.
    EXPECT_EQ(upg_packages_initialized, before);
    EXPECT_EQ(with("Upgrade package " + agents + "agent_owrt/atavikw_upgrade.tgz cannot be found.")
                  .size(),
              1u);
    // Copies content_size bytes so that the NUL survives, and turns a null content into "(none)"
    // so that an unfilled row can be compared like the others.
    auto content = [](int row) {
        const T_served_file& f = served_files[row];
        return f.content ? std::string(f.content, f.content_size) : std::string("(none)");
    };
    // Four directories fill five rows: the agent_advantech package is expected in row 0 and again
    // in row 4. Row 1 is the removed agent_owrt package.
    const std::string want[SERVED_FILES] = {std::string("agent_advantech") + '\0' + "pkg", "(none)",
                                            std::string("agent_linux") + '\0' + "pkg",
                                            std::string("agent_teltonika") + '\0' + "pkg",
                                            std::string("agent_advantech") + '\0' + "pkg"};
    for (int row = 0; row < SERVED_FILES; row++)
        EXPECT_EQ(content(row), want[row]) << row;

    /* All there: a complete load, counted. */
    write_file(agents + "agent_owrt/atavikw_upgrade.tgz", "owrt");
    EXPECT_EQ(read_upg_packages(), 0);
    EXPECT_EQ(upg_packages_initialized, before + 1);
    EXPECT_EQ(content(1), "owrt");
}

/* The download thread on a real queue, with the shipped script fetching
 * from a loopback mirror, against the private server. */
class FwThread : public FwDown {
  protected:
    // Document root of the mirror. What mirror_version() writes here can be fetched by the script
    // at once.
    TempDir www;
    std::unique_ptr<HttpServe> mirror;
    T_thread_info rec{};
    pthread_t thread{};
    MYSQL* peer = nullptr;

    void SetUp() override {
        FwDown::SetUp();
        peer = testdb_connect();
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(testdb_exec(peer, "TRUNCATE TABLE device_os_versions"));
        mirror = std::make_unique<HttpServe>(www.path);
        ASSERT_TRUE(port_accepts(mirror->port));
        /* The script beside a base_defs of its own, as in a home directory. */
        fs::copy_file(TAVIK_SOURCE_DIR "/install/download_fw_advantech.sh",
                      home.path + "/download_fw_advantech.sh");
        // The script's own settings, with the same store, marker and prefix as the daemon has. If
        // they differed, the script would write to another place or the daemon would not recognise
        // the result. The URL ends in /icr, the directory that mirror_version() fills.
        write_file(home.path + "/base_defs", "SRVDIR_FW=\"" + store + "\"\nFWDOWN_COMPLETE=\"" +
                                                 MARKER + "\"\nT_SCRRES_PREF=\"" + PREFIX +
                                                 "\"\nFW_DOWNLOAD_URL=\"" + mirror->url() +
                                                 "/icr\"\n");
        snprintf(cfg_fwdc, sizeof cfg_fwdc, "%s/download_fw_advantech.sh", home.path.c_str());
        pthread_mutex_init(&rec.cond_lock, nullptr);
        pthread_cond_init(&rec.cond, nullptr);
        rec.q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, 24);
        // The thread works on rec from its start, so the mutex, the condition and the queue have
        // to be ready before it is created.
        ASSERT_EQ(pthread_create(&thread, nullptr, handle_fwd_requests, &rec), 0);
    }
    void TearDown() override {
        signal_thread_direct(&rec, STT_TERMINATE, 1);
        void* res = nullptr;
        // Joined before the queue is deleted and the mirror stopped, because the thread may use
        // both until it ends. What it returns is freed here.
        pthread_join(thread, &res);
        free(res);
        delete rec.q_ptr;
        mirror.reset();
        if (peer)
            mysql_close(peer);
        FwDown::TearDown();
    }
    /* A version the user interface entered: its row and its entry, queued. */
    T_ost_entry* entered(T_ost family, const char* text) {
        testdb_exec(peer, "INSERT INTO device_os_versions (os_type, description) VALUES (" +
                              std::to_string((int)family) + ", '" + text + "')");
        // The row comes first because the entry needs its id: the thread's result is later looked
        // up in the table by db_value.
        int id = atoi(testdb_value(peer, "SELECT LAST_INSERT_ID()").c_str());
        T_ver_mmp v{};
        create_ver_mmp(text, &v, 0, nullptr, 1);
        // The download thread is already running and looks versions up in the same registry, so
        // the entry is added under the lock.
        pthread_mutex_lock(&device_osver_lock);
        T_ost_entry* e = add_osver(family, text, v, id);
        pthread_mutex_unlock(&device_osver_lock);
        if (e)
            e->in_download_queue = 1;
        return e;
    }
    /* Posts a request and waits until the thread has taken it and is idle again. */
    void request(T_ost family, const char* text) {
        T_message m{};
        m.message_type = MSGT_DATA;
        m.content = family;
        m.content_p = text ? quvlib_strdup(text, nullptr) : nullptr;
        /* The thread enables its queue when it starts. */
        int rv;
        // Tries again for up to 500 times 10 ms, about 5 seconds, while the queue answers
        // QRV_ENOTREADY. Any other result ends the loop and is checked below.
        for (int i = 0; (rv = rec.q_ptr->msg_write(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC)) ==
                            QRV_ENOTREADY &&
                        i < 500;
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(rv, 0);
        // Sent after the message is in the queue, so that the thread finds work when it wakes.
        signal_thread_direct(&rec, STT_WORKREADY, 0);
        for (int i = 0; i < 1200; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            pthread_mutex_lock(&rec.cond_lock);
            // An idle state alone proves nothing, since the thread may not have woken yet. A
            // signal still pending or a message still queued shows that the request is open. The
            // loop gives up after 1200 times 25 ms, about 30 seconds.
            bool idle = rec.sft == SFT_IDLE && rec.stt == STT_NOSIGNAL;
            pthread_mutex_unlock(&rec.cond_lock);
            if (idle && !rec.q_ptr->check_anymsg())
                return;
        }
        ADD_FAILURE() << "request not handled";
    }
    // Puts a version on the mirror: the images and a files.txt naming them one per line. Each
    // image's content names its file and version, so a mixed-up download shows in a comparison.
    void mirror_version(const std::string& v, const std::vector<std::string>& files) {
        std::string list;
        fs::create_directories(www.path + "/icr/" + v);
        for (const auto& f : files) {
            write_file(www.path + "/icr/" + v + "/" + f, "image " + f + " of " + v);
            list += f + "\n";
        }
        write_file(www.path + "/icr/" + v + "/files.txt", list);
    }
    std::string row(const T_ost_entry* e) {
        return testdb_value(peer, "SELECT available FROM device_os_versions WHERE id = " +
                                      std::to_string(e->db_value));
    }
};

TEST_F(FwThread, DownloadMakesTheVersionAvailable) {
    mirror_version("6.3.5", {"ICR-3200-v6.3.5.bin", "ICR-4400-v6.3.5.bin"});
    T_ost_entry* ok = entered(OST_CONELOS, "6.3.5");
    // Never put on the mirror, so that its download has to fail.
    T_ost_entry* missing = entered(OST_CONELOS, "6.3.7");
    ASSERT_TRUE(ok && missing);

    request(OST_CONELOS, "6.3.5");
    EXPECT_EQ(ok->available.load(), 1);
    EXPECT_EQ(row(ok), "1");
    EXPECT_EQ(ok->in_download_queue.load(), 0);
    EXPECT_EQ(ok->down_fail_counter.load(), 0);
    const std::string dir = store + "/conelos/6.3.5/";
    EXPECT_EQ(read_file(dir + "ICR-3200-v6.3.5.bin"), "image ICR-3200-v6.3.5.bin of 6.3.5");
    EXPECT_TRUE(fs::exists(dir + MARKER));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Two images and the marker make 3. The 2 in the log line below counts the images alone.
    EXPECT_EQ(names.size(), 3u) << "no part file stays behind";
    EXPECT_EQ(with("FW 6.3.5 download: 2 files were downloaded.").size(), 1u);

    /* The mirror answers 404: nothing available, the fail counter raised. */
    request(OST_CONELOS, "6.3.7");
    EXPECT_EQ(missing->available.load(), 0);
    EXPECT_EQ(row(missing), "0");
    EXPECT_EQ(missing->down_fail_counter.load(), 1);
    EXPECT_EQ(missing->in_download_queue.load(), 0);
    // Without a marker, a later look at the store cannot take the failed version for a complete
    // one.
    EXPECT_FALSE(fs::exists(store + "/conelos/6.3.7/" + MARKER));
    EXPECT_EQ(with("Unable to download FW version 6.3.7.").size(), 1u);
}

TEST_F(FwThread, RequestsWithoutEntryTouchNone) {
    mirror_version("6.3.5", {"a.bin"});
    T_ost_entry* e = entered(OST_CONELOS, "6.3.5");
    // The same text as the entry above but in another family, so a lookup by text alone would
    // touch the wrong one.
    T_ost_entry* rut = entered(OST_RUTOS, "6.3.5");
    /* A text the registry holds but no script may be given. */
    const T_ver_mmp v = {6, 3, 5, 1};
    pthread_mutex_lock(&device_osver_lock);
    // Put in directly with its numbers given by hand and an id that belongs to no row.
    T_ost_entry* bad = add_osver(OST_CONELOS, "6.3.5;rm", v, 999);
    pthread_mutex_unlock(&device_osver_lock);
    ASSERT_TRUE(e && rut && bad);
    bad->in_download_queue = 1;

    const struct {
        T_ost family;
        const char* text;
        const char* line;
    } cases[] = {
        {OST_CONELOS, "9.9.9", "Invalid OS version - not found in memory."},
        {OST_RUTOS, "6.3.5", "Ignoring FW download request for unsupported device type (6)."},
        {OST_CONELOS, "", "Empty FW download request string. Ignoring."},
        {OST_CONELOS, nullptr, "Empty FW download request string. Ignoring."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Two cases share the empty request line, so the number of matches is taken before each
        // request and has to grow by one.
        const size_t before = with(c.line).size();
        request(c.family, c.text);
        EXPECT_EQ(with(c.line).size(), before + 1);
        // Still 1 after each of these requests: a request that is ignored must not dequeue an
        // entry it did not name properly.
        for (T_ost_entry* x : {e, rut})
            EXPECT_EQ(x->in_download_queue.load(), 1);
        EXPECT_EQ(e->available.load(), 0);
        EXPECT_EQ(e->down_fail_counter.load(), 0);
    }
    // The mirror does offer 6.3.5, so a wrongly started download would have left this directory.
    EXPECT_FALSE(fs::exists(store + "/conelos/6.3.5"));

    /* Refused before the script runs, and counted as failed. */
    request(OST_CONELOS, "6.3.5;rm");
    EXPECT_EQ(bad->down_fail_counter.load(), 1);
    EXPECT_EQ(bad->in_download_queue.load(), 0);

    /* Automatic download off: dequeued, nothing fetched, not counted. */
    set(QOF_LVL_CONFIG, "FIRMWARE_AUTODOWNLOAD=");
    // The same request would succeed with the option on, as the mirror has the version. The entry
    // leaves the queue without a raised fail counter, unlike the refused text above.
    request(OST_CONELOS, "6.3.5");
    EXPECT_EQ(with("Skipping FW download as automatic FW download is disabled").size(), 1u);
    EXPECT_EQ(e->in_download_queue.load(), 0);
    EXPECT_EQ(e->available.load(), 0);
    EXPECT_EQ(e->down_fail_counter.load(), 0);
    EXPECT_FALSE(fs::exists(store + "/conelos/6.3.5"));
}

} // namespace
