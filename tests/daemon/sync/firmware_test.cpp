/* firmware_test.cpp -- the real tavikwd on the fixture configuration with
 * automatic firmware download on: an ICR OS version entered as the user
 * interface enters it is read, queued, fetched by the shipped download
 * script from a loopback mirror (Python's http.server) and marked available
 * in its row. */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "httpserve.h"
#include "rundaemon.h"
#include "testdb.h"

namespace {

TEST(Firmware, EnteredVersionIsDownloadedAndAvailable) {
    MYSQL* db = testdb_connect();
    ASSERT_NE(db, nullptr);
    daemon_db_reset(db);
    TempDir tmp;
    const std::string www = tmp.path + "/www", store = tmp.path + "/fw";
    std::filesystem::create_directories(www + "/icr/6.4.2");
    write_file(www + "/icr/6.4.2/files.txt", "ICR-3200-v6.4.2.bin\nICR-4400-v6.4.2.bin\n");
    write_file(www + "/icr/6.4.2/ICR-3200-v6.4.2.bin", "image 3200");
    write_file(www + "/icr/6.4.2/ICR-4400-v6.4.2.bin", "image 4400");
    HttpServe mirror(www);
    ASSERT_TRUE(port_accepts(mirror.port));

    RunDaemon d({{"SRVDIR_FW", "\"" + store + "\""},
                 {"FW_DOWNLOAD_URL", "\"" + mirror.url() + "/icr\""}});
    write_file(d.conf.path + "/tavikw.ini", "FIRMWARE_AUTODOWNLOAD=1\nSERVICE_TTL=24\n");
    d.start();
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();

    testdb_exec(db, "INSERT INTO device_os_versions (os_type, description) VALUES (3, '6.4.2')");
    const std::string id = testdb_value(db, "SELECT LAST_INSERT_ID()");
    /* Read within 16 main-loop cycles of 512 ms, queued at once, then fetched. */
    std::string available;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while ((available = testdb_value(db, "SELECT available FROM device_os_versions WHERE id = " +
                                             id)) != "1" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(available, "1") << d.log();
    EXPECT_EQ(read_file(store + "/conelos/6.4.2/ICR-4400-v6.4.2.bin"), "image 4400");
    EXPECT_TRUE(std::filesystem::exists(store + "/conelos/6.4.2/.download_complete"));
    EXPECT_NE(d.log().find("FW 6.4.2 download: 2 files were downloaded."), std::string::npos);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20), 0);
    mysql_close(db);
}

} // namespace
