/* agentver_umod_test.cpp -- the agent-version and user-module registries:
 * matching, appending, refusals, step by step. */
#include <gtest/gtest.h>

#include <string>

#include "../../../lib/logfile.h"
#include "agentver.h"
#include "simpletables.h"
#include "umodreset.h"
#include "usermods.h"

namespace {

// Both registries are process-wide arrays with an element count in the simple tables. They are
// emptied before and after each test, because the expected results are array indexes and depend on
// starting at 0.
class Registries : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_PROF] = QDL_ERR;
        debuglevels[QDAL_DEVDATA] = QDL_NOTE;
        reset();
    }
    void TearDown() override {
        reset();
        LogFileTest::TearDown();
    }
    // The array, its own counter and the simple-table count describe the same elements and have to
    // go back to zero together. Otherwise the next look-up would walk a freed array or start at a
    // wrong index.
    static void reset() {
        quvlib_free(agent_versions, nullptr);
        agent_versions = nullptr;
        agent_versions_elems = 0;
        simpletable_elems(DT_AGENT_VERSIONS, 0, 0);
        reset_user_modules();
    }
};

} // namespace

TEST_F(Registries, AgentVersions) {
    // The steps form one sequence, and each relies on the elements left by those before it. result
    // is the index returned or an error code, elems the size afterwards. A -1 in the last two
    // numbers marks a refusal, where no element is compared.
    struct {
        const char* what;
        int type, major, minor, patch;
        T_upd_source source;
        int result, elems, device_type, synced;
        const char* line;
    } steps[] = {
        {"the empty element 0", DEVT_NONE, 0, 0, 0, US_AUTO, 0, 1, DEVT_NONE, 0, nullptr},
        {"the daemon's own, for two families", DEVT_CONEL | DEVT_TELTO, 1, 2, 3, US_AUTO, 1, 2,
         DEVT_CONEL | DEVT_TELTO, 0, nullptr},
        {"a shared family bit matches", DEVT_CONEL, 1, 2, 3, US_DEVICE, 1, 2,
         DEVT_CONEL | DEVT_TELTO, 0, nullptr},
        {"another family does not", DEVT_OWRT, 1, 2, 3, US_DEVICE, 2, 3, DEVT_OWRT, 0, nullptr},
        {"an invalid type from a device", DEVT_NONE, 2, 0, 1, US_DEVICE, 3, 4, DEVT_LINUX, 0,
         "Invalid device type specified when creating agent no. 3: 0. Auto-setting to Linux."},
        {"several bits from a device", DEVT_SNMP | DEVT_OWRT, 2, 0, 2, US_DEVICE, 4, 5, DEVT_LINUX,
         0, "when creating agent no. 4: 36."},
        {"from the database: synced", DEVT_TELTO, 4, 5, 6, US_USER, 5, 6, DEVT_TELTO, 1, nullptr},
        {"0.0.0 once an element exists", DEVT_TELTO, 0, 0, 0, US_DEVICE, QRV_EINVDATA, 6, -1, -1,
         nullptr},
        {"an update source that is none of the three", DEVT_TELTO, 1, 2, 3, US_NONE, QRV_EINVDATA,
         6, -1, -1, "Invalid update source (0) in agent_version_getcreate."},
        {"a number beyond a version's", DEVT_LINUX, 70000, 0, 0, US_DEVICE, QRV_EINVDATA, 6, -1, -1,
         nullptr},
    };
    // A match needs equal numbers and at least one common family bit. 1.2.3 for DEVT_CONEL finds
    // element 1, stored for two families, and adds nothing, while 1.2.3 for DEVT_OWRT shares no
    // bit and becomes element 2.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Counted before the call, so the check afterwards proves that this step wrote the line
        // and wrote it once.
        size_t lines = s.line ? with(s.line).size() : 0;
        int rv =
            agent_version_getcreate((T_devtype)s.type, s.major, s.minor, s.patch, 7, s.source, 0);
        EXPECT_EQ(rv, s.result);
        EXPECT_EQ(agent_versions_elems, s.elems);
        EXPECT_EQ(simpletable_elems(DT_AGENT_VERSIONS), s.elems);
        if (s.line) {
            EXPECT_EQ(with(s.line).size(), lines + 1);
        }
        // A refusal returns a negative code, which must not be used as an index.
        if (rv < 0)
            continue;
        const T_agent_version& v = agent_versions[rv];
        EXPECT_EQ(v.device_type, s.device_type);
        EXPECT_EQ(v.synced_to_db, s.synced);
        EXPECT_EQ(v.version[0], s.major);
        EXPECT_EQ(v.version[2], s.patch);
        EXPECT_EQ(v.version[3], 0);
    }
    EXPECT_EQ(agent_versions[1].actual, 7);
}

TEST_F(Registries, UserModules) {
    // Again one sequence with indexes as results. A module is identified by name and version
    // together, and NULL and "" are different versions: after "ipsec" was added with NULL, looking
    // it up with "" still gives QRV_ENOMATCH.
    struct {
        const char* what;
        const char* name;
        const char* version;
        int create;
        int result, elems;
        const char* line;
    } steps[] = {
        {"the placeholder", "", nullptr, 1, 0, 1, nullptr},
        {"a new module", "ipsec", "1.0", 1, 1, 2, "Added UM ipsec, version 1.0."},
        {"the same name without a version is another", "ipsec", nullptr, 1, 2, 3,
         "Added UM ipsec, version N/A."},
        {"a NULL version finds only the one without", "ipsec", nullptr, 0, 2, 3, nullptr},
        {"an empty version is not NULL", "ipsec", "", 0, QRV_ENOMATCH, 3, nullptr},
        {"a versioned look-up", "ipsec", "1.0", 1, 1, 3, nullptr},
        {"an unknown module without create", "nat", "1.0", 0, QRV_ENOMATCH, 3, nullptr},
        {"no name", nullptr, "1.0", 1, QRV_EINVAL, 3, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Counts all "Added UM" lines, so steps without an expected line are shown to log no
        // addition. That covers the placeholder too, which does take element 0.
        size_t lines = with("Added UM").size();
        EXPECT_EQ(umod_getcreate(s.name, s.version, 0, 1, 1, 0, s.create, 0, 40), s.result);
        EXPECT_EQ(simpletable_elems(DT_UMS), s.elems);
        EXPECT_EQ(with("Added UM").size(), lines + (s.line ? 1 : 0));
        if (s.line) {
            EXPECT_EQ(with(s.line).size(), 1u);
        }
    }
    // Element 1 was created by the second step. Its flags must equal the 0, 1, 1, 0 passed in the
    // call, and dbidx the final 40.
    const T_user_module& m = user_modules[1];
    EXPECT_STREQ(m.name, "ipsec");
    EXPECT_STREQ(m.version, "1.0");
    EXPECT_EQ(m.internal, 0);
    EXPECT_EQ(m.available, 1);
    EXPECT_EQ(m.approved, 1);
    EXPECT_EQ(m.hidden, 0);
    EXPECT_EQ(m.dbidx, 40);
    EXPECT_EQ(user_modules[2].version, nullptr);
}
