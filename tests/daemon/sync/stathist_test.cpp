/* stathist_test.cpp -- statistics history across a restart: samples taken
 * and written here, the registry load in a fresh process restores them
 * equal (empty slots empty), and the samples it takes after the load roll
 * up into disjoint groups of consecutive samples, none counted twice,
 * whether the restart came at the end of a roll-up cycle or inside one. */
#include <set>
#include <sstream>

#include "loadfixture.h"
#include "stathist.h"
#include "testutil.h"

namespace {

class History : public Load {};

/* The levels of a dumped statistic: each level's ring values (empty
 * slots left out). */
std::vector<std::vector<long>> rings(const std::string& dump, int target) {
    std::istringstream in(dump);
    std::string line, want = "stat " + std::to_string(target) + " ";
    std::vector<std::vector<long>> out;
    while (std::getline(in, line)) {
        if (line.rfind(want, 0) != 0)
            continue;
        std::istringstream words(line.substr(want.size()));
        for (std::string w; words >> w;) {
            if (w == "|") {
                out.emplace_back();
            } else if (w == "a") {
                words >> w; /* the average */
            } else if (w != "-") {
                out.back().push_back((long)((std::stoul(w) & STAT_VALMASK) / 100));
            }
        }
    }
    return out;
}

TEST_F(History, RestartKeepsRollupsDisjoint) {
    /* 36 samples end a roll-up cycle of levels 0 and 1; 40 end neither. */
    for (int before : {36, 40}) {
        SCOPED_TRACE(before);
        const T_devid d = (T_devid)before; /* a device of its own: the load keeps the last */
        clean();
        device(d, 2);
        ASSERT_EQ(full(), 0);
        T_stat_rows h{};
        sh_samples(db, &h, d, 1, before, time(nullptr) + 1000);
        std::string mine = sh_dump(d);
        cruncher_fixed_now = 0;
        RunResult r = run_program({STATHIST_LOAD, dir.path + "/fresh.log", std::to_string(d),
                                   std::to_string(before + 1), "24"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string& out = r.out;
        size_t after = out.find("after\n");
        ASSERT_NE(after, std::string::npos) << out;
        EXPECT_EQ(out.substr(0, after), "load 0\n" + mine);

        /* Sample k carries k bytes: a level-1 sum of three consecutive
         * samples from s is 3s + 3, a level-2 sum of twelve is 12s + 66. */
        std::vector<std::vector<long>> lv = rings(out.substr(after), STAR_INBYTES);
        ASSERT_EQ(lv.size(), 8u);
        const struct { int level, n; } levels[] = {{1, 3}, {2, 12}};
        for (const auto& l : levels) {
            SCOPED_TRACE(l.level);
            std::set<long> seen;
            long offset = (long)l.n * (l.n - 1) / 2;
            EXPECT_FALSE(lv[l.level].empty());
            for (long v : lv[l.level]) {
                ASSERT_EQ((v - offset) % l.n, 0) << v << " is no sum of consecutive samples";
                long s = (v - offset) / l.n;
                EXPECT_GE(s, 1);
                EXPECT_LE(s + l.n - 1, before + 24);
                for (long k = s; k < s + l.n; k++)
                    EXPECT_TRUE(seen.insert(k).second) << "sample " << k << " counted twice";
            }
        }
        quvlib_free(h.rows, nullptr);
        T_device_stats* ds = &s_devices[d];
        for (int i = 0; i < ds->elems; i++) {
            quvlib_free(ds->array[i].data.depth_info, nullptr);
            quvlib_free(ds->array[i].data.hist_int, nullptr);
            quvlib_free(ds->array[i].data.values_int, nullptr);
            quvlib_free(ds->array[i].data.ecra_int, nullptr);
        }
        quvlib_free(ds->array, nullptr);
        memset(ds, 0, sizeof *ds);
    }
}

} // namespace
