/* custsect_test.cpp -- the custom section and the user-module report run
 * through the real reader and matcher on a registry fixture: custom values,
 * reported scripts against the agent profile and the script registry with
 * the queue they leave, the queue itself, and module lines. */
#include <cstring>
#include <string>
#include <vector>

#include "custom.h"
#include "custscripts.h"
#include "dftest.h"
#include "handlers.h"
#include "registry.h"
#include "../store/umodreset.h"

namespace {

// Feeds report text for one device through the parser and the matcher, then inspects what is left
// in the global tables: custom values with their update masks, the queue of script uploads and
// removals, and the list of user modules. The Queue and module tests also call the functions that
// change those lists directly, to reach their limits. Because the tables outlive a test, the
// fixture clears the device and both registries before and after each one, and the script test
// does so for every row.
constexpr T_devid DEV = 9;
// Keys count from 1, so key 1 is bit 0. The same bit is used in ff_device for the database and in
// ff_exporter for the queue.
const uint32_t CUSTOM_BIT = 1u << (KEY_CUSTOM - 1);

void free_device() {
    T_device_data& d = d_devices[DEV];
    // The texts go first, since their pointers live in the vector freed next.
    if (d.custom_data)
        for (char* t : d.custom_data->txts)
            quvlib_free(t, nullptr);
    quvlib_free(d.custom_data, nullptr);
    quvlib_free(d.custscript_updates, nullptr);
    quvlib_free(d.user_modules, nullptr);
    d.custom_data = nullptr;
    d.custscript_updates = nullptr;
    d.user_modules = nullptr;
    // The counts must fall together with the pointers, or the next report would take the freed
    // lists as still filled.
    d.custscript_updates_elems = d.custscript_updates_allocated = d.custscript_reported = 0;
    d.user_modules_elems = 0;
    // Profile 0 is the one the script test fills.
    d.aprof_idx = 0;
    a_upflags[DEV] = T_update_flags{};
    a_devices[DEV] = T_device{DEVT_CONEL, POS_USED};
}

void free_registries() {
    // The map holds plain pointers, so the contents are freed before clear() drops them.
    for (auto& [id, r] : map_custscripts)
        quvlib_free(r.content, nullptr);
    map_custscripts.clear();
    reset_user_modules();
    memset(agent_profiles[0].custom_scripts, 0, sizeof agent_profiles[0].custom_scripts);
}

class Custom : public DataLog {
  protected:
    void SetUp() override {
        DataLog::SetUp();
        // SetUp() runs for every test, but the static initializer makes the locks once per
        // process.
        static bool locks = (init_device_locks(), true);
        (void)locks;
        free_registries();
        free_device();
        // Has to come after free_registries(), which resets the module list.
        umod_getcreate("", nullptr, 1, 0, 0, 1, 1, 0, 0); /* the placeholder element 0 */
    }
    void TearDown() override {
        free_device();
        free_registries();
        DataLog::TearDown();
    }
    static void push(const std::string& text) {
        Parsed p(text);
        // A failed ASSERT leaves push() before the lock is taken, so none stays held; the calling
        // test goes on.
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(lock_deviceupd(DEV, LCK_NOLOCKER, 0), 0);
        match_device_data((const char**)p.lines, p.store, p.stored, DEV, DEVT_CONEL, 0);
        unlock_deviceupd(DEV);
    }
    static std::string section(const std::vector<std::string>& lines) {
        // The header carries the number of lines that follow: one value gives "<<< CUSTOM|1 >>>".
        std::string s = "<<< CUSTOM|" + std::to_string(lines.size()) + " >>>\n";
        for (const std::string& l : lines)
            s += l + "\n";
        return s;
    }
    static std::string modules(const std::vector<std::string>& lines) {
        // The outer count is one higher because the subsection header is itself a line of the
        // section: four modules give LONGSTAT|5 and USERMOD|4.
        std::string s = "<<< LONGSTAT|" + std::to_string(lines.size() + 1) + " >>>\n<<- USERMOD|" +
                        std::to_string(lines.size()) + " ->>\n";
        for (const std::string& l : lines)
            s += l + "\n";
        return s;
    }
    /* The queue as "id+" (upload) and "id-" (removal) in order. */
    static std::string queue() {
        std::string out;
        const T_device_data& d = d_devices[DEV];
        for (int i = 0; i < d.custscript_updates_elems; i++) {
            const T_custscript_updates& u = d.custscript_updates[i];
            // An id of 0 marks a free entry that may lie between used ones.
            if (u.script_id)
                out += (out.empty() ? "" : " ") + std::to_string(u.script_id) +
                       (u.oper == CS_UPLOAD ? "+" : "-");
        }
        return out;
    }
    /* The device's modules as "name@version:todo[h]" in list order. */
    static std::string device_modules() {
        std::string out;
        const T_device_data& d = d_devices[DEV];
        for (int i = 0; i < d.user_modules_elems; i++) {
            // The device's entry holds an index into the shared module list, where name, version
            // and the hidden and internal marks are kept; an "i" is added for internal modules.
            const T_user_module& m = user_modules[d.user_modules[i].index];
            out += (out.empty() ? "" : " ") + std::string(m.name) + "@" +
                   (m.version ? m.version : "-") + ":" +
                   std::to_string(d.user_modules[i].db_operation_todo) + (m.hidden ? "h" : "") +
                   (m.internal ? "i" : "");
        }
        return out;
    }
};

/* Pushes in order, each with what it leaves. */
TEST_F(Custom, Values) {
    const std::string long_text = repeat("x", 300), cut = repeat("x", 255);
    struct Step {
        const char* line;
        // Slot n is bit n-1, so custom_num3 gives 4 and custom_txt4 gives 8. A repeated or refused
        // value leaves its mask at 0.
        int num, txt, flo; /* mask_upd bits after the push */
        bool dirty;        /* KEY_CUSTOM marked for the database */
        const char* log;   /* a warning expected, or NULL */
    } steps[] = {
        {"custom_num3=42", 4, 0, 0, true, nullptr},
        {"custom_num3=42", 0, 0, 0, false, nullptr},
        {"custom_num0=1", 0, 0, 0, false, nullptr},
        {"custom_numX=1", 0, 0, 0, false, nullptr},
        {"custom_num10=5", 0, 0, 0, false, nullptr}, /* not slot 1 */
        {"custom_num1=2.9", 1, 0, 0, true, nullptr},
        {"custom_num2=abc", 0, 0, 0, false, "non-numeric value as numeric"},
        {"custom_txt2=hello", 0, 2, 0, true, nullptr},
        {"custom_txt2=hello", 0, 0, 0, false, nullptr},
        {"custom_txt2=world", 0, 2, 0, true, nullptr},
        {"custom_txt3=007", 0, 4, 0, true, nullptr}, /* a number as written */
        {"custom_txt4=1.50", 0, 8, 0, true, nullptr},
        {"custom_txt5=", 0, 0, 0, false, "non-textual value as text"},
        {"custom_flo1=2.5", 0, 0, 1, true, nullptr},
        {"custom_flo1=abc", 0, 0, 0, false, "non-numeric value as real numeric"},
        {"custom_flo2=3", 0, 0, 2, true, nullptr},
    };
    // The device is not cleared between steps, so their order matters: the second custom_num3=42
    // changes nothing because the first one stored 42.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        // There is no vector before the first push.
        if (T_cust_vector* c = d_devices[DEV].custom_data)
            memset(c->mask_upd, 0, sizeof c->mask_upd); /* as the database write leaves it */
        a_upflags[DEV].ff_device = 0;
        // The log grows through the whole test, so a warning is checked as one more than before
        // the push.
        size_t warned = s.log ? with(s.log).size() : 0;
        push(section({s.line}));
        const T_cust_vector* c = d_devices[DEV].custom_data;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->mask_upd[CS_TYPE_NUM], s.num);
        EXPECT_EQ(c->mask_upd[CS_TYPE_TXT], s.txt);
        EXPECT_EQ(c->mask_upd[CS_TYPE_FLO], s.flo);
        EXPECT_EQ((a_upflags[DEV].ff_device & CUSTOM_BIT) != 0, s.dirty);
        if (s.log) {
            EXPECT_EQ(with(s.log).size(), warned + 1);
        }
    }
    const T_cust_vector* c = d_devices[DEV].custom_data;
    EXPECT_EQ(c->nums[2], 42);
    // From 2.9: the fraction is dropped, not rounded.
    EXPECT_EQ(c->nums[0], 2);
    // Slots 1 and 3. The refused "abc" did not mark slot 2 as used.
    EXPECT_EQ(c->mask_used_num, 1 | 4);
    EXPECT_STREQ(c->txts[1], "world");
    EXPECT_STREQ(c->txts[2], "007");
    EXPECT_STREQ(c->txts[3], "1.50");
    EXPECT_EQ(c->txts[4], nullptr);
    // The later "abc" was refused and left the stored 2.5 in place.
    EXPECT_EQ(c->flos[0], 2.5);
    EXPECT_EQ(c->flos[1], 3.0);
    EXPECT_EQ(c->mask_used_flo, 3);
    EXPECT_NE(device_flags(DEV).load() & MEM_DIRTY, 0);
    // c was taken before this push and is read after it, so the test relies on the vector staying
    // where it is.
    push(section({"custom_txt6=" + long_text}));
    EXPECT_EQ(std::string(c->txts[5]), cut); /* the column holds 255 */
    /* Stray bytes become U+FFFD, within the same cut. */
    push(section({"custom_txt7=\xff\xfe"}));
    EXPECT_STREQ(c->txts[6], "\xef\xbf\xbd\xef\xbf\xbd");
    // Each stray byte grows to three, so 100 bytes become 300 and the cut at 255 leaves 85 whole
    // characters.
    push(section({"custom_txt8=" + repeat("\xff", 100)}));
    EXPECT_EQ(std::string(c->txts[7]), repeat("\xef\xbf\xbd", 85));
}

TEST_F(Custom, Scripts) {
    struct Script {
        int id, version;
        uint16_t devt;
    };
    // One report against a profile and a registry. A changed version is queued as a removal
    // followed by an upload; a script not assigned is removed. In "assigned, missing" only 14 is
    // uploaded, as 15 is for another device type and 16 is not in the registry; its single line is
    // an ordinary value, so a section without any script line triggers the comparison too.
    struct Row {
        const char* name;
        // Script ids assigned in agent profile 0.
        std::vector<int> profile;
        std::vector<Script> registry;
        std::vector<std::string> lines;
        std::string queue;
        bool export_bit;
        // Lines that gave a valid id and version, assigned or not; it stops at 9.
        int reported;
        const char* log; /* NULL: none expected */
    } rows[] = {
        {"same version",
         {12},
         {{12, 3, DEVT_CONEL}},
         {"script1=/opt/s/custom_script_12.3"},
         "",
         false,
         1,
         nullptr},
        {"new version",
         {12},
         {{12, 4, DEVT_CONEL}},
         {"script1=/opt/s/custom_script_12.3"},
         "12- 12+",
         true,
         1,
         "Device custom script id/verison (12) needs update to version 4."},
        {"not assigned",
         {},
         {{13, 1, DEVT_CONEL}},
         {"script1=/opt/s/custom_script_13.1"},
         "13-",
         true,
         1,
         nullptr},
        {"assigned, missing",
         {14, 15, 16},
         {{14, 1, DEVT_CONEL}, {15, 1, DEVT_LINUX}},
         {"custom_num9=1"},
         "14+",
         true,
         0,
         nullptr},
        {"type dropped and new version",
         {12},
         {{12, 4, DEVT_LINUX}},
         {"script1=/opt/s/custom_script_12.3"},
         "12-",
         true,
         1,
         "Duplicate custom script request."},
        {"assigned, not in the registry",
         {17},
         {},
         {"script1=/opt/s/custom_script_17.1"},
         "",
         false,
         1,
         "Found custom script id (17) assigned in profile but non-existent."},
        {"no dot",
         {},
         {},
         {"script1=/opt/s/custom_script_12"},
         "",
         false,
         0,
         "Cannot find custom script id x version delimiter in script1."},
        {"id 0",
         {},
         {},
         {"script1=/opt/s/custom_script_0.3"},
         "",
         false,
         0,
         "Unable to get custom script id from script1."},
        {"version 0",
         {},
         {},
         {"scriptA=/opt/s/custom_script_5.0"},
         "",
         false,
         0,
         "Unable to get custom script version from scriptA."},
        {"other file",
         {},
         {},
         {"script1=/opt/s/backup.sh"},
         "",
         false,
         0,
         "Invalid custom script name (/opt/s/backup.sh)."},
        {"ten scripts",
         {},
         {},
         {},
         "1- 2- 3- 4- 5- 6- 7- 8- 9-",
         true,
         9,
         "Too many custom scripts, ignoring some (max is 9)."},
    };
    // The index is the position of "ten scripts" in the table, so a row put in before it must move
    // the number. Ids 1 to 10 are reported without being assigned; the tenth is over the limit,
    // and the queue ends at "9-".
    rows[10].lines.clear();
    for (int i = 1; i <= 10; i++)
        rows[10].lines.push_back("script" + std::to_string(i) + "=/s/custom_script_" +
                                 std::to_string(i) + ".1");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        free_registries();
        free_device();
        for (size_t i = 0; i < r.profile.size(); i++)
            agent_profiles[0].custom_scripts[i] = r.profile[i];
        for (const Script& s : r.registry)
            map_custscripts[s.id] = T_custscript_record{s.id, s.version, nullptr, 0, s.devt};
        a_upflags[DEV].ff_exporter = CUSTOM_BIT; /* a section with nothing to queue clears it */
        size_t logged_before = r.log ? with(r.log).size() : 0;
        push(section(r.lines));
        EXPECT_EQ(queue(), r.queue);
        EXPECT_EQ((a_upflags[DEV].ff_exporter & CUSTOM_BIT) != 0, r.export_bit);
        // DATA_PRESENT must follow the export bit in both directions.
        EXPECT_EQ((device_flags(DEV).load() & DATA_PRESENT) != 0, r.export_bit);
        EXPECT_EQ(d_devices[DEV].custscript_reported, r.reported);
        if (r.log) {
            EXPECT_EQ(with(r.log).size(), logged_before + 1);
        }
    }
}

TEST_F(Custom, Queue) {
    // Device 0 is not a valid target.
    EXPECT_EQ(cs_update_oper(0, 5, CS_UPLOAD), QRV_EINVAL);
    EXPECT_EQ(cs_update_oper(DEV, 5, CS_UPLOAD), 0);
    // An entry is unique by id and operation together: the same upload is refused, while a removal
    // of the same script below is a second entry.
    EXPECT_EQ(cs_update_oper(DEV, 5, CS_UPLOAD), QRV_ENOTUNIQUE);
    EXPECT_EQ(cs_update_oper(DEV, 5, CS_REMOVE), 0);
    d_devices[DEV].custscript_updates[0].script_id = 0; /* sent: the entry is free */
    // Takes the freed first entry instead of growing the list, so 6 stands before 5 and the
    // allocation stays at 2.
    EXPECT_EQ(cs_update_oper(DEV, 6, CS_UPLOAD), 0);
    EXPECT_EQ(queue(), "6+ 5-");
    EXPECT_EQ(d_devices[DEV].custscript_updates_allocated, 2);
    // 253 more ids, 100 to 352, on top of the two entries present bring the list to its limit of
    // 255.
    for (int id = 100; id < 353; id++)
        ASSERT_EQ(cs_update_oper(DEV, id, CS_UPLOAD), 0) << id;
    EXPECT_EQ(d_devices[DEV].custscript_updates_elems, 255);
    EXPECT_EQ(cs_update_oper(DEV, 999, CS_UPLOAD), QRV_EFULL);
    // An update needs a removal and an upload. With no free entry the removal already fails, and
    // the upload of 6 that was waiting must survive.
    EXPECT_EQ(cs_update_upd(DEV, 6), QRV_EFULL);
    EXPECT_EQ(d_devices[DEV].custscript_updates[0].script_id, 6); /* nothing queued is lost */
    EXPECT_EQ(with("Custom script update: removal operation failed.").size(), 1u);
}

TEST_F(Custom, ModuleLines) {
    // A leading "!" marks a hidden module and the blank after the colon is dropped. The line
    // without a colon is skipped with a warning while those after it are still read.
    push(modules({"modA:1.0", "!modB: 2.1", "no colon here", "atavikw:2.0.1.0"}));
    EXPECT_EQ(device_modules(), "modA@1.0:1 modB@2.1:1h atavikw@2.0.1.0:1i");
    EXPECT_EQ(with("String \"no colon here\" does not constitute module:version string").size(),
              1u);
    EXPECT_NE(device_flags(DEV).load() & MEM_DIRTY, 0);
    // A report is the full list: modA is missing from it, so its entry turns from 1 to 2 and stays
    // in place.
    push(modules({"!modB: 2.1", "atavikw:2.0.1.0"}));
    EXPECT_EQ(device_modules(), "modA@1.0:2 modB@2.1:1h atavikw@2.0.1.0:1i");
    // A second removal of an entry already waiting for one is refused.
    EXPECT_EQ(device_umod_oper(DEV, "modA", "1.0", 0, 0, 0, 0, UMOD_REMOVE, 0, 0), QRV_ENOTUNIQUE);
    EXPECT_EQ(with("UM modA already under removal").size(), 1u);
    /* Back while its old entry waits: one new entry, however often it is reported. */
    for (int i = 0; i < 3; i++)
        push(modules({"modA:1.0", "!modB: 2.1", "atavikw:2.0.1.0"}));
    EXPECT_EQ(device_modules(), "modA@1.0:2 modB@2.1:1h atavikw@2.0.1.0:1i modA@1.0:1");
    d_devices[DEV].user_modules[0].db_operation_todo = UMOD_SKIPDEAD; /* settled */
    push(modules({"modA:1.0", "!modB: 2.1", "atavikw:2.0.1.0", "modC:"}));
    // modC took over the settled entry at position 0 instead of being appended. With nothing after
    // its colon it has no version, shown as "-".
    EXPECT_EQ(device_modules(), "modC@-:1 modB@2.1:1h atavikw@2.0.1.0:1i modA@1.0:1");
    EXPECT_EQ(device_umod_oper(DEV, "modZ", nullptr, 0, 0, 0, 0, UMOD_REMOVE, 0, 0), QRV_EFAIL);
    EXPECT_EQ(device_umod_oper(DEV, nullptr, nullptr, 0, 0, 0, 0, UMOD_ADD, 1, 0), QRV_EINVAL);
    // UMOD_SKIPDEAD is a state of an entry and not an operation that can be asked for.
    EXPECT_EQ(device_umod_oper(DEV, "modC", nullptr, 0, 0, 0, 0, UMOD_SKIPDEAD, 0, 0),
              QRV_ENOTIMPLEMENTED);
    const std::string long_name = repeat("m", 300);
    // On success the answer is the position in the device's own list, not in the shared one, hence
    // the two lookups below.
    int pos = device_umod_oper(DEV, long_name.c_str(), "1", 0, 0, 0, 0, UMOD_ADD, 1, 0);
    ASSERT_GE(pos, 0);
    EXPECT_EQ(strlen(user_modules[d_devices[DEV].user_modules[pos].index].name), 255u);
}

TEST_F(Custom, ModuleListFull) {
    // Distinct names, so that each call adds an entry until the list holds its 255.
    for (int i = 0; i < 255; i++)
        ASSERT_GE(device_umod_oper(DEV, ("m" + std::to_string(i)).c_str(), "1", 0, 0, 0, 0,
                                   UMOD_ADD, 1, 0),
                  0);
    EXPECT_EQ(device_umod_oper(DEV, "one-more", "1", 0, 0, 0, 0, UMOD_ADD, 1, 0), QRV_EFULL);
    EXPECT_EQ(d_devices[DEV].user_modules_elems, 255);
    // A settled entry makes room in a full list: the module refused above now goes in at position
    // 7.
    d_devices[DEV].user_modules[7].db_operation_todo = UMOD_SKIPDEAD;
    EXPECT_EQ(device_umod_oper(DEV, "one-more", "1", 0, 0, 0, 0, UMOD_ADD, 1, 0), 7);
}

TEST_F(Custom, WrongDirection) {
    // A real line in a writable buffer, so that the first two refusals come from the US_USER
    // source and not from missing input.
    char text[] = "x\n";
    char* t = text;
    EXPECT_EQ(phand_sect_cust(DEV, 19, &t, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                              0, US_USER),
              QRV_EINAPPR);
    EXPECT_EQ(phand_stat_umod(DEV, 7, &t, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                              0, US_USER),
              QRV_EINAPPR);
    // With the source accepted, the missing lines are what is refused, under a different code.
    EXPECT_EQ(phand_stat_umod(DEV, 7, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                              nullptr, 0, US_DEVICE),
              QRV_EINVAL);
}

} // namespace
