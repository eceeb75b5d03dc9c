/* keytarget_test.cpp -- key views and their addresses, memory values in both
 * forms, the tunnel slot search, the export decision, the database-write
 * decision against the registries' stored marks, and the database forms. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../lib/logfile.h"
#include "agentver.h"
#include "aprof.h"
#include "confprof.h"
#include "keytarget.h"
#include "osver_util.h"
#include "registry.h"
#include "simpletables.h"
#include "tunslots.h"

namespace {

// Must not be 0, since the view test measures the distance from device 0's record, and DEV + 1
// must be a slot too, as the profile check asks about that neighbour.
constexpr T_devid DEV = 5;

// Takes the pointer by reference and clears it, so that TearDown, or the next round of a loop,
// does not meet a text already freed.
void free_text(char*& t) {
    quvlib_free(t, nullptr);
    t = nullptr;
}

// The device arrays, tunnel slots and version registry are globals shared by all tests here. SetUp
// makes DEV a used device, and TearDown undoes what the tests put into its record, the slots and
// the version registry. Other globals that a test changes it must restore itself.
class KeyTarget : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        a_devices[DEV] = T_device{DEVT_CONEL, POS_USED};
    }
    void TearDown() override {
        T_device_data& r = d_devices[DEV];
        free_text(r.hostname);
        free_text(r.des_hostname);
        // Borrowed: it points at a registry entry, or at a test's local one, so it is cleared and
        // not freed. This comes before osver_reset, so that the record does not refer to an entry
        // of a registry being reset.
        r.fw_version = nullptr;
        r.des_fw_version = r.fwfname = r.modelname = r.agver_idx = r.aprof_idx = 0;
        a_devices[DEV] = T_device{};
        // Whole slots are overwritten without freeing otp, because the tests put string literals
        // there.
        for (T_tunnelinfo& t : tunnels)
            t = T_tunnelinfo{};
        osver_reset();
        LogFileTest::TearDown();
    }
};

/* A slot that serves device dev; otp is borrowed, TearDown clears the slot. */
void set_slot(int slot, T_tunnel_type type, char* otp, T_devid dev) {
    // Cleared first, so that nothing from an earlier use of the slot survives beside the three
    // fields set here.
    tunnels[slot] = T_tunnelinfo{};
    tunnels[slot].tuntype = type;
    tunnels[slot].otp = otp;
    tunnels[slot].device_id = dev;
}

// One answer of get_target, with its typed pointers reduced to a single address that tests can
// compare with a field's.
struct Got {
    int rv;
    T_valtype type;
    int flags;
    void* ptr;
};

Got target(T_key_uids key, T_deskeys desired, int device) {
    // Flags start at -1 so that a call which leaves them alone cannot pass for one that answered
    // 0.
    Got g{0, TVT_NONE, -1, nullptr};
    int* ip = nullptr;
    char** sp = nullptr;
    double* dp = nullptr;
    long* lp = nullptr;
    uint64_t* up = nullptr;
    // Offers a place for each pointer type; get_target is expected to fill the one that fits the
    // key's stored type.
    g.rv = get_target(key, desired, device, &g.type, &g.flags, &ip, &sp, &dp, &lp, &up);
    // Takes the first pointer that was filled. When a call is refused and none was, the result is
    // null.
    g.ptr = ip ? (void*)ip : sp ? (void*)sp : dp ? (void*)dp : lp ? (void*)lp : (void*)up;
    return g;
}

} // namespace

/* The write-back lays its columns over the device records by what
 * get_target answers for device 0: every view must be the field of the
 * device asked for, at a fixed offset, of the key's stored type. */
TEST_F(KeyTarget, ViewsAreFieldsAtFixedOffsets) {
    for (int k = KEY_DEVTYPE; k < KEY_MAX_MULTI; k++) {
        T_key_uids key = (T_key_uids)k;
        // These three have no view inside the device's own record: KEY_CUSTOM has none at all,
        // KEY_FWVER shows the id in the version entry, and KEY_TUNNEL shows the text of a slot.
        if (key == KEY_CUSTOM || key == KEY_FWVER || key == KEY_TUNNEL)
            continue;
        SCOPED_TRACE(G_keydata[k].name);
        Got g0 = target(key, DK_NONE, 0), g = target(key, DK_NONE, DEV);
        ASSERT_EQ(g0.rv, 0);
        ASSERT_EQ(g.rv, 0);
        EXPECT_EQ(g.type, G_keydata[k].dstype);
        EXPECT_EQ(g.flags, 0);
        // The device type sits in a_devices and the other keys in d_devices, whose records differ
        // in size, so each needs its own step.
        size_t stride = G_keydata[k].ds == DS_MAIN ? sizeof(T_device) : sizeof(T_device_data);
        // With DEV = 5 the two views must lie exactly five records apart. A view of a copy or of a
        // shared buffer would give some other distance.
        EXPECT_EQ((char*)g.ptr - (char*)g0.ptr, (ptrdiff_t)(DEV * stride));
        // The subtraction below is unsigned, so an address in front of the array wraps to a huge
        // number and fails the 1024 limit as well.
        size_t base = G_keydata[k].ds == DS_MAIN ? (size_t)&a_devices[0] : (size_t)&d_devices[0];
        EXPECT_LT((size_t)g0.ptr - base, 1024u) << "bulk columns reach the first 1024 bytes";
    }
    EXPECT_EQ(target(KEY_HOSTNAME, DK_HNAME, DEV).ptr, &d_devices[DEV].des_hostname);
    EXPECT_EQ(target(KEY_TIME, DK_FWVER, DEV).ptr, &d_devices[DEV].des_fw_version)
        << "a variant names its field whatever the key";
}

TEST_F(KeyTarget, RefusalsAndReadOnlyViews) {
    // KEY_NONE is told apart from numbers past the last key, which give QRV_EINVDATA. KEY_CUSTOM
    // is a valid key without a view, so its refusal is logged, as is an unknown variant. A device
    // number is refused below 0 and from DEVID_SLOTS on.
    const struct {
        T_key_uids key;
        T_deskeys desired;
        int device;
        int rv;
        const char* line; /* NULL: none */
    } cases[] = {
        {KEY_NONE, DK_NONE, DEV, QRV_EINVAL, nullptr},
        {KEY_MAX_MULTI, DK_NONE, DEV, QRV_EINVDATA, nullptr},
        {(T_key_uids)40, DK_NONE, DEV, QRV_EINVDATA, nullptr},
        {KEY_CUSTOM, DK_NONE, DEV, QRV_ENOTEXIST, "get_target: unsupported key 21."},
        {KEY_HOSTNAME, DK_MAX, DEV, QRV_ENOTEXIST, "Unknown desired key 3"},
        {KEY_HOSTNAME, DK_NONE, DEVID_SLOTS, QRV_EINVAL, nullptr},
        {KEY_HOSTNAME, DK_NONE, -1, QRV_EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << "/" << c.desired << "/" << c.device);
        EXPECT_EQ(target(c.key, c.desired, c.device).rv, c.rv);
        if (c.line) {
            // Exactly one: the refusal must be logged, and not repeated on the way out.
            EXPECT_EQ(with(c.line).size(), 1u);
        }
    }
    T_valtype t;
    int f;
    // This form takes no variant. Type and flags are required outputs, while each of the typed
    // pointers may be left out.
    EXPECT_EQ(get_target(KEY_HOSTNAME, DEV, nullptr, &f, nullptr, nullptr, nullptr, nullptr,
                         nullptr),
              QRV_EINVAL);
    EXPECT_EQ(get_target(KEY_HOSTNAME, DEV, &t, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr),
              QRV_EINVAL);
    /* The type is answered even when no pointer is wanted. */
    EXPECT_EQ(get_target(KEY_VOLTAGE, DEV, &t, &f, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(t, TVT_FLO);

    /* Without a version KEY_FWVER shows a constant 0; with one its id. */
    Got g = target(KEY_FWVER, DK_NONE, DEV);
    // QRV_EDISCARD is no failure here: type, flags and pointer are filled in all the same. It
    // tells the caller that the view is for reading and not for writing.
    EXPECT_EQ(g.rv, QRV_EDISCARD);
    EXPECT_EQ(g.flags, VFLAG_CONST);
    EXPECT_EQ(*(int*)g.ptr, 0);
    // Must read through the QRV_EDISCARD view instead of giving up on it. Without a structure to
    // fill, the result is allocated and the caller frees it.
    T_var_value* v = get_mem_value(DEV, KEY_FWVER, US_DEVICE, 0, nullptr, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, TVT_NUM);
    EXPECT_EQ(v->num, 0);
    quvlib_free(v, nullptr);
    T_ost_entry* e = osver_add(OST_CONELOS, "6.3.5", 12);
    d_devices[DEV].fw_version = e;
    // The view is the entry's own id field, so an id given to the entry later shows through
    // without touching the device.
    EXPECT_EQ(target(KEY_FWVER, DK_NONE, DEV).ptr, &e->db_value);

    /* KEY_TUNNEL: the slot's text, or a constant empty text, never writable. */
    g = target(KEY_TUNNEL, DK_NONE, DEV);
    EXPECT_EQ(g.rv, QRV_EDISCARD);
    EXPECT_EQ(g.flags, VFLAG_CONST);
    EXPECT_EQ(g.type, TVT_STR);
    // Compares addresses, not contents: the shared constant itself must come back.
    EXPECT_EQ(*(char**)g.ptr, glob_readonly_emptystr);
    // Device 0 must not be mistaken for the owner of a slot that is not in use.
    EXPECT_EQ(target(KEY_TUNNEL, DK_NONE, 0).rv, QRV_EDISCARD) << "device 0 finds no free slot";
    EXPECT_EQ(*(char**)target(KEY_TUNNEL, DK_NONE, 0).ptr, glob_readonly_emptystr);
    // The cast is needed because otp is a plain char pointer. The literal is only read, and
    // clearing the slot does not free it.
    set_slot(4, TUNNEL_SSH, const_cast<char*>("k3x9otp"), DEV);
    g = target(KEY_TUNNEL, DK_NONE, DEV);
    EXPECT_EQ(g.ptr, &tunnels[4].otp);
    EXPECT_EQ(g.rv, QRV_EDISCARD);
}

TEST_F(KeyTarget, MemValueCopiedOrBorrowed) {
    // The record owns this text and TearDown frees it, so the values read below must either copy
    // it or be marked as borrowing it.
    d_devices[DEV].des_hostname = quvlib_strdup("wanted", nullptr);
    T_var_value* copy = get_mem_value(DEV, KEY_HOSTNAME, US_USER, 1, nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->str, "wanted");
    // Different addresses are essential: the copy is freed just below and the record's text in
    // TearDown, so a shared one would be freed twice.
    EXPECT_NE(copy->str, d_devices[DEV].des_hostname);
    EXPECT_EQ(copy->flags, 0);
    quvlib_free(copy->str, nullptr);
    quvlib_free(copy, nullptr);

    T_var_value mine{};
    // A caller's structure with a last argument of 1 borrows the text. VFLAG_STATIC records that,
    // and mine.str must not be freed.
    EXPECT_EQ(get_mem_value(DEV, KEY_HOSTNAME, US_USER, 1, &mine, 1), &mine);
    EXPECT_EQ(mine.str, d_devices[DEV].des_hostname);
    EXPECT_EQ(mine.flags, VFLAG_STATIC);
    /* No desire flag: the reported name, NULL as NULL. */
    EXPECT_EQ(get_mem_value(DEV, KEY_HOSTNAME, US_USER, 0, &mine, 0), &mine);
    // The last argument was 0, asking for a copy, but a missing name has nothing to copy and must
    // not turn into an empty text. Nothing needs freeing.
    EXPECT_EQ(mine.str, nullptr);

    // Filled with a type and number the call would not produce, so that any write to it during the
    // refusal shows up.
    T_var_value kept{};
    kept.type = TVT_LONG;
    kept.lnum = 77;
    EXPECT_EQ(get_mem_value(DEV, KEY_CUSTOM, US_DEVICE, 0, &kept, 0), nullptr);
    EXPECT_EQ(kept.type, TVT_LONG);
    EXPECT_EQ(kept.lnum, 77);

    set_slot(1, TUNNEL_WEB, const_cast<char*>("a1b2c3"), DEV);
    // The desired value is asked for, but KEY_TUNNEL has no variant, so the slot's current text is
    // copied. Being read-only concerns the view; the copy belongs to the caller.
    T_var_value* otp = get_mem_value(DEV, KEY_TUNNEL, US_USER, 1, nullptr, 0);
    ASSERT_NE(otp, nullptr);
    EXPECT_STREQ(otp->str, "a1b2c3");
    quvlib_free(otp->str, nullptr);
    quvlib_free(otp, nullptr);
}

TEST_F(KeyTarget, FindDeviceTunnel) {
    // Device 9 has two slots of different types, so the cases can tell the lowest slot from the
    // one of the wanted type. The missing text must not matter to the search.
    set_slot(2, TUNNEL_SSH, nullptr, 9);
    set_slot(5, TUNNEL_WEB, nullptr, 9);
    set_slot(20, TUNNEL_WEB, nullptr, 11); /* beyond the used slots */
    // TUNNEL_NONE accepts any type, so device 9 gives slot 2, while asking for TUNNEL_WEB passes
    // over slot 2 and gives 5. Device 11 sits in slot 20, which is not searched.
    const struct {
        T_devid device;
        T_tunnel_type type;
        int slot;
    } cases[] = {
        {9, TUNNEL_NONE, 2}, {9, TUNNEL_WEB, 5}, {9, TUNNEL_SSH, 2}, {10, TUNNEL_NONE, QRV_ENOMATCH},
        {11, TUNNEL_NONE, QRV_ENOMATCH}, {0, TUNNEL_NONE, QRV_ENOMATCH},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_device_tunnel(c.device, c.type), c.slot) << c.device << "/" << c.type;
}

TEST_F(KeyTarget, ExportDecision) {
    T_device_data& r = d_devices[DEV];
    // A value is exported when one is desired and the reported one differs or is missing. Names
    // compare as text, versions by id: desired 13 against reported 12 is exported, 12 against 12
    // is not. With nothing desired, or for a key without a variant, the answer is 0.
    const struct {
        T_key_uids key;
        const char* reported;
        const char* desired;
        int des_fw;
        bool version; /* the device has a reported version (id 12) */
        int exported;
    } cases[] = {
        {KEY_HOSTNAME, "rtr", "rtr", 0, false, 0},
        {KEY_HOSTNAME, nullptr, "rtr", 0, false, 1},
        {KEY_HOSTNAME, "rtr", nullptr, 0, false, 0},
        {KEY_HOSTNAME, "rtr", "gw", 0, false, 1},
        {KEY_FWVER, nullptr, nullptr, 0, true, 0},
        {KEY_FWVER, nullptr, nullptr, 12, false, 1},
        {KEY_FWVER, nullptr, nullptr, 12, true, 0},
        {KEY_FWVER, nullptr, nullptr, 13, true, 1},
        {KEY_TIME, nullptr, nullptr, 0, false, 0},
    };
    T_ost_entry* e = osver_add(OST_CONELOS, "6.3.5", 12);
    for (const auto& c : cases) {
        // Each round owns two fresh texts, so those of the round before are freed first; the last
        // pair is left to TearDown.
        free_text(r.hostname);
        free_text(r.des_hostname);
        r.hostname = c.reported ? quvlib_strdup(c.reported, nullptr) : nullptr;
        r.des_hostname = c.desired ? quvlib_strdup(c.desired, nullptr) : nullptr;
        r.des_fw_version = c.des_fw;
        r.fw_version = c.version ? e : nullptr;
        // Both sides are reduced to yes or no, as any non-zero answer counts as an export.
        EXPECT_EQ(device_keyd_export(DEV, c.key) != 0, c.exported != 0)
            << c.key << " " << (c.reported ? c.reported : "-") << "/"
            << (c.desired ? c.desired : "-") << " fw " << c.des_fw;
    }
}

/* Each state-decided key waits until what it names is stored, then goes. */
TEST_F(KeyTarget, CanSyncFollowsStoredMarks) {
    T_device_data& r = d_devices[DEV];
    // KEY_TIME names nothing stored elsewhere, so the fixed table alone decides, as it does for
    // the two refusals after it.
    EXPECT_EQ(can_sync_into_db(KEY_TIME, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_CUSTOM, DEV), 0);
    EXPECT_EQ(can_sync_into_db(KEY_NONE, DEV), 0);

    /* Nothing named: nothing to wait for, except the version and profile. */
    EXPECT_EQ(can_sync_into_db(KEY_FWFNAME, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_MODELNAME, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_AGVER, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_APROF, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_FWVER, DEV), 0);
    EXPECT_EQ(can_sync_into_db(KEY_CFGUPD, DEV), 0);

    /* Names: id = index + 1. */
    int fi = add_name_in_simpletable_strint(DT_FWFNAMES, &fwfnames, &fwfname_map, "fw-a.bin", 1,
                                            0, 0);
    int mi = add_name_in_simpletable_strint(DT_MODELS, &modelnames, &modelname_map, "ICR-3231", 1,
                                            0, 0);
    // Fatal, because the indexes are used below as positions in the tables and to form ids.
    ASSERT_GE(fi, 0);
    ASSERT_GE(mi, 0);
    // The shift by one leaves 0 free to mean that no name is known, the state checked above.
    r.fwfname = fi + 1;
    r.modelname = mi + 1;
    EXPECT_EQ(can_sync_into_db(KEY_FWFNAME, DEV), 0);
    EXPECT_EQ(can_sync_into_db(KEY_MODELNAME, DEV), 0);
    // An id of fi + 2 stands for index fi + 1, one past the entry just added. It must be refused
    // without reading that place.
    r.fwfname = fi + 2;
    EXPECT_EQ(can_sync_into_db(KEY_FWFNAME, DEV), 0) << "an id beyond the table";
    r.fwfname = fi + 1;
    // The mark is set under the table's lock; only after it may the device's row carry the id.
    simpletable_lock(DT_FWFNAMES);
    simpletable_set_elem_synced(DT_FWFNAMES, fi, fi + 1, nullptr, 0);
    simpletable_unlock(DT_FWFNAMES);
    simpletable_lock(DT_MODELS);
    simpletable_set_elem_synced(DT_MODELS, mi, mi + 1, nullptr, 0);
    simpletable_unlock(DT_MODELS);
    EXPECT_EQ(can_sync_into_db(KEY_FWFNAME, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_MODELNAME, DEV), 1);

    /* Version: an entry without an id is not stored yet. */
    T_ost_entry pending;
    // A local entry that has been given no id. The record must not keep it past this test, so the
    // registry's entry replaces it below.
    r.fw_version = &pending;
    EXPECT_EQ(can_sync_into_db(KEY_FWVER, DEV), 0);
    r.fw_version = osver_add(OST_CONELOS, "6.3.5", 12);
    EXPECT_EQ(can_sync_into_db(KEY_FWVER, DEV), 1);

    /* Agent version 2 and agent profile 3. */
    T_agent_version* saved_av = agent_versions;
    // The registry's real array and count are put aside, because a local array of three takes
    // their place for the next checks.
    uint16_t saved_avn = agent_versions_elems;
    T_agent_version av[3] = {};
    agent_versions = av;
    agent_versions_elems = 3;
    // The count is held in two places, agent_versions_elems and the table's own, and both must
    // match the array in use.
    simpletable_elems(DT_AGENT_VERSIONS, 3, 0);
    // Unlike the name ids above, this is the index itself: element 2 is the one marked stored
    // below. Index 3 equals the count and is therefore outside.
    r.agver_idx = 2;
    EXPECT_EQ(can_sync_into_db(KEY_AGVER, DEV), 0);
    simpletable_set_elem_synced(DT_AGENT_VERSIONS, 2, 1, nullptr, 0);
    EXPECT_EQ(can_sync_into_db(KEY_AGVER, DEV), 1);
    r.agver_idx = 3;
    EXPECT_EQ(can_sync_into_db(KEY_AGVER, DEV), 0) << "beyond the registry";
    // Must happen before the test returns, since the array is on the stack and TearDown does not
    // restore the pointer.
    agent_versions = saved_av;
    agent_versions_elems = saved_avn;
    simpletable_elems(DT_AGENT_VERSIONS, saved_avn, 0);
    r.aprof_idx = 3;
    EXPECT_EQ(can_sync_into_db(KEY_APROF, DEV), 0);
    // Agent profiles carry their stored mark in the entry itself, so it is set directly instead of
    // through the table functions.
    agent_profiles[3].version_synced_to_db = 1;
    EXPECT_EQ(can_sync_into_db(KEY_APROF, DEV), 1);
    // Put back by hand, because TearDown leaves agent_profiles alone.
    agent_profiles[3].version_synced_to_db = 0;

    /* The automatic profile: found without being made, stored once it has an id. */
    EXPECT_EQ(can_sync_into_db(KEY_CFGUPD, DEV), 0);
    // A null first argument means look up and do not create. The null result also proves that
    // asking can_sync_into_db did not create a profile as a side effect.
    EXPECT_EQ(conf_profile_getcreate(nullptr, 0, DEV, nullptr, 0, 0, 0, 0), nullptr);
    int made = 0;
    T_profile* p = conf_profile_getcreate(&made, 0, DEV, nullptr, 0, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(made, 1);
    // Creating the profile is not enough: until it has an id there is nothing the device's row
    // could refer to.
    EXPECT_EQ(can_sync_into_db(KEY_CFGUPD, DEV), 0);
    simpletable_set_elem_synced(DT_CONF_PROFILES, p->index, 41, p, 0);
    EXPECT_EQ(can_sync_into_db(KEY_CFGUPD, DEV), 1);
    EXPECT_EQ(can_sync_into_db(KEY_CFGUPD, DEV + 1), 0) << "another device's profile";
}

TEST_F(KeyTarget, DatabaseForms) {
    debuglevels[QDAL_LOWLEV] = QDL_ERR;
    // The two entries have different ids, 12 and 30, so a result shows which of them was used.
    T_ost_entry* e = osver_add(OST_CONELOS, "6.3.5", 12);
    T_ost_entry* z = osver_add(OST_ZTVEKAOS, "2.1", 30);
    const struct {
        T_key_uids key;
        T_devtype family;
        T_ost_entry* version; /* the device's */
        // When set, it answers in place of the device's version: the DEVT_LINUX case without a
        // version of its own takes 30 from z, although that family is refused when the device's
        // own entry would be needed.
        T_ost_entry* given;   /* the OS entry argument */
        int in;
        // US_AUTO converts from memory to the database and US_USER back. The pairs 8 and 4 for the
        // device type, and 16 and 5 for the SNMP subtype, must hold in both directions.
        T_upd_source dir;
        int rv, out;
    } cases[] = {
        /* Names: memory holds the id the database holds. */
        {KEY_FWFNAME, DEVT_CONEL, nullptr, nullptr, 4, US_AUTO, 0, 4},
        {KEY_FWFNAME, DEVT_CONEL, nullptr, nullptr, 4, US_USER, 0, 4},
        {KEY_FWFNAME, DEVT_CONEL, nullptr, nullptr, 0, US_AUTO, 0, 0},
        {KEY_DEVTYPE, DEVT_CONEL, nullptr, nullptr, 8, US_AUTO, 0, 4},
        {KEY_DEVTYPE, DEVT_CONEL, nullptr, nullptr, 4, US_USER, 0, 8},
        {KEY_SNMPSUBTYPE, DEVT_SNMP, nullptr, nullptr, 16, US_AUTO, 0, 5},
        {KEY_SNMPSUBTYPE, DEVT_SNMP, nullptr, nullptr, 5, US_USER, 0, 16},
        {KEY_FWVER, DEVT_CONEL, e, nullptr, 0, US_AUTO, 0, 12},
        {KEY_FWVER, DEVT_ZTVEKA, z, nullptr, 0, US_AUTO, 0, 30},
        {KEY_FWVER, DEVT_CONEL, nullptr, nullptr, 0, US_AUTO, QRV_ENOTEXIST, -1},
        {KEY_FWVER, DEVT_LINUX, e, nullptr, 0, US_AUTO, QRV_ENOTIMPLEMENTED, -1},
        {KEY_FWVER, DEVT_LINUX, nullptr, z, 0, US_AUTO, 0, 30},
        {KEY_FWVER, DEVT_CONEL, e, nullptr, 12, US_USER, QRV_ENOTIMPLEMENTED, -1},
        {KEY_TIME, DEVT_CONEL, nullptr, nullptr, 3, US_AUTO, QRV_EINAPPR, -1},
        {KEY_MODELNAME, DEVT_CONEL, nullptr, nullptr, 3, US_AUTO, QRV_EINAPPR, -1},
        {KEY_DEVTYPE, DEVT_CONEL, nullptr, nullptr, 8, US_ANY, QRV_EINVAL, -1},
        {KEY_DEVTYPE, DEVT_CONEL, nullptr, nullptr, 8, US_DEVICE, QRV_ENOTIMPLEMENTED, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.in << " dir " << c.dir);
        a_devices[DEV].devtype = c.family;
        d_devices[DEV].fw_version = c.version;
        T_var_value in{}, out{};
        in.type = TVT_NUM;
        in.num = c.in;
        // A value no successful case gives, so the cases that expect -1 prove that a refusal
        // leaves the output alone.
        out.num = -1;
        EXPECT_EQ(db_val_transform(c.key, DEV, &in, &out, c.dir, c.given), c.rv);
        EXPECT_EQ(out.num, c.out);
        // The wrapper has no argument for an OS entry, so it can be compared only where none is
        // given; there it must agree in both result and value.
        if (!c.given) {
            out.num = -1;
            EXPECT_EQ(db_val_transform_wrapper(c.key, DEV, &in, &out, c.dir), c.rv);
            EXPECT_EQ(out.num, c.out);
        }
    }
    EXPECT_EQ(with("Unsupported source used in db_val_transform call.").size(), 2u)
        << "the device direction, by both entries";
    // The other argument is valid in each call, so each null pointer is refused on its own
    // account.
    T_var_value v{};
    EXPECT_EQ(db_val_transform(KEY_DEVTYPE, DEV, nullptr, &v, US_AUTO, nullptr), QRV_EINVAL);
    EXPECT_EQ(db_val_transform(KEY_DEVTYPE, DEV, &v, nullptr, US_AUTO, nullptr), QRV_EINVAL);
}
