/* osver_test.cpp -- the version registry without a database: version texts,
 * comparison, families, the firmware store's completion check, the device
 * firmware file look-up with forged names, and lock-free readers while
 * versions are added and marks change. */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../lib/logfile.h"
#include "osver_util.h"
#include "registry.h"
#include "simpletables.h"

// Checks the path from a version text to a firmware file. parse_fwver turns text into numbers,
// osver_add and add_osver put entries into the per-family lists of os_versions, and the two
// look-ups then search the firmware directories for a matching file. The registry, the device
// arrays and the file name table are shared by the whole process, so the fixtures reset what they
// use before and after each test, and the thread test, which has no fixture, resets the registry
// itself. The last tests look at the registry alone, under concurrent readers and when one family
// is full.
TEST(OsVersion, ParseFwver) {
    const struct {
        std::string text;
        int backwards;
        const char* result; /* NULL: refused */
        T_ver_mmp ver;
    } cases[] = {
        {"ICR-OS: 6.3.5 build 2024", 0, "6.3.5", {6, 3, 5, 0}},
        {"ICR-OS 6.3.5 build 2024", 0, nullptr, {}}, /* starts with a letter then */
        {"6.3.5", 0, "6.3.5", {6, 3, 5, 0}},
        {"6.3.5 (beta)", 0, nullptr, {}}, /* a text beginning with a digit is taken whole */
        {"6.3.5\r\n", 0, "6.3.5", {6, 3, 5, 0}},
        {"1.2.3.4.5", 0, "1.2.3.4.5", {1, 2, 3, 4}},
        /* Numbers joined by single dots and nothing else, also past the fourth. */
        {"1.2.3.4x", 0, nullptr, {}},
        {"Firmware Version: 1.2.3.4-evil", 0, nullptr, {}},
        {"1.2.3.4.5.x", 0, nullptr, {}},
        {"1.2.3.4..5", 0, nullptr, {}},
        {"1.2.", 0, nullptr, {}},
        {"RUT9_R_00.07.06.", 1, nullptr, {}},
        {"RUT9_R_00.07.06.1", 1, "00.07.06.1", {0, 7, 6, 1}},
        {"Firmware: RUT9_R_00.07.06.1\r", 1, "00.07.06.1", {0, 7, 6, 1}},
        {"Firmware:   RUT9_R_00.07.06.1 extra", 1, "00.07.06.1", {0, 7, 6, 1}},
        {"v: 1.2\x1b[0m", 0, nullptr, {}},
        {"7.1\x01", 1, nullptr, {}},
        {"1.65535", 0, nullptr, {}},
        {"", 0, nullptr, {}},
        {"Firmware:", 0, nullptr, {}},
        {std::string(4095, '1'), 0, nullptr, {}}, /* too large a number */
        {std::string(4096, '1'), 0, nullptr, {}}, /* too long a text */
    };
    for (const auto& c : cases) {
        // The nines show whether every component is written: 6.3.5 must give 6, 3, 5, 0, and a
        // parser that stored only three numbers would leave a 9 in the fourth.
        T_ver_mmp v = {9, 9, 9, 9};
        char* r = parse_fwver(c.text.c_str(), &v, c.backwards);
        SCOPED_TRACE(c.text.substr(0, 40));
        if (!c.result) {
            EXPECT_EQ(r, nullptr) << r;
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.result);
            // Compared as vectors so that a mismatch prints all four numbers at once.
            EXPECT_EQ(std::vector<int>(v, v + 4), std::vector<int>(c.ver, c.ver + 4));
        }
        // The returned text belongs to the caller. Refused rows come through here too, with a null
        // r.
        quvlib_free(r, nullptr);
    }
    /* Without an output the version part comes back unparsed. */
    char* r = parse_fwver("Firmware: abc def", nullptr, 0);
    // No digits are demanded here, since there are no numbers to fill in; only the label and what
    // follows the space are cut off.
    EXPECT_STREQ(r, "abc");
    quvlib_free(r, nullptr);
    EXPECT_EQ(parse_fwver(nullptr, nullptr, 0), nullptr);
}

TEST(OsVersion, CompareAndFamilies) {
    T_ost_entry a, b;
    a.version[0] = b.version[0] = 1;
    a.version[1] = 2;
    b.version[1] = 10;
    // 1.2 against 1.10: components compare as numbers, while a text comparison would put 1.10
    // first.
    EXPECT_EQ(ostvercmp(&a, &b), -1);
    EXPECT_EQ(ostvercmp(&b, &a), 1);
    EXPECT_EQ(ostvercmp(&a, &a), 0);
    // A null first argument ranks lower before the second is looked at, so two nulls give -1 and
    // not 0.
    EXPECT_EQ(ostvercmp(nullptr, nullptr), -1);
    EXPECT_EQ(ostvercmp(nullptr, &a), -1);
    EXPECT_EQ(ostvercmp(&a, nullptr), 1);

    const struct {
        T_devtype type;
        T_ost family;
        const char* name;
        // Null for a family that has no firmware directory of its own.
        const char* dir;
    } fam[] = {
        {DEVT_LINUX, OST_GENLINUX, "Generic Linux", nullptr},
        {DEVT_CONEL, OST_CONELOS, "ICR OS", "conelos"},
        {DEVT_OWRT, OST_OWRT, "OpenWRT", nullptr},
        {DEVT_TELTO, OST_RUTOS, "RutOS", "rutos"},
        {DEVT_ZTVEKA, OST_ZTVEKAOS, "ZT-Veka Linux", "ztveka"},
        {DEVT_SNMP, OST_UNKNOWN, "Unknown", nullptr},
        {DEVT_NONE, OST_UNKNOWN, "Unknown", nullptr},
    };
    for (const auto& f : fam) {
        EXPECT_EQ(get_ostype(f.type), f.family) << f.type;
        EXPECT_STREQ(os_types[f.family].string, f.name);
        // db_value has to equal the entry's index, so that a family number can index os_types
        // directly.
        EXPECT_EQ(os_types[f.family].db_value, f.family);
        EXPECT_STREQ(fw_directories[f.family], f.dir);
    }
    // No device type above maps to Debian, so the loop does not reach this entry.
    EXPECT_STREQ(os_types[OST_DEBIAN].string, "Debian Linux");
}

class FwStoreTest : public LogFileTest {
  protected:
    FwStore store{dir.path};
    void SetUp() override {
        LogFileTest::SetUp();
        osver_reset();
    }
    // Undone in the reverse order of SetUp: the registry is emptied while the base fixture is
    // still up.
    void TearDown() override {
        osver_reset();
        LogFileTest::TearDown();
    }
};

// A name ending in a slash makes an empty directory, any other name a file. The rows with dots,
// slashes, a newline or no version must be refused even where the path they spell exists, as
// conelos/../outside with its marker does.
TEST_F(FwStoreTest, CompletionCheck) {
    store.make("conelos/6.3.5/download.done");
    store.make("conelos/6.3.6/ICR-3200.bin");
    store.make("rutos/00.07.06/");
    store.make("rutos/00.07.07/RUT955_00.07.07.bin");
    store.make("rutos/00.07.09/.RUT955_00.07.09.bin"); /* still being moved in */
    store.make("outside/download.done");               /* root/conelos/../outside */
    const struct {
        const char* sub;
        std::string version;
        // With complete 1 only the download.done marker counts; with 0 any file not starting with
        // a dot does. Hence 6.3.6, holding just ICR-3200.bin, gives 0 and then 1.
        int complete, expected;
    } cases[] = {
        {"conelos", "6.3.5", 1, 1},       {"conelos", "6.3.6", 1, 0},  /* no marker */
        {"conelos", "6.3.6", 0, 1},       {"rutos", "00.07.06", 0, 0}, /* empty */
        {"rutos", "00.07.07", 0, 1},      {"rutos", "00.07.08", 0, 0}, /* missing */
        {"rutos", "00.07.09", 0, 0},      {"conelos", "../outside", 1, 0},
        {"conelos", "..", 1, 0},          {"conelos", "6.3.5/../6.3.5", 1, 0},
        {"conelos", "6.3.5\n", 1, 0},     {"conelos", "", 1, 0},
        {"../fw/conelos", "6.3.5", 1, 0}, {"conelos", std::string(5000, '6'), 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_fw_avail(c.sub, c.version.c_str(), c.complete), c.expected)
            << c.sub << "/" << c.version.substr(0, 20) << " " << c.complete;
}

/* Devices with firmware file names, for the device file look-up. */
class DeviceFw : public FwStoreTest {
  protected:
    static constexpr T_devid RUT = 10, ICR = 11, ZT = 12, SNMP = 13, UNUSED = 14;
    // The slots TearDown clears. A test that fills another slot must add it here, or the device
    // stays behind for later tests.
    std::vector<T_devid> used = {RUT, ICR, ZT, SNMP};

    /* The name's id (index + 1), as devices hold it. */
    static int fwname(const char* name) {
        // The added one keeps 0 free to mean that a device has no file name.
        return add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, name, 1, 0, 0) +
               1;
    }
    static void device(T_devid d, T_devtype type, int fwfname) {
        a_devices[d].devtype = type;
        device_flags(d).store(POS_USED);
        d_devices[d].fwfname = fwfname;
    }
    void SetUp() override {
        FwStoreTest::SetUp();
        fwfnames_reset();
    }
    // Devices are cleared before the name table, so no slot is left holding an id into an emptied
    // table.
    void TearDown() override {
        for (T_devid d : used) {
            a_devices[d] = {};
            d_devices[d].fwfname = 0;
        }
        fwfnames_reset();
        FwStoreTest::TearDown();
    }
    // A hit gives the file name, a miss "0 -". The dash is set beforehand, so a look-up that
    // returns 0 but has written to the buffer fails the comparison as well.
    static std::string found(T_devid d, const T_ost_entry* e) {
        char name[64] = "-";
        int rv = check_device_fw_version_available(d, e, name, sizeof name);
        return rv ? name : (std::string("0 ") + name);
    }
};

TEST_F(DeviceFw, CandidatesInOrder) {
    T_ost_entry* rut = osver_add(OST_RUTOS, "00.07.06", 1);
    T_ost_entry* icr = osver_add(OST_CONELOS, "6.3.5", 2);
    T_ost_entry* zt = osver_add(OST_ZTVEKAOS, "2.1", 3);
    ASSERT_TRUE(rut && icr && zt);
    device(RUT, DEVT_TELTO, fwname("RUT955")); /* id 1: index 0 is a name too */
    device(ICR, DEVT_CONEL, fwname("ICR-3200"));
    device(ZT, DEVT_ZTVEKA, fwname("zt5"));
    // Given a name that does have files in the store, so that only the device type can explain the
    // miss expected below.
    device(SNMP, DEVT_SNMP, fwname("RUT955"));

    store.make("rutos/00.07.06/RUT955_00.07.06_WEBUI.bin");
    store.make("rutos/00.07.06/RUT955_00.07.06.bin");
    store.make("conelos/6.3.5/ICR-3200.bin");
    store.make("ztveka/2.1/zt5-2.1.bin");
    EXPECT_EQ(found(RUT, rut), "RUT955_00.07.06_WEBUI.bin");
    EXPECT_EQ(found(ICR, icr), "ICR-3200.bin");
    EXPECT_EQ(found(ZT, zt), "zt5-2.1.bin"); /* the second candidate */

    // Taking away the preferred WEBUI file must bring up the plain one, and adding zt5.bin must
    // displace zt5-2.1.bin: together these fix the order of candidates for both types.
    std::filesystem::remove(store.root + "/rutos/00.07.06/RUT955_00.07.06_WEBUI.bin");
    store.make("ztveka/2.1/zt5.bin");
    EXPECT_EQ(found(RUT, rut), "RUT955_00.07.06.bin");
    EXPECT_EQ(found(ZT, zt), "zt5.bin");

    /* Cut to the caller's buffer. */
    char small[8];
    // Eight bytes hold seven characters and the terminator. The cut does not turn the hit into a
    // miss, and neither does having no buffer at all.
    EXPECT_EQ(check_device_fw_version_available(RUT, rut, small, sizeof small), 1);
    EXPECT_STREQ(small, "RUT955_");
    EXPECT_EQ(check_device_fw_version_available(RUT, rut, nullptr, 0), 1);

    const struct {
        T_devid d;
        const T_ost_entry* e;
        const char* why;
    } none[] = {
        {RUT, icr, "entry of another family"},
        {RUT, nullptr, "no entry"},
        {SNMP, rut, "SNMP device"},
        {UNUSED, rut, "unused slot"},
        {0, rut, "slot 0"},
    };
    for (const auto& n : none)
        EXPECT_EQ(found(n.d, n.e), "0 -") << n.why;
    // This device was found above with the same entry, so the missing name alone causes the miss.
    d_devices[ICR].fwfname = 0;
    EXPECT_EQ(found(ICR, icr), "0 -") << "no file name";
    d_devices[ICR].fwfname = 99;
    EXPECT_EQ(found(ICR, icr), "0 -") << "file name id beyond the table";
}

TEST_F(DeviceFw, ForgedNamesFindNothingOutside) {
    /* Files a naive join of the reported texts would reach. */
    write_file(dir.path + "/outside.bin", "x");
    // The odd directory must really exist, because the system resolves each part of a path: from
    // conelos/1.2.3.4.. three steps up lead through conelos and the store's root to dir.path,
    // where x lies.
    store.make("conelos/1.2.3.4../");
    std::filesystem::create_directories(dir.path + "/x");
    write_file(dir.path + "/x/ICR-3200.bin", "x");
    write_file(dir.path + "/x_00.07.06.bin", "x");
    store.make("rutos/00.07.06/");
    store.make("conelos/6.3.5/");

    /* Four numbers, then anything: the version parser refuses it, but the
     * look-ups must hold even for such a text in the registry. */
    const char* const forged_text = "1.2.3.4../../../../x";
    T_ver_mmp v;
    EXPECT_EQ(parse_fwver(forged_text, &v, 0), nullptr);
    const T_ver_mmp v1234 = {1, 2, 3, 4};
    // add_osver takes the numbers from its caller, which gets the text into the registry although
    // parse_fwver refuses it.
    T_ost_entry* forged = add_osver(OST_CONELOS, forged_text, v1234, 7);
    T_ost_entry* rut = osver_add(OST_RUTOS, "00.07.06", 8);
    ASSERT_TRUE(forged && rut);

    /* The naive paths exist; the look-ups must not reach them. */
    const std::string conel = store.root + "/conelos/", rutos = store.root + "/rutos/";
    // Without these checks a wrongly built path would make the misses below pass for the wrong
    // reason.
    ASSERT_TRUE(std::filesystem::exists(conel + forged->string + "/ICR-3200.bin"));
    ASSERT_TRUE(std::filesystem::exists(conel + "6.3.5/../../../outside.bin"));
    ASSERT_TRUE(std::filesystem::exists(rutos + "00.07.06/../../../x_00.07.06.bin"));

    // Here the device's name is good and the version text is forged; the two cases after it pair a
    // good version with a forged name.
    device(ICR, DEVT_CONEL, fwname("ICR-3200"));
    EXPECT_EQ(found(ICR, forged), "0 -");
    EXPECT_EQ(check_fw_avail("conelos", forged->string, 0), 0);

    device(ICR, DEVT_CONEL, fwname("../../../outside"));
    T_ost_entry* icr = osver_add(OST_CONELOS, "6.3.5", 9);
    EXPECT_EQ(found(ICR, icr), "0 -");

    // This type appends the version to the name, so the target is x_00.07.06.bin rather than a
    // plain x.bin.
    device(RUT, DEVT_TELTO, fwname("../../../x"));
    EXPECT_EQ(found(RUT, rut), "0 -");
}

/* Readers walk the lists and read marks while one thread adds versions in
 * random order and another writes marks, as the main loop and the download
 * thread do. */
TEST(OsVersionThreads, ReadersDuringAdditions) {
    osver_reset();
    constexpr int N = 300;
    std::vector<int> order(N);
    for (int i = 0; i < N; i++)
        order[i] = i;
    // A fixed seed gives the same insertion order on each run, so a failure can be repeated.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::atomic<int> added{0};
    std::atomic<bool> done{false};

    auto reader = [&] {
        int seen = 0;
        // Being done is not enough: seen starts again at 0 on each walk, so a reader leaves only
        // after one walk has met all 300 entries.
        while (!done.load() || seen < N) {
            seen = 0;
            const T_ost_entry* prev = nullptr;
            // Acquire loads make the fields written before an entry was linked with a releasing
            // store visible along with the link.
            for (T_ost_entry* e = os_versions[OST_RUTOS].load(std::memory_order_acquire); e;
                 e = e->next.load(std::memory_order_acquire), seen++) {
                ASSERT_NE(e->string, nullptr);
                // Skipping the two characters of "1." leaves the second number, so "1.37" must
                // come with version[1] equal to 37. A mismatch means a half-filled entry was
                // reachable.
                ASSERT_EQ(atoi(e->string + 2), e->version[1]) << "linked before complete";
                if (prev) {
                    ASSERT_EQ(ostvercmp(prev, e), 1) << "not descending";
                }
                (void)e->available.load();
                prev = e;
            }
            // Ids run from 1 to 300 in shuffled order, so the id equal to the current count may
            // not be there yet. A miss is therefore accepted, but a hit must carry the id asked
            // for.
            int id = seen ? seen : 1;
            const T_ost_entry* f = find_osver(OST_RUTOS, nullptr, &id, nullptr);
            if (f) {
                ASSERT_EQ(f->db_value, id);
            }
        }
    };
    std::thread writer([&] {
        for (int i : order) {
            std::string t = "1." + std::to_string(i);
            T_ost_entry* e = osver_add(OST_RUTOS, t.c_str(), i + 1);
            ASSERT_NE(e, nullptr);
            added++;
        }
        // Set after the last addition; the marker and both readers run until they see it.
        done = true;
    });
    std::thread marker([&] {
        while (!done.load()) {
            for (T_ost_entry* e = os_versions[OST_RUTOS].load(); e; e = e->next.load()) {
                e->available.store(1);
                e->down_fail_counter.fetch_add(1);
            }
        }
    });
    std::thread r1(reader), r2(reader);
    writer.join();
    marker.join();
    r1.join();
    r2.join();
    EXPECT_EQ(added.load(), N);
    std::string expect;
    // Builds 1.299,1.298 and so on down to 1.0, newest first by number, whatever order the entries
    // were added in.
    for (int i = N - 1; i >= 0; i--)
        expect += (expect.empty() ? "1." : ",1.") + std::to_string(i);
    EXPECT_EQ(osver_list(OST_RUTOS), expect);
    osver_reset();
}

/* A family holds at most OSVER_FAMILY_MAX versions, each found by text,
 * numbers and id however full it is; the other families are not held back. */
class OsVerCap : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        osver_reset();
    }
    void TearDown() override {
        osver_reset();
        LogFileTest::TearDown();
    }
};

TEST_F(OsVerCap, FullFamilyAndLookUps) {
    for (int i = 0; i < OSVER_FAMILY_MAX; i++) {
        // Spreads the index over two components: 0 gives 5.0.0 and 2047 gives 5.20.47, so each
        // text is distinct.
        std::string t = "5." + std::to_string(i / 100) + "." + std::to_string(i % 100);
        ASSERT_NE(osver_add(OST_CONELOS, t.c_str(), 1000 + i), nullptr) << t;
    }
    EXPECT_EQ(osver_add(OST_CONELOS, "9.9.9", 9999), nullptr);
    EXPECT_NE(osver_add(OST_RUTOS, "00.07.06", 9998), nullptr);
    EXPECT_EQ(osver_count(OST_CONELOS), OSVER_FAMILY_MAX);
    // The one refused addition must be logged exactly once.
    EXPECT_EQ(with("Version registry of ICR OS is full (2048 versions), version 9.9.9 not added.")
                  .size(),
              1u);

    for (int i = 0; i < OSVER_FAMILY_MAX; i++) {
        std::string t = "5." + std::to_string(i / 100) + "." + std::to_string(i % 100);
        // The fourth number is 0 because the texts have three parts.
        const T_ver_mmp v = {5, (uint16_t)(i / 100), (uint16_t)(i % 100), 0};
        int id = 1000 + i;
        const T_ost_entry* e = find_osver(OST_CONELOS, t.c_str(), nullptr, nullptr);
        ASSERT_NE(e, nullptr) << t;
        EXPECT_EQ(e->db_value, id);
        // Each key must lead to the very same entry, not to an equal copy.
        EXPECT_EQ(find_osver(OST_CONELOS, nullptr, &id, nullptr), e);
        EXPECT_EQ(find_osver(OST_CONELOS, nullptr, nullptr, &v), e);
        // All three keys are right but the family is not, so nothing may be found.
        EXPECT_EQ(find_osver(OST_RUTOS, t.c_str(), &id, &v), nullptr);
    }
    // One below the first id used, 1000. The refused 9.9.9 must not be found by any key.
    int none = 999;
    const T_ver_mmp v9 = {9, 9, 9, 0};
    EXPECT_EQ(find_osver(OST_CONELOS, "9.9.9", &none, &v9), nullptr);
}
