/* confprof_test.cpp -- configuration keys, groups and profiles in memory:
 * get-or-create, look-up precedence, consumers, values, the device checks
 * and both renderings. The registries only grow, as in the daemon, so every
 * test uses names, devices and versions of its own. */
#include <gtest/gtest.h>
#include <json.h>

#include <string>
#include <vector>

#include "../../../lib/logfile.h"
#include "confprof.h"
#include "registry.h"

namespace {

/* Version entries are only compared by address here. */
char ver_store[8];
// Valid for i from 0 to 7. The same i gives the same address in every test, so tests that register
// default profiles pick different numbers.
T_ost_entry* ver(int i) {
    return reinterpret_cast<T_ost_entry*>(&ver_store[i]);
}

// The first call with a name appends the key and later calls return the same index. Keys therefore
// get their order from the first mention of their name.
int key(const std::string& name) {
    return confkey_getcreate(name.c_str(), 0, 0, nullptr, 0, 0);
}

// Fails the test if the selectors already match a profile, because created then stays 0. With
// direct 1 and no id, device or version, repeated calls still give a new profile each time, which
// the tests use for scratch profiles.
T_profile* make(int db_id, T_devid dev, T_ost_entry* v, int file, short direct = 0) {
    int created = 0;
    T_profile* p = conf_profile_getcreate(&created, db_id, dev, v, file, 0, direct, 0);
    EXPECT_EQ(created, 1);
    return p;
}

// Creates missing keys on the way. A result of 0, meaning the value was there already, is accepted
// as well; negative results are errors.
void set_values(T_profile* p, const std::vector<std::pair<std::string, std::string>>& kv) {
    for (const auto& [k, v] : kv)
        EXPECT_GE(conf_profile_values_update(US_USER, p, key(k), v), 0);
}

// Takes over the text: it is copied into the string and then released, so the caller must not use
// the pointer again.
std::string own_str(char* text) {
    std::string s = text ? text : "(null)";
    quvlib_free(text, nullptr);
    return s;
}

// Version and file select the default profile of the device, and profile_dbid names the governing
// one; 0 leaves the device ungoverned. The flag is or-ed in, so other flags of the slot stay.
void use_device(T_devid dev, T_ost_entry* v, int file, int profile_dbid) {
    device_flags(dev).fetch_or(POS_USED);
    d_devices[dev].fw_version = v;
    d_devices[dev].fwfname = file;
    d_devices[dev].profile_dbid = profile_dbid;
}

// Gives the tests the profile log lines down to QDL_NOTE, which they read back through with(). The
// level is set before each test, so one that raises it further does not affect the next.
class ConfProf : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        debuglevels[QDAL_PROF] = QDL_NOTE;
    }
};

} // namespace

// Expected ids are counted from the maximum found at the start, so groups left by other tests do
// not matter.
TEST(ConfKeys, GetOrCreate) {
    int base = conf_grp_max_db_idx;
    int net = confgroup_getcreate("net", 0, nullptr, 0, 0);
    ASSERT_GE(net, 0);
    EXPECT_EQ(confgroup_getcreate("net", 0, nullptr, 0, 0), net);
    // Without a given id a new group takes the maximum plus one.
    EXPECT_EQ(conf_grps[net].dbidx, base + 1);

    /* Read from the database with id 7 while the name is known with id 3. */
    int three = base + 3, seven = base + 7;
    int wan = confgroup_getcreate("wan", 0, &three, 0, 1);
    // The name decides and the conflicting id is dropped: the group keeps base + 3. The maximum
    // stays there too, since the next group gets base + 4 and not base + 8.
    EXPECT_EQ(confgroup_getcreate("wan", 0, &seven, 0, 1), wan);
    EXPECT_EQ(conf_grps[wan].dbidx, three);
    EXPECT_EQ(confgroup_getcreate(nullptr, 0, &three, 0, 0), wan) << "by id alone";
    EXPECT_EQ(confgroup_getcreate("next", 0, nullptr, 0, 0), wan + 1);
    EXPECT_EQ(conf_grps[wan + 1].dbidx, three + 1) << "a given id raises the maximum";

    // Far above the ids handed out here, so no group carries it.
    int missing = base + 999;
    // Creating needs a name, so a call without one is QRV_EINVAL unless an id finds the group.
    // With only_get set, the same miss becomes QRV_ENOTEXIST.
    struct {
        const char* name;
        int* id;
        int only_get, expect;
    } refusals[] = {
        {nullptr, nullptr, 0, QRV_EINVAL},
        {nullptr, &missing, 0, QRV_EINVAL}, /* nothing to create it with */
        {"absent", nullptr, 1, QRV_ENOTEXIST},
        {nullptr, &missing, 1, QRV_ENOTEXIST},
    };
    // Taken before the refused calls to show that none of them appends a group.
    int elems = simpletable_elems(DT_CONF_GROUPS);
    for (const auto& c : refusals)
        EXPECT_EQ(confgroup_getcreate(c.name, 0, c.id, c.only_get, 0), c.expect);
    EXPECT_EQ(simpletable_elems(DT_CONF_GROUPS), elems);

    int k = confkey_getcreate("net.ip", net, 0, nullptr, 0, 0);
    EXPECT_EQ(conf_keys[k].grpidx, net);
    EXPECT_EQ(conf_keys[k].stored, 0);
    // A known name is enough for a hit, although group 5 and the last argument differ from what
    // the key was created with.
    EXPECT_EQ(confkey_getcreate("net.ip", 5, 0, nullptr, 1, 1), k);
}

// Selectors rank as id, then device, then version with file. The strongest one given decides, and
// a miss there does not fall back to a weaker one.
TEST(ConfProfiles, LookupPrecedence) {
    T_profile* autop = make(0, 2001, nullptr, 0);
    T_profile* def0 = make(0, 0, ver(0), 0);
    T_profile* def2 = make(0, 0, ver(0), 2);
    T_profile* mapped = make(0, 0, nullptr, 0, 1);
    ASSERT_EQ(conf_profile_map_add(70001, mapped->index), 0);
    T_profile* unmapped = make(70002, 0, nullptr, 0, 1); /* id known, not yet in the map */

    // Row order matters, because the second call in the loop creates the profiles that were
    // missing. The one made for id 70003 also names device 2001, yet the device row after it must
    // still find autop.
    struct {
        const char* what;
        int db_id;
        T_devid dev;
        T_ost_entry* v;
        int file;
        T_profile* expect;
    } cases[] = {
        {"mapped id", 70001, 2001, ver(0), 0, mapped},
        {"own id", 70002, 0, nullptr, 0, unmapped},
        {"an id decides alone", 70003, 2001, ver(0), 0, nullptr},
        {"device", 0, 2001, ver(0), 2, autop},
        {"device decides alone", 0, 2002, ver(0), 0, nullptr},
        {"version and file 0", 0, 0, ver(0), 0, def0},
        {"version and file 2", 0, 0, ver(0), 2, def2},
        {"no file 1", 0, 0, ver(0), 1, nullptr},
        {"other version", 0, 0, ver(1), 0, nullptr},
        {"nothing given", 0, 0, nullptr, 0, nullptr},
    };
    // Also the index the next new profile must get. The five rows that expect nullptr raise it by
    // five.
    int count = simpletable_elems(DT_CONF_PROFILES);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null created pointer makes this a pure look-up: a miss returns nullptr and appends
        // nothing, so the second call still finds the profile missing.
        EXPECT_EQ(conf_profile_getcreate(nullptr, c.db_id, c.dev, c.v, c.file, 0, 0, 0), c.expect);
        // Neither 0 nor 1, so a write to the flag would show in the found case.
        int flag = 7;
        T_profile* p = conf_profile_getcreate(&flag, c.db_id, c.dev, c.v, c.file, 0, 0, 0);
        if (c.expect) {
            EXPECT_EQ(p, c.expect);
            EXPECT_EQ(flag, 7) << "left as it was";
        } else {
            EXPECT_EQ(flag, 1);
            EXPECT_EQ(p->index, count++);
        }
    }
    EXPECT_EQ(simpletable_elems(DT_CONF_PROFILES), count);

    /* Attributes move the profile between the indexes. */
    EXPECT_EQ(conf_profile_update(autop, nullptr, 0, 2003, 99999, 0, 1), 2);
    EXPECT_EQ(conf_profile_getcreate(nullptr, 0, 2003, nullptr, 0, 0, 0, 0), autop);
    EXPECT_EQ(autop->master_id, 99999) << "a profile id past 16 bits";
    EXPECT_EQ(conf_profile_update(nullptr, nullptr, 0, 0, 0, 0, 1), QRV_EINVAL);
    // def2 was registered by version and file without an id; once the id is set, the id alone must
    // find it.
    conf_profile_set_dbid(def2, 70004);
    EXPECT_EQ(conf_profile_getcreate(nullptr, 70004, 0, nullptr, 0, 0, 0, 0), def2);

    // Refused are id 0, an index one past the last profile, and an id that is already mapped, even
    // when it is to point to another profile.
    EXPECT_EQ(conf_profile_map_add(0, 0), QRV_EINVAL);
    EXPECT_EQ(conf_profile_map_add(70005, count), QRV_EINVAL);
    EXPECT_EQ(conf_profile_map_add(70001, 0), QRV_ENOTUNIQUE);

    // The array is allocated for the caller and has to be freed here, but its entries are the
    // registered profiles themselves and must not be.
    T_profile** copy = nullptr;
    EXPECT_EQ(copy_cp_table(&copy), count);
    EXPECT_EQ(copy[mapped->index], mapped);
    quvlib_free(copy, nullptr);
    EXPECT_EQ(copy_cp_table(nullptr), QRV_EINVAL);
    EXPECT_EQ(get_cp_ptr(count, 0), nullptr);
}

// The profile is not in the id map, so its own id has to be enough to find it. A removed consumer
// leaves a 0 in its slot, and the array keeps its length until the last consumer goes.
TEST(ConfProfiles, Consumers) {
    T_profile* p = make(70100, 0, nullptr, 0, 1);
    for (T_devid d : {5, 6, 7})
        EXPECT_EQ(conf_profile_add_consumer(70100, d), 0);
    EXPECT_EQ(conf_profile_add_consumer(70100, 6), QRV_ENOTUNIQUE);
    EXPECT_EQ(conf_profile_remove_consumer(70100, 6), 0);
    EXPECT_EQ(conf_profile_add_consumer(70100, 8), 0);
    // Removing 6 turned 5, 6, 7 into 5, 0, 7, and 8 filled the gap instead of lengthening the
    // list.
    EXPECT_EQ(std::vector<T_devid>(p->consumers, p->consumers + p->consumers_elems),
              (std::vector<T_devid>{5, 8, 7}));

    /* Of several free slots the last one is taken. */
    EXPECT_EQ(conf_profile_remove_consumer(70100, 5), 0);
    EXPECT_EQ(conf_profile_remove_consumer(70100, 7), 0);
    // The list went from 5, 8, 7 to 0, 8, 0, so 9 lands in the third slot and the first stays
    // free.
    EXPECT_EQ(conf_profile_add_consumer(70100, 9), 0);
    EXPECT_EQ(std::vector<T_devid>(p->consumers, p->consumers + p->consumers_elems),
              (std::vector<T_devid>{0, 8, 9}));

    // Device 5 was taken out above, and its empty slot must not count as a match.
    EXPECT_EQ(conf_profile_remove_consumer(70100, 5), QRV_ENOMATCH);
    EXPECT_EQ(conf_profile_remove_consumer(70100, 8), 0);
    EXPECT_EQ(conf_profile_remove_consumer(70100, 9), 0);
    EXPECT_EQ(p->consumers, nullptr) << "the last one releases the list";
    EXPECT_EQ(p->consumers_elems, 0);
    // A released list is handled like one without the device, and the next add starts a new list
    // of one slot.
    EXPECT_EQ(conf_profile_remove_consumer(70100, 9), QRV_ENOMATCH);
    EXPECT_EQ(conf_profile_add_consumer(70100, 9), 0);
    EXPECT_EQ(p->consumers_elems, 1);

    // Id 0 means no profile: there is nothing to remove, which counts as success, while adding to
    // it is refused. An unknown id is refused both ways.
    EXPECT_EQ(conf_profile_remove_consumer(0, 9), 0);
    EXPECT_EQ(conf_profile_add_consumer(70199, 9), QRV_EINVAL);
    EXPECT_EQ(conf_profile_remove_consumer(70199, 9), QRV_EINVAL);
    EXPECT_EQ(conf_profile_add_consumer(0, 9), QRV_EINVAL);
}

// Covers the way of a value: update writes it into values, cp_include merges one map into another,
// and recompute derives expanded_profile from values.
TEST(ConfProfiles, ValuesAndRebuild) {
    T_profile* p = make(0, 0, nullptr, 0, 1);
    int a = key("vals.a"), b = key("vals.b");
    p->synced_to_db = CPS_SYNCED;
    // The rows share p and build on each other. A result of 1 means the key was added, 0 that the
    // value was the same, 2 that it was replaced; only 1 and 2 may mark the profile unsynced. A
    // key index equal to the number of keys is already out of range.
    struct {
        T_upd_source src;
        T_profile* prof;
        int keyidx;
        const char* value;
        int expect;
        int16_t mark;
    } cases[] = {
        {US_USER, p, a, "1", 1, CPS_UNSYNCED},   {US_DEVICE, p, a, "1", 0, CPS_SYNCED},
        {US_DEVICE, p, a, "2", 2, CPS_UNSYNCED}, {US_AUTO, p, a, "3", QRV_EINVAL, CPS_SYNCED},
        {US_USER, nullptr, a, "3", QRV_EINVAL, CPS_SYNCED},
        {US_USER, p, simpletable_elems(DT_CONF_KEYS), "3", QRV_EINVAL, CPS_SYNCED},
        {US_USER, p, -1, "3", QRV_EINVAL, CPS_SYNCED},
    };
    for (const auto& c : cases) {
        // Set back for each row, or the mark from an earlier change would hide a row that leaves
        // it alone.
        p->synced_to_db = CPS_SYNCED;
        EXPECT_EQ(conf_profile_values_update(c.src, c.prof, c.keyidx, c.value), c.expect)
            << c.value;
        EXPECT_EQ(p->synced_to_db, c.mark) << c.value;
    }
    // The refused rows carried the value 3, so 2 shows that none of them wrote.
    EXPECT_EQ((*p->values)[a], "2");

    T_map_intstr* out = nullptr;
    T_map_intstr in = {{a, "x"}, {b, "y"}};
    // The target starts as nullptr and is created by the call. The result counts entries added or
    // changed, so two here and one after only a has a new value.
    EXPECT_EQ(cp_include(&out, &in), 2);
    in[a] = "z";
    EXPECT_EQ(cp_include(&out, &in), 1);
    T_map_intstr less = {{b, "y"}};
    EXPECT_EQ(cp_include(&out, &less), 0);
    EXPECT_EQ(out->size(), 2u) << "entries only in the target stay";
    EXPECT_EQ(cp_include(nullptr, &in), 0);
    EXPECT_EQ(cp_include(&out, nullptr), 0);
    // The map made by cp_include belongs to the caller.
    delete out;

    /* The expanded values follow the values, removals included. */
    set_values(p, {{"vals.b", "B"}});
    // With 0 as the second argument no expanded map is created; the call with 1 below builds it.
    EXPECT_EQ(conf_profile_values_recompute(p, 0, 0), 0);
    EXPECT_EQ(p->expanded_profile, nullptr);
    EXPECT_EQ(conf_profile_values_recompute(p, 1, 1), 0);
    EXPECT_EQ(*p->expanded_profile, (T_map_intstr{{a, "2"}, {b, "B"}}));
    // Erased behind the profile's back. A recompute that merged into the old expanded map would
    // keep a, so it has to start from values alone.
    p->values->erase(a);
    EXPECT_EQ(conf_profile_values_recompute(p, 1, 0), 0);
    EXPECT_EQ(*p->expanded_profile, (T_map_intstr{{b, "B"}}));
    EXPECT_EQ(conf_profile_values_recompute(nullptr, 1, 0), QRV_EINVAL);

    // An update does not make up for a missing value map; it reports QRV_ENOTEXIST.
    T_profile* nomap = make(0, 0, nullptr, 0, 1);
    delete nomap->values;
    nomap->values = nullptr;
    EXPECT_EQ(conf_profile_values_update(US_USER, nomap, a, "1"), QRV_ENOTEXIST);
}

// The automatic profile is asked first, and the default one counts only if the key is absent
// there. The result tells where the value was compared and how that ended.
TEST(ConfProfiles, ValuesCheck) {
    int same = key("chk.same"), diff = key("chk.diff"), defsame = key("chk.defsame"),
        defdiff = key("chk.defdiff"), none = key("chk.none");
    // update stores the new value, whether the key was present or not. merge matters only without
    // update and only for a key already there: old and new become the two lines old and new. When
    // both are set, update wins.
    struct {
        const char* what;
        int keyidx;
        const char* value;
        int update, merge;
        int expect;
        const char* auto_after; /* the automatic value afterwards; nullptr: absent */
    } cases[] = {
        {"equal in automatic", same, "s", 1, 1, 0, "s"},
        {"differs, update and merge", diff, "new", 1, 1, QRV_ENOMATCH, "new"},
        {"differs, merge only", diff, "new", 0, 1, QRV_ENOMATCH, "old\nnew"},
        {"differs, neither", diff, "new", 0, 0, QRV_ENOMATCH, "old"},
        {"equal in default", defsame, "d", 1, 1, 0, nullptr},
        {"differs from default", defdiff, "x", 1, 1, QRV_EPARMATCH, "x"},
        {"differs from default, no update", defdiff, "x", 0, 1, QRV_EPARMATCH, nullptr},
        {"in neither", none, "n", 1, 0, QRV_ENOTEXIST, "n"},
        {"in neither, no update", none, "n", 0, 1, QRV_ENOTEXIST, nullptr},
        {"key past the keys", simpletable_elems(DT_CONF_KEYS), "n", 1, 1, QRV_EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The check may write to the automatic profile, so each row gets a new pair.
        T_profile* aut = make(0, 0, nullptr, 0, 1);
        T_profile* def = make(0, 0, nullptr, 0, 1);
        set_values(aut, {{"chk.same", "s"}, {"chk.diff", "old"}});
        set_values(def, {{"chk.defsame", "d"}, {"chk.defdiff", "D"}});
        // set_values has just marked it unsynced, which would hide whether the check changes it.
        aut->synced_to_db = CPS_SYNCED;
        EXPECT_EQ(conf_profile_values_check(def, aut, c.keyidx, c.value, c.update, c.merge),
                  c.expect);
        auto it = aut->values->find(c.keyidx);
        if (c.auto_after)
            EXPECT_EQ(it != aut->values->end() ? it->second : "(absent)", c.auto_after);
        else
            EXPECT_TRUE(it == aut->values->end());
        // True when the check must have written: a value is expected afterwards, and it is neither
        // the untouched s nor the untouched old. The merged text differs from old and so counts as
        // a change.
        bool changed = c.auto_after && c.keyidx != same && std::string(c.auto_after) != "old";
        EXPECT_EQ(aut->synced_to_db, changed ? CPS_UNSYNCED : CPS_SYNCED);
        EXPECT_EQ((*def->values)[defdiff], "D") << "the default profile is only read";
    }
    T_profile* def = make(0, 0, nullptr, 0, 1);
    set_values(def, {{"chk.defsame", "d"}});
    // Without an automatic profile only the default is compared and there is nowhere to store the
    // value. With neither profile the call is refused.
    EXPECT_EQ(conf_profile_values_check(def, nullptr, defsame, "d", 1, 1), 0);
    EXPECT_EQ(conf_profile_values_check(def, nullptr, defsame, "e", 1, 1), QRV_EPARMATCH);
    EXPECT_EQ(conf_profile_values_check(nullptr, nullptr, same, "s", 1, 1), QRV_EINVAL);
}

// A verdict weighs the governing profile, the automatic one of the device and the default for its
// version and file. The negative results stand for a state that cannot be judged.
TEST_F(ConfProf, DeviceVerdicts) {
    /* Governing g, default d (version 2, file 3), automatic profiles per device. */
    T_profile* g = make(70200, 0, nullptr, 0, 1);
    conf_profile_map_add(70200, g->index);
    set_values(g, {{"dv.host", "r1"}, {"dv.dns", "8.8.8.8"}, {"dv.psk", "secret-g"}});
    // Builds the expanded values of g. Leaving this out gives SD_UNKW, as the row for bare shows.
    conf_profile_values_recompute(g, 1, 0);
    T_profile* bare = make(70201, 0, nullptr, 0, 1); /* never rebuilt */
    conf_profile_map_add(70201, bare->index);
    // Registered for version 2 with file 3, the pair the devices below carry. Those with version 3
    // find no default.
    T_profile* d = make(0, 0, ver(2), 3);
    set_values(d, {{"dv.dns", "8.8.8.8"}, {"dv.psk", "secret-d"}, {"dv.ntp", "pool"}});

    // In g, dv.dns equals the default and needs no automatic value. dv.psk differs from the
    // default, so 2102 agrees only because its automatic profile holds secret-g, and 2104, which
    // lacks the key, does not. 2105 fails on dv.ntp, where mine differs from the default pool and
    // g is silent.
    struct {
        const char* what;
        T_devid dev;
        bool used;
        int profile_dbid;
        T_ost_entry* v;
        std::vector<std::pair<std::string, std::string>> autovals; /* {"-", ""}: no automatic */
        int expect;
    } cases[] = {
        {"not governed", 2101, true, 0, ver(2), {{"dv.host", "x"}}, SD_SYNC},
        {"agrees", 2102, true, 70200, ver(2), {{"dv.host", "r1"}, {"dv.psk", "secret-g"}}, SD_SYNC},
        {"differs from automatic", 2103, true, 70200, ver(2),
         {{"dv.host", "r2"}, {"dv.psk", "secret-g"}}, SD_NOSYNC},
        {"default differs, automatic silent", 2104, true, 70200, ver(2), {{"dv.host", "r1"}},
         SD_NOSYNC},
        {"automatic key off the default", 2105, true, 70200, ver(2),
         {{"dv.host", "r1"}, {"dv.psk", "secret-g"}, {"dv.ntp", "mine"}}, SD_NOSYNC},
        {"no automatic profile", 2106, true, 70200, ver(2), {{"-", ""}}, SD_UNKW},
        {"governing not rebuilt", 2107, true, 70201, ver(2), {{"dv.host", "r1"}}, SD_UNKW},
        {"slot unused", 2108, false, 70200, ver(2), {{"dv.host", "r1"}}, QRV_ENOTEXIST},
        {"governing id unknown", 2109, true, 70299, ver(2), {{"dv.host", "r1"}}, QRV_EINVDATA},
        {"no default profile", 2110, true, 70200, ver(3), {{"dv.host", "r1"}}, QRV_EINVDATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The unused slot is left as it is, so the check must stop at the missing flag although an
        // automatic profile for the device exists.
        if (c.used)
            use_device(c.dev, c.v, 3, c.profile_dbid);
        // The dash is a marker for no automatic profile, not a key to be stored.
        if (c.autovals[0].first != "-")
            set_values(make(0, c.dev, nullptr, 0), c.autovals);
        EXPECT_EQ(conf_profile_check_device(c.dev), c.expect);
    }

    /* Governed by its own automatic profile. */
    use_device(2111, ver(2), 3, 70202);
    // This profile carries both an id and the device, so governing and automatic profile are the
    // same one and there is nothing to compare.
    T_profile* own = make(70202, 2111, nullptr, 0);
    conf_profile_map_add(70202, own->index);
    EXPECT_EQ(conf_profile_check_device(2111), QRV_EINAPPR);
    /* An automatic profile without value map. */
    use_device(2112, ver(2), 3, 70200);
    T_profile* nomap = make(0, 2112, nullptr, 0);
    delete nomap->values;
    nomap->values = nullptr;
    EXPECT_EQ(conf_profile_check_device(2112), QRV_EINVDATA);

    /* 2103: the key differs on both sides, two lines that name it without values. */
    std::vector<std::string> l = with("[2103:");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].find("Key (dv.host) from directive profile is present in autoprofile and the "
                        "value differs."),
              std::string::npos);
    EXPECT_NE(l[1].find("Key (dv.host) from autoprofile is present in directive profile with "
                        "different value."),
              std::string::npos);
    // Values such as dv.psk may be confidential, so the log names keys and leaves values out. The
    // search covers both secret-g and secret-d.
    EXPECT_EQ(with("secret").size(), 0u);
    EXPECT_EQ(with("r2").size(), 0u);
    EXPECT_EQ(with("[2104:")[0].find("Key (dv.psk) from directive profile is present in "
                                     "defprofile only and the default value differs.") !=
                  std::string::npos,
              true);
    // 2105 is the one device whose automatic profile holds dv.ntp, hence a single line.
    EXPECT_EQ(with("Key (dv.ntp) from autoprofile diverges from default but it is not present "
                   "in directive profile.")
                  .size(),
              1u);
}

// A key of the governing profile that neither the automatic nor the default profile knows must not
// spoil the verdict. It leaves a debug line, so the level has to be raised to see it.
TEST_F(ConfProf, AbsentKeyIsOnlyADebugLine) {
    debuglevels[QDAL_PROF] = QDL_DEBUG;
    T_profile* g = make(70300, 0, nullptr, 0, 1);
    conf_profile_map_add(70300, g->index);
    // ab.host matches the automatic value and stays silent, so the one expected line belongs to
    // the second key, whose name contains an escape byte.
    set_values(g, {{"ab.host", "r1"}, {"ab.\x1b[31mx", "v"}});
    conf_profile_values_recompute(g, 1, 0);
    T_profile* d = make(0, 0, ver(4), 0);
    set_values(d, {{"ab.other", "o"}});
    use_device(2201, ver(4), 0, 70300);
    set_values(make(0, 2201, nullptr, 0), {{"ab.host", "r1"}});
    EXPECT_EQ(conf_profile_check_device(2201), SD_SYNC);
    std::vector<std::string> l = with("not present in autoprofile neither in default profile");
    ASSERT_EQ(l.size(), 1u);
    // The log must show the four characters backslash, x, 1, b in place of the raw byte, which a
    // terminal would act on.
    EXPECT_NE(l[0].find("Key (ab.\\x1b[31mx)"), std::string::npos) << "control bytes escaped";
    EXPECT_NE(l[0].find("/DBG "), std::string::npos);
}

// Runs the device check over the consumer list of g and looks at the sync_status it leaves on each
// device. The consumers are locked on the way, so the locks must be set up first.
TEST_F(ConfProf, ConsumersAreCheckedAndFed) {
    init_device_locks();
    T_profile* g = make(70400, 0, nullptr, 0, 1);
    conf_profile_map_add(70400, g->index);
    set_values(g, {{"cc.host", "r1"}});
    conf_profile_values_recompute(g, 1, 0);
    // Holds no values, but a default profile has to exist for the version, or the check would end
    // in QRV_EINVDATA.
    make(0, 0, ver(5), 0);
    for (T_devid dev : {2301, 2302, 2303, 2304}) {
        use_device(dev, ver(5), 0, 70400);
        set_values(make(0, dev, nullptr, 0), {{"cc.host", dev == 2302 ? "r2" : "r1"}});
        // A known start, different from SS_SYNC, so that a device which was not visited can be
        // told from one found in sync.
        d_devices[dev].sync_status = SS_REG;
        EXPECT_EQ(conf_profile_add_consumer(70400, dev), 0);
    }
    /* A consumer that is governed by another profile meanwhile: checked on its own. */
    d_devices[2304].profile_dbid = 0;
    // Four consumers less the excepted 2303 gives 3. 2304 has no governing profile any more and
    // therefore counts as in sync.
    EXPECT_EQ(conf_profile_check_consumers(g, LCK_NOLOCKER, 2303, 0), 3);
    EXPECT_EQ(d_devices[2301].sync_status, SS_SYNC);
    EXPECT_NE(d_devices[2302].sync_status, SS_SYNC);
    EXPECT_EQ(d_devices[2303].sync_status, SS_REG) << "the exception is left alone";
    EXPECT_EQ(d_devices[2304].sync_status, SS_SYNC);
    EXPECT_EQ(conf_profile_check_consumers(nullptr, LCK_NOLOCKER, 0, 0), QRV_EINVAL);

    /* A caller holding a consumer under its role keeps the lock. */
    ASSERT_EQ(lock_deviceupd(2301, LCK_SYNCER_FROMDB, 0), 0);
    // No exception this time, so four. 2301 is included although locked, since the caller names
    // the role that holds the lock.
    EXPECT_EQ(conf_profile_check_consumers(g, LCK_SYNCER_FROMDB, 0, 0), 4);
    EXPECT_EQ(d_devices[2301].locker, LCK_SYNCER_FROMDB);
    // The check left the lock in place, so releasing it is up to the holder.
    unlock_deviceupd(2301);
}

// Each line of a value becomes a line of its own with the key repeated, joined by line breaks with
// none at the end.
TEST(ConfRender, Text) {
    int host = key("hostname"), dns = key("dns"), x = key("x"), alpha = key("alpha"),
        beta = key("beta");
    // A line break at the end of a value still opens another, empty line: one break alone gives x=
    // twice. An empty value gives one line, an empty map no text.
    struct {
        T_map_intstr values;
        const char* text;
    } cases[] = {
        {{{host, "r1"}}, "hostname=r1"},
        {{{dns, "a\nb"}}, "dns=a\ndns=b"},
        {{{x, "a\n"}}, "x=a\nx="},
        {{{x, ""}}, "x="},
        {{{alpha, "one"}, {beta, "two"}}, "alpha=one\nbeta=two"},
        {{{dns, "1\n2\n3"}}, "dns=1\ndns=2\ndns=3"},
        {{{x, "\n"}}, "x=\nx="},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_str(dump_profile(&c.values)), c.text);
    EXPECT_EQ(own_str(dump_profile(nullptr)), "");

    /* Far beyond the first buffer, nothing cut. */
    T_map_intstr many;
    // Keys are created in counting order, so index order matches the expected text. The 200 values
    // of 100 characters, with names, equal signs and breaks, come to 21689 bytes.
    std::string expect;
    for (int i = 0; i < 200; i++) {
        int k = key("long" + std::to_string(i));
        many[k] = std::string(100, (char)('a' + i % 26));
        expect += (i ? "\n" : "") + std::string("long") + std::to_string(i) + "=" + many[k];
    }
    EXPECT_EQ(own_str(dump_profile(&many)), expect);
}

// The text is parsed back with json-c instead of being compared, so quotes and line breaks in
// values are judged by what a reader gets.
TEST(ConfRender, JsonParsesBack) {
    T_profile* p = make(0, 0, nullptr, 0, 1);
    set_values(p, {{"js.b", "two \"quoted\"\nlines"}, {"js.a", "one"}});
    // Planted here to show that the renderer takes values and leaves the expanded ones out.
    p->expanded_profile = new T_map_intstr{{key("js.c"), "expanded only"}};
    char* text = dump_profile_json(p);
    ASSERT_NE(text, nullptr);
    json_object* doc = json_tokener_parse(text);
    quvlib_free(text, nullptr);
    ASSERT_NE(doc, nullptr);
    json_object *res, *code, *desc, *list;
    ASSERT_TRUE(json_object_object_get_ex(doc, "operation_result", &res));
    ASSERT_TRUE(json_object_object_get_ex(res, "Code", &code));
    ASSERT_TRUE(json_object_object_get_ex(res, "Description", &desc));
    EXPECT_EQ(json_object_get_int(code), 0);
    EXPECT_STREQ(json_object_get_string(desc), "");
    ASSERT_TRUE(json_object_object_get_ex(doc, "Profile", &list));
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < json_object_array_length(list); i++) {
        json_object *item = json_object_array_get_idx(list, i), *k, *v;
        ASSERT_TRUE(json_object_object_get_ex(item, "key", &k));
        ASSERT_TRUE(json_object_object_get_ex(item, "value", &v));
        // The strings belong to the document, so they are copied before json_object_put releases
        // it. The objects fetched from it are borrowed and are not released singly.
        got.emplace_back(json_object_get_string(k), json_object_get_string(v));
    }
    json_object_put(doc);
    /* Own values only, in key index order (js.b was created first). */
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"js.b", "two \"quoted\"\nlines"}, {"js.a", "one"}}));

    T_profile* empty = make(0, 0, nullptr, 0, 1);
    // The temporary string lives until the end of the statement, long enough for the parser. No
    // values must still give a list, with length 0.
    json_object* e = json_tokener_parse(own_str(dump_profile_json(empty)).c_str());
    ASSERT_TRUE(json_object_object_get_ex(e, "Profile", &list));
    EXPECT_EQ(json_object_array_length(list), 0u);
    json_object_put(e);
    // Unlike the text renderer, which returns an empty text for a null argument.
    EXPECT_EQ(dump_profile_json(nullptr), nullptr);
}
