/* export_test.cpp -- the device export on the registry fixture: the flow of
 * flags, texts and log lines through data_export, which keys valid_export
 * lets through, linestore_gen_data's refusals, and the record of what an
 * export consumed given back after an answer that never arrived. */
#include <functional>

#include "confprof.h"
#include "exportfix.h"

// Keys are numbered from 1, so key 1 is bit 0 and key 3 is 1u << 2 = 4. Key 0 must not be passed,
// as it would shift by a negative count.
#define BIT(k) (1u << ((k) - 1))

// Adds to the registry fixture a way to give a device a directive profile, and shorthands for
// exporting a single device and for comparing texts that may be null.
class Export : public ExportTest {
  public:
    /* A directive profile of its own database id with these values; ready:
     * its expanded values are built. own: it is the device's automatic
     * profile. */
    static T_profile* directive(T_devid d, const std::vector<std::pair<std::string, std::string>>& kv,
                                bool ready = true, bool own = false) {
        // Static, so the number keeps rising over all tests of the process and no two profiles
        // share an id or a key name. The ids therefore depend on which tests ran before, which is
        // why expected texts match K[0-9]+ rather than a fixed number.
        static int next_id = 9000;
        const int id = next_id++;
        int created = 0;
        T_profile* p = conf_profile_getcreate(&created, id, own ? d : 0, nullptr, 0, 0, 1, 0);
        conf_profile_map_add(id, p->index);
        for (const auto& [k, v] : kv) {
            // The id is part of the key name, so the first profile's key "a" becomes K9000_a.
            std::string name = "K" + std::to_string(id) + "_" + k;
            EXPECT_GE(conf_profile_values_update(
                          US_USER, p, confkey_getcreate(name.c_str(), 0, 0, nullptr, 0, 0), v),
                      0);
        }
        // Skipping this step leaves the expanded values unbuilt, the state in which the export
        // keeps CFG_EXPORT set and logs that the profile is not ready.
        if (ready)
            conf_profile_values_recompute(p, 1, 0);
        // The device refers to its directive by database id, not by index. With own set, the same
        // profile also carries the device's number, and the two together make the case whose
        // configuration export is dropped.
        d_devices[d].profile_dbid = id;
        return p;
    }
    static std::string text(const char* t) {
        // Makes a text that was never built distinct from an empty one, and keeps a null pointer
        // out of the std::string constructor.
        return t ? t : "(none)";
    }
    static int export_one(T_devid d) {
        const unsigned short list[1] = {d};
        return data_export(list, 1);
    }
};

TEST_F(Export, Flow) {
    debuglevels[QDAL_PROF] = QDL_DEBUG;
    debuglevels[QDAL_DEVSYNC] = QDL_DEBUG;
    debuglevels[QDAL_GENERIC] = QDL_DEBUG;
    // One row per situation: setup prepares the registry and names the device, the other members
    // describe what a single data_export call must leave behind.
    struct Case {
        const char* what;
        std::function<T_devid(Export*)> setup; /* the device exported */
        // Compared exactly, except that an empty string is a marker: the loop then expects the
        // dump of three configuration values.
        std::string cfg;                       /* cfgexport, "(none)" */
        std::string data;                      /* dataexport as a regular expression */
        uint16_t flags;                        /* CFG_EXPORT and DATA_PRESENT afterwards */
        uint32_t pending;                      /* ff_exporter afterwards */
        std::vector<std::string> logs;
        std::vector<std::string> not_logged;
        // It is 0 for the two rows whose configuration is dropped or held back with no key
        // pending. A count of 1 does not promise a text: with a refused host name the step runs
        // and dataexport stays null.
        int ran = 1; /* data_export's count: the data step ran */
    };
    const Case cases[] = {
        {"clock and reboot pending: the clock's bit goes",
         [](Export*) {
             // Only the clock's bit is cleared by the export. The reboot is written into the file
             // as well, but its bit stays pending.
             a_upflags[ZT].ff_exporter = BIT(KEY_TIME) | BIT(KEY_REBOOT);
             return ZT;
         },
         "(none)", "<<< CMDS\\|2 >>>\nTIMESET [0-9]+\nREBOOT\n", 0, BIT(KEY_REBOOT),
         {"Present device-data for DATA export [5:", "added key KEY_REBOOT value 1."}, {}},
        {"registered only: configuration waits, data goes",
         [](Export* t) {
             // At this status the configuration step is skipped and CFG_EXPORT is kept for later,
             // while the data step still writes the clock and clears DATA_PRESENT.
             d_devices[ZT].sync_status = SS_REG;
             t->directive(ZT, {{"a", "1"}});
             device_flags(ZT).fetch_or(CFG_EXPORT | DATA_PRESENT);
             a_upflags[ZT].ff_exporter = BIT(KEY_TIME);
             return ZT;
         },
         "(none)", "<<< CMDS\\|1 >>>\nTIMESET [0-9]+\n", CFG_EXPORT, 0,
         {"Skipping data export for device (sync status is 1). [5:"}, {}},
        {"own automatic profile as directive",
         [](Export* t) {
             T_devid d = t->fresh_device(DEVT_ZTVEKA);
             t->directive(d, {{"a", "1"}}, true, true);
             device_flags(d).fetch_or(CFG_EXPORT);
             return d;
         },
         "(none)", "\\(none\\)", 0, 0,
         {"Dropping cfg export as device uses its own autoprofile as directive."}, {}, 0},
        {"three values, one carrying a header line left out",
         [](Export* t) {
             T_devid d = t->fresh_device(DEVT_ZTVEKA);
             // Value "d" would bring a header line into the file, so it is left out while the
             // other three go and the header counts 3. The row also checks that the log does not
             // repeat the refused value.
             t->directive(d, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "x\n<<< CMDS|1 >>>"}});
             device_flags(d).fetch_or(CFG_EXPORT);
             return d;
         },
         "", "\\(none\\)", 0, 0,
         {"Leaving configuration key K", "data_export: Setting FF exporter flag: 3."},
         {"CMDS|1"}},
        {"expanded profile not ready: the flag stays",
         [](Export* t) {
             T_devid d = t->fresh_device(DEVT_ZTVEKA);
             t->directive(d, {{"a", "1"}}, false);
             device_flags(d).fetch_or(CFG_EXPORT);
             return d;
         },
         "(none)", "\\(none\\)", CFG_EXPORT, 0, {"Expanded profile is not ready. ["}, {}, 0},
        {"configuration update is never exported",
         [](Export*) {
             // The key is skipped without being consumed: no text is built and its bit stays set.
             a_upflags[ZT].ff_exporter = BIT(KEY_CFGUPD);
             return ZT;
         },
         "(none)", "\\(none\\)", 0, BIT(KEY_CFGUPD), {"Skipping key KEY_CFGUPD."}, {}},
        {"host name with a line break left out",
         [](Export*) {
             // The line break would turn "REBOOT" into a line of its own. The key is left out but
             // stays pending, and the log may not show the value, not even with the break escaped.
             d_devices[LIN].des_hostname = quvlib_strdup("a\nREBOOT", nullptr);
             a_upflags[LIN].ff_exporter = BIT(KEY_HOSTNAME);
             return LIN;
         },
         "(none)", "\\(none\\)", 0, BIT(KEY_HOSTNAME),
         {"Leaving KEY_HOSTNAME out of the export: its value holds a line break or a header "
          "marker. [1:"},
         {"a\\nREBOOT"}},
        {"host name on OpenWRT",
         [](Export*) {
             // The name is written and its bit nevertheless stays set, unlike the clock's, which a
             // successful export clears.
             d_devices[OWRT].des_hostname = quvlib_strdup("gw-3", nullptr);
             a_upflags[OWRT].ff_exporter = BIT(KEY_HOSTNAME);
             return OWRT;
         },
         "(none)", "<<< STAT\\|2 >>>\n<<- HOSTNAME\\|1 ->>\ngw-3\n", 0, BIT(KEY_HOSTNAME), {}, {}},
        {"host name on RutOS: no row writes it",
         [](Export*) {
             // The same key on another family has no writer. That is logged as a skip and must not
             // surface as an "Error (" line.
             d_devices[RUT].des_hostname = quvlib_strdup("gw-4", nullptr);
             a_upflags[RUT].ff_exporter = BIT(KEY_HOSTNAME);
             return RUT;
         },
         "(none)", "\\(none\\)", 0, BIT(KEY_HOSTNAME),
         {"Key KEY_HOSTNAME cannot be written to devices of type 8: not exported.",
          "Skipping key KEY_HOSTNAME."},
         {"Error ("}},
        {"ZT-Veka 300 s after registration",
         [](Export*) {
             d_devices[ZT].registration = 1000;
             // 1300 - 1000 is exactly 300 seconds, which is not yet enough; the next row, one
             // second later, is the first to ask for configurations.
             d_devices[ZT].last_contact = 1300;
             device_flags(ZT).fetch_or(DATA_PRESENT);
             return ZT;
         },
         "(none)", "\\(none\\)", 0, 0, {}, {}},
        {"ZT-Veka 301 s after, no profiles",
         [](Export* t) {
             // A fresh device has neither a profile of its own nor one for its firmware, so both
             // SENDCFG and SENDCFGDEF are requested. DATA_PRESENT is set by hand because no key is
             // pending that would start the data step.
             T_devid d = t->fresh_device(DEVT_ZTVEKA);
             d_devices[d].registration = 1000;
             d_devices[d].last_contact = 1301;
             device_flags(d).fetch_or(DATA_PRESENT);
             return d;
         },
         "(none)", "<<< CMDS\\|2 >>>\nSENDCFG\nSENDCFGDEF\n", 0, 0, {}, {}},
        {"ZT-Veka 301 s after, both profiles known",
         [](Export* t) {
             T_devid d = t->fresh_device(DEVT_ZTVEKA);
             d_devices[d].registration = 1000;
             d_devices[d].last_contact = 1301;
             // The device number is added to 700 to give this firmware entry a separate id. The
             // profile made for it further down stands for the known defaults, and together with
             // the device's own profile it leaves nothing to request.
             d_devices[d].fw_version = version(OST_ZTVEKAOS, "1.2.3", 700 + (int)d, 1, 1);
             int c = 0;
             T_profile* a = conf_profile_getcreate(&c, 0, d, nullptr, 0, 0, 0, 0);
             conf_profile_values_update(US_USER, a, confkey_getcreate("ZTKEY", 0, 0, nullptr, 0, 0),
                                        "v");
             conf_profile_getcreate(&c, 0, 0, d_devices[d].fw_version, 0, 0, 0, 0);
             device_flags(d).fetch_or(DATA_PRESENT);
             return d;
         },
         "(none)", "\\(none\\)", 0, 0, {}, {}},
        {"OpenWRT 301 s after",
         [](Export*) {
             // The same 301 seconds on another family: the request for configurations is not made
             // here.
             d_devices[OWRT].registration = 1000;
             d_devices[OWRT].last_contact = 1301;
             device_flags(OWRT).fetch_or(DATA_PRESENT);
             return OWRT;
         },
         "(none)", "\\(none\\)", 0, 0, {}, {}},
        {"profile scripts 4 and 9, only 4 for this family",
         [](Export*) {
             // The scripts come from the agent profile and not from the device's queue, and setup
             // sets no exporter bit. The export itself raises KEY_CUSTOM, writes script 4 and
             // leaves out 9, so the header counts 1.
             T_agent_profile* p = &agent_profiles[APROF_SLOT];
             p->custom_scripts[0] = 4;
             p->custom_scripts[1] = 9;
             p->custom_scripts_assigned = 1;
             return ZT;
         },
         "(none)", "<<< CUSTOM\\|1 >>>\nCUSTSCRIPT_ADD 4.2\n", 0, BIT(KEY_CUSTOM), {}, {}},
    };
    for (const Case& c : cases) {
        // Rows must not see each other's flags, texts or log lines, so the registry is rebuilt
        // before each setup; the debug levels are raised again afterwards.
        fresh();
        debuglevels[QDAL_PROF] = QDL_DEBUG;
        debuglevels[QDAL_DEVSYNC] = QDL_DEBUG;
        debuglevels[QDAL_GENERIC] = QDL_DEBUG;
        const T_devid d = c.setup(this);
        EXPECT_EQ(export_one(d), c.ran) << c.what;
        // A pattern is needed here because the profile id inside the key names differs from run to
        // run.
        if (c.cfg.empty()) /* the three-value dump */
            EXPECT_TRUE(re_match(text(d_devices[d].cfgexport),
                                 "<<< CONF\\|3 >>>\nK[0-9]+_a=1\nK[0-9]+_b=2\nK[0-9]+_c=3"))
                << c.what << ": " << text(d_devices[d].cfgexport);
        else {
            EXPECT_EQ(text(d_devices[d].cfgexport), c.cfg) << c.what;
        }
        EXPECT_TRUE(re_match(text(d_devices[d].dataexport), c.data))
            << c.what << ": " << text(d_devices[d].dataexport);
        // Masked to the two flags the export handles, so other state bits of the device do not
        // matter.
        EXPECT_EQ(device_flags(d).load() & (CFG_EXPORT | DATA_PRESENT), c.flags) << c.what;
        EXPECT_EQ(a_upflags[d].ff_exporter, c.pending) << c.what;
        for (const std::string& l : c.logs)
            EXPECT_TRUE(logged(l)) << c.what << ": " << l;
        for (const std::string& l : c.not_logged)
            EXPECT_FALSE(logged(l)) << c.what << ": " << l;
        EXPECT_EQ(d_devices[d].custscript_updates_elems, 0) << c.what;
    }
}

// A zero entry ends the list even when the given length reaches further: only ZT is exported, and
// LIN behind the zero keeps its pending clock and gets no text. A null list or a length of 0 is an
// error, not an empty run.
TEST_F(Export, ListEndsAtZero) {
    a_upflags[ZT].ff_exporter = BIT(KEY_TIME);
    a_upflags[LIN].ff_exporter = BIT(KEY_TIME);
    const unsigned short list[3] = {ZT, 0, LIN};
    EXPECT_EQ(data_export(list, 3), 1);
    EXPECT_NE(d_devices[ZT].dataexport, nullptr);
    EXPECT_EQ(d_devices[LIN].dataexport, nullptr);
    EXPECT_EQ(a_upflags[LIN].ff_exporter, BIT(KEY_TIME));
    EXPECT_EQ(data_export(nullptr, 1), QRV_EINVAL);
    EXPECT_EQ(data_export(list, 0), QRV_EINVAL);
}

TEST_F(Export, FamilyWithoutRowLoggedOnce) {
    d_devices[RUT].des_hostname = quvlib_strdup("gw-4", nullptr);
    for (int i = 0; i < 3; i++) {
        a_upflags[RUT].ff_exporter = BIT(KEY_HOSTNAME);
        export_one(RUT);
    }
    // Three exports of the same key to the same family may log this once at most. None is accepted
    // too, which leaves room for an earlier test of the process having already caused the message.
    EXPECT_LE(with("cannot be written to devices of type 8").size(), 1u);
}

TEST_F(Export, ValidExport) {
    // Each row varies the device family, the key, the source of the change or the desired
    // firmware. A desired firmware of 0 means that none is set.
    const struct {
        const char* what;
        T_devid dev;
        T_key_uids key;
        T_upd_source src;
        int desired_fw;
        int expected;
    } cases[] = {
        {"firmware as current", ICR, KEY_FWVER, US_USER, ICR_CUR, 0},
        {"no desired firmware", ICR, KEY_FWVER, US_USER, 0, 0},
        {"approved, not available", ICR, KEY_FWVER, US_USER, ICR_NEW, 0},
        {"approved and available", ICR, KEY_FWVER, US_AUTO, ICR_NOFILE, 1},
        {"unapproved", ICR, KEY_FWVER, US_USER, ICR_UNAPPROVED, 0},
        {"firmware, family without a store", LIN, KEY_FWVER, US_USER, ICR_NEW, 0},
        {"sync status from the device", LIN, KEY_SYNCSTAT, US_DEVICE, 0, 0},
        {"reboot by the user", LIN, KEY_REBOOT, US_USER, 0, 1},
        {"reboot of an SNMP device", SNMP, KEY_REBOOT, US_USER, 0, 0},
        {"host name on ICR OS", ICR, KEY_HOSTNAME, US_USER, 0, 0},
        {"host name on Linux", LIN, KEY_HOSTNAME, US_USER, 0, 1},
    };
    for (const auto& c : cases) {
        fresh();
        /* 6.3.6 loses its availability for the one case. */
        T_ost_entry* e = find_osver(OST_CONELOS, "6.3.6", nullptr, nullptr);
        // The label selects the behaviour: rewording that row's text without changing this string
        // would leave the version available and the row would no longer test its case.
        e->available = strcmp(c.what, "approved, not available") != 0;
        d_devices[c.dev].des_fw_version = c.desired_fw;
        EXPECT_EQ(valid_export(c.dev, c.key, c.src), c.expected) << c.what;
    }
}

TEST_F(Export, GenDataRefusals) {
    T_parsed_line* ls = nullptr;
    char** lb = nullptr;
    int count = 0;
    d_devices[LIN].last_uptime = 100;
    // Numbers without a writer are answered with QRV_ENOMATCH, and so is device 0 below; neither
    // adds a line.
    for (int key : {0, 28})
        EXPECT_EQ(linestore_gen_data(&lb, &ls, &count, LIN, (T_key_uids)key), QRV_ENOMATCH) << key;
    EXPECT_EQ(linestore_gen_data(&lb, &ls, &count, 0, KEY_REBOOT), QRV_ENOMATCH);
    EXPECT_EQ(linestore_gen_data(&lb, nullptr, &count, LIN, KEY_REBOOT), QRV_EINVAL);
    EXPECT_EQ(count, 0);
    // Generating the reboot line also sets the device's reboot mark, so a mark still at 0 proves
    // that the refused calls stopped before reaching the writer. After the successful call it is
    // 1.
    EXPECT_EQ(d_devices[LIN].reboot, 0); /* the writer never ran */
    EXPECT_EQ(linestore_gen_data(&lb, &ls, &count, LIN, KEY_HOSTNAME), QRV_EINVDATA); /* none */
    EXPECT_EQ(linestore_gen_data(&lb, &ls, &count, LIN, KEY_REBOOT), 0);
    EXPECT_EQ(d_devices[LIN].reboot, 1);
    EXPECT_EQ(count, 2); /* the section header and the line */
    linestore_free(ls, count);
}

/* An answer whose write failed: what the export consumed comes back, and
 * the next export carries it again. */
TEST_F(Export, RestoreAfterLostAnswer) {
    const T_devid d = fresh_device(DEVT_ZTVEKA);
    directive(d, {{"a", "1"}});
    device_flags(d).fetch_or(CFG_EXPORT);
    // Three keys with different fates: the clock's bit is consumed and must be restored, while the
    // bits for scripts and reboot stay set through the export.
    a_upflags[d].ff_exporter = BIT(KEY_TIME) | BIT(KEY_CUSTOM) | BIT(KEY_REBOOT);
    queue(d, 12, CS_UPLOAD);
    queue(d, 7, CS_REMOVE);

    // The second round sets up nothing new. It exports what the first round's restore gave back,
    // which shows that the restored state is complete enough to be sent again.
    for (int round = 0; round < 2; round++) {
        const unsigned short list[1] = {d};
        T_export_taken taken[1] = {};
        ASSERT_EQ(data_export(list, 1, taken), 1);
        ASSERT_NE(d_devices[d].cfgexport, nullptr) << round;
        /* In queue order: the removal queued again meanwhile comes first. */
        EXPECT_TRUE(re_search(text(d_devices[d].dataexport),
                              round == 0 ? "<<< CUSTOM\\|2 >>>\nCUSTSCRIPT_ADD 12.3\nCUSTSCRIPT_DEL 7.\n"
                                         : "<<< CUSTOM\\|2 >>>\nCUSTSCRIPT_DEL 7.\nCUSTSCRIPT_ADD 12.3\n"))
            << round << ": " << text(d_devices[d].dataexport);
        EXPECT_EQ(device_flags(d).load() & (CFG_EXPORT | DATA_PRESENT), 0);
        EXPECT_EQ(a_upflags[d].ff_exporter, BIT(KEY_CUSTOM) | BIT(KEY_REBOOT));
        // The script queue is emptied by the export and its two entries move into the record,
        // where they are counted below.
        EXPECT_EQ(d_devices[d].custscript_updates_elems, 0);
        // Only CFG_EXPORT was set in advance; the record also holds DATA_PRESENT, which the export
        // raised itself for the pending keys.
        EXPECT_EQ(taken[0].flags, CFG_EXPORT | DATA_PRESENT);
        EXPECT_EQ(taken[0].exporter, BIT(KEY_TIME));
        EXPECT_EQ(taken[0].custscripts_elems, 2);

        /* The answer tail frees the texts and gives the rest back. */
        quvlib_free(d_devices[d].cfgexport, nullptr);
        quvlib_free(d_devices[d].dataexport, nullptr);
        // Both pointers are cleared after freeing, so the next round's checks can only see texts
        // built by the next export.
        d_devices[d].cfgexport = d_devices[d].dataexport = nullptr;
        if (round == 0)
            queue(d, 7, CS_REMOVE); /* queued again meanwhile: kept once */
        // Restored entries go behind those queued meanwhile, and a duplicate is dropped: the queue
        // holds removal 7, the record 12 and 7, and the result is 7, 12. That explains the
        // reversed order in round 1 and the length of 2.
        EXPECT_EQ(export_restore(taken), 0);
        // The record gives up its script list on restore, so nothing remains in it to be freed or
        // restored a second time.
        EXPECT_EQ(taken[0].custscripts, nullptr);
        EXPECT_EQ(device_flags(d).load() & (CFG_EXPORT | DATA_PRESENT), CFG_EXPORT | DATA_PRESENT);
        EXPECT_EQ(a_upflags[d].ff_exporter, BIT(KEY_TIME) | BIT(KEY_CUSTOM) | BIT(KEY_REBOOT));
        EXPECT_EQ(d_devices[d].custscript_updates_elems, 2);
    }

    /* A device deleted meanwhile gets nothing back. */
    const unsigned short list[1] = {d};
    T_export_taken taken[1] = {};
    ASSERT_EQ(data_export(list, 1, taken), 1);
    // Replaces all flags instead of adding one, so nothing but the deleted state is left. The
    // restore then returns QRV_ENOTEXIST and the clock's bit, consumed by the export just before,
    // stays cleared.
    device_flags(d).store(DELETED);
    EXPECT_EQ(export_restore(taken), QRV_ENOTEXIST);
    EXPECT_EQ(a_upflags[d].ff_exporter & BIT(KEY_TIME), 0u);
    EXPECT_EQ(export_restore(nullptr), QRV_EINVAL);
}
