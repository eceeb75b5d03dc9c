/* stats_test.cpp -- the statistics containers: sample words and their
 * limits, running averages, roll-ups of ring and running levels (what each
 * call passes up, observed on a deep level above), twelve weeks of 5-minute
 * samples through the default shape, lookup-or-create and the debug text. */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "stats.h"

namespace {

typedef std::optional<double> Sample; /* nullopt: an empty sample */

/* A test shape: the level under test, then a 40-slot ring that records
 * what it receives: its start mark walks one slot per sample received. */
struct Probe {
    Tstat_generic* g;
    Probe(int depth, int flags) {
        const int depths[2] = {depth, 40};
        const int fl[2] = {flags, SLF_NONE};
        const Tstat_timeslot ts[2] = {STD_5MIN, STD_1HOUR};
        g = stat_struct_prep(SREP_INT, 2, depths, fl, ts);
    }
    ~Probe() {
        quvlib_free(g->depth_info, nullptr);
        quvlib_free(g->hist_int, nullptr);
        quvlib_free(g->values_int, nullptr);
        quvlib_free(g->ecra_int, nullptr);
        quvlib_free(g, nullptr);
    }
    int received() const {
        for (int j = 39; j >= 0; j--)
            if ((uint32_t)g->hist_int[1][j] & STAT_STARTMRK)
                return j + 1;
        return 0;
    }
    /* What the level passed up with this sample: nothing, empty or a value. */
    std::string add(Sample s, T_stat_target target) {
        int before = received();
        double v = s ? *s : 0;
        stat_struct_add_value(g, s ? &v : nullptr, target);
        if (received() == before)
            return "-";
        int w = g->hist_int[1][0];
        if (!((uint32_t)w & STAT_PRESENT))
            return "empty";
        char b[32];
        snprintf(b, sizeof b, "%g", stat_decode(w));
        return b;
    }
};

TEST(StatWords, EncodingAndLimits) {
    const struct {
        double v;
        uint32_t word;
        int saturated;
    } cases[] = {
        {21.456, STAT_PRESENT | 2145u, 0},
        {stat_value_convert(STAR_TEMP, 35, 0), STAT_PRESENT | 30900u, 0},
        {0, STAT_PRESENT, 0},
        {10737418.23, STAT_PRESENT | STAT_VALMASK, 0},
        /* Beyond 30 bits: kept at the limit, never into the mark or present bit. */
        {10737418.24, STAT_PRESENT | STAT_VALMASK, 1},
        {4.0e9, STAT_PRESENT | STAT_VALMASK, 1},
        {-3, STAT_PRESENT, 1},
        {NAN, STAT_PRESENT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        int sat = 0;
        EXPECT_EQ((uint32_t)stat_encode(c.v, &sat), c.word);
        EXPECT_EQ(sat, c.saturated);
    }
    int sat = 0;
    EXPECT_DOUBLE_EQ(stat_decode(stat_encode(21.456, &sat)), 21.45);
    EXPECT_DOUBLE_EQ(stat_decode(stat_encode(stat_value_convert(STAR_TEMP, 35, 0), &sat)), 309.0);
}

TEST(StatWords, RunningAverage) {
    int val = 0, n = 0, sat = 0;
    const double want[] = {3, 4.5, 6, 8}; /* the last one is (6 x 2 + 12) / 3 */
    const double in[] = {3, 6, 9, 12};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(running_average(&val, &n, 3, stat_encode(in[i], &sat)), 0);
        EXPECT_DOUBLE_EQ(stat_decode(val), want[i]) << i;
        EXPECT_EQ((uint32_t)val & STAT_STARTMRK, 0u);
    }
    EXPECT_EQ(n, 3);
    ASSERT_EQ(running_average(&val, &n, 3, 0), 0); /* an empty sample changes nothing */
    EXPECT_DOUBLE_EQ(stat_decode(val), 8);
    EXPECT_EQ(running_average(nullptr, &n, 3, val), -1);
    EXPECT_EQ(running_average(&val, nullptr, 3, val), -1);
}

TEST(StatLevels, WhatEachCallPassesUp) {
    auto ints = [](int a, int b) {
        std::vector<Sample> v;
        for (int i = a; i <= b; i++)
            v.push_back((double)i);
        return v;
    };
    std::vector<Sample> empties(12, std::nullopt);
    std::vector<Sample> run = {std::nullopt, std::nullopt, 5.0,          std::nullopt,
                               std::nullopt, std::nullopt, 7.0,          std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const struct {
        const char* name;
        int depth, flags;
        T_stat_target target;
        std::vector<Sample> in;
        std::vector<std::string> up;
    } cases[] = {
        {"mean of four",
         3,
         SLF_NONE,
         STAR_TEMP,
         ints(1, 8),
         {"-", "-", "-", "2.5", "-", "-", "-", "6.5"}},
        {"sum of four",
         3,
         SLF_NONE,
         STAR_INBYTES,
         ints(1, 8),
         {"-", "-", "-", "10", "-", "-", "-", "26"}},
        {"empty cadence",
         3,
         SLF_NONE,
         STAR_TEMP,
         empties,
         {"-", "-", "-", "empty", "-", "-", "-", "empty", "-", "-", "-", "empty"}},
        {"empty ones left out of the mean",
         3,
         SLF_NONE,
         STAR_TEMP,
         {1.0, std::nullopt, 3.0, std::nullopt},
         {"-", "-", "-", "2"}},
        /* Running, samples_max 2: counting the call with the first sample
         * as the 1st, the 3rd, 6th and 9th pass the average, sample or not. */
        {"running level",
         1,
         SLF_RUNNING,
         STAR_TEMP,
         run,
         {"-", "-", "-", "-", "5", "-", "-", "6", "-", "-", "6", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p(c.depth, c.flags);
        std::vector<std::string> got;
        for (const Sample& s : c.in)
            got.push_back(p.add(s, c.target));
        EXPECT_EQ(got, c.up);
    }
    Probe p(3, SLF_NONE);
    for (int i = 1; i <= 4; i++)
        p.add((double)i, STAR_TEMP);
    EXPECT_DOUBLE_EQ(stat_decode(p.g->ecra_int[0].val), 2.5);
}

/* Twelve weeks of 5-minute samples of 1 into a summed statistic: every
 * sample of a level counts the 5-minute samples it stands for, so the
 * values prove the cadence of every level. */
TEST(StatLevels, TwelveWeeksThroughTheDefaultShape) {
    Tstat_generic* g = build_stat_var(ST_DEFAULT);
    ASSERT_NE(g, nullptr);
    const double span[8] = {1, 3, 12, 72, 288, 2016, 8064, 24192};
    const int samples = 12 * 7 * 288;
    double one = 1;
    for (int i = 1; i <= samples; i++) {
        EXPECT_EQ(stat_struct_add_value(g, &one, STAR_INBYTES), 0);
        if (i == samples - 1) {
            EXPECT_EQ(g->ecra_int[7].val, 0) << "level 7 reached before twelve weeks";
        }
    }
    for (int k = 0; k < 7; k++) {
        SCOPED_TRACE(k);
        int present = 0;
        for (int j = 0; j < g->depth_info[k].l_depth; j++)
            if ((uint32_t)g->hist_int[k][j] & STAT_PRESENT) {
                present++;
                EXPECT_DOUBLE_EQ(stat_decode(g->hist_int[k][j]), span[k]);
            }
        EXPECT_GT(present, 0);
        EXPECT_DOUBLE_EQ(stat_decode(g->ecra_int[k].val), span[k]);
    }
    EXPECT_DOUBLE_EQ(stat_decode(g->ecra_int[7].val), span[7]);
    EXPECT_EQ(g->hist_int[7][0], 0); /* a running level's ring is never touched */
    quvlib_free(g->depth_info, nullptr);
    quvlib_free(g->hist_int, nullptr);
    quvlib_free(g->values_int, nullptr);
    quvlib_free(g->ecra_int, nullptr);
    quvlib_free(g, nullptr);
}

/* Traffic beyond the stored range, sample and sums: kept at the limit,
 * reported, the marks intact. */
TEST(StatLevels, OverflowSaturates) {
    Probe p(3, SLF_NONE);
    double big = 2.0e9;
    EXPECT_EQ(stat_struct_add_value(p.g, &big, STAR_INBYTES), 1);
    EXPECT_EQ((uint32_t)p.g->hist_int[0][0], STAT_PRESENT | STAT_STARTMRK | STAT_VALMASK);
    double small = 5.0e6;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(stat_struct_add_value(p.g, &small, STAR_INBYTES), 0);
    /* The sum of the fourth overflows even though each sample fits. */
    EXPECT_EQ(stat_struct_add_value(p.g, &small, STAR_INBYTES), 1);
    EXPECT_EQ((uint32_t)p.g->hist_int[1][0], STAT_PRESENT | STAT_STARTMRK | STAT_VALMASK);
    EXPECT_EQ((uint32_t)p.g->hist_int[0][0], STAT_PRESENT | 500000000u);
}

TEST(StatShapes, LookupCreateAndSlots) {
    const T_devid dev = 77;
    EXPECT_EQ(stat_find_or_create(dev, STAR_VOLTAGE, SREP_NONE_ANY, 0), nullptr);
    EXPECT_EQ(stat_find_or_create(dev, STAR_NONE, SREP_NONE_ANY, 0), nullptr);
    EXPECT_EQ(stat_find_or_create(dev, STAR_TEMP, SREP_NONE_ANY, 1), nullptr);
    EXPECT_EQ(s_devices[dev].elems, 0);
    Tstat* t = stat_find_or_create(dev, STAR_TEMP, SREP_NONE_ANY, 0);
    Tstat* r = stat_find_or_create(dev, STAR_RUNPROC, SREP_INT, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(s_devices[dev].elems, 2);
    EXPECT_EQ(stat_find_or_create(dev, STAR_RUNPROC, SREP_INT, 1), &s_devices[dev].array[1]);
    EXPECT_EQ(stat_find_or_create(dev, STAR_TEMP, SREP_DOUBLE, 1), nullptr);
    EXPECT_EQ(s_devices[dev].array[0].data.levels, 8);
    EXPECT_EQ(s_devices[dev].array[1].data.levels, 3);
    EXPECT_EQ(s_devices[dev].array[1].last_sampling_time, 0);

    const struct {
        Tstat_timeslot ts;
        long s;
    } slots[] = {{STD_5MIN, 300},         {STD_15MIN, 900},  {STD_1HOUR, 3600},
                 {STD_6HOUR, 21600},      {STD_1DAY, 86400}, {STD_1WEEK, 604800},
                 {STD_1MONTH, 2419200},   {STD_1Q, 7257600}, {STD_MAX, 60},
                 {(Tstat_timeslot)-1, 60}};
    for (const auto& c : slots)
        EXPECT_EQ(timeslot_to_seconds(c.ts, 0), c.s) << c.ts;
    EXPECT_EQ(timeslot_to_seconds(STD_1HOUR, 1), 8); /* ln 3600 = 8.19 */
}

TEST(StatShapes, DebugText) {
    const int depths[2] = {2, 1};
    const int fl[2] = {SLF_NONE, SLF_RUNNING};
    const Tstat_timeslot ts[2] = {STD_5MIN, STD_1DAY};
    Tstat_generic* g = stat_struct_prep(SREP_INT, 2, depths, fl, ts);
    double v = 21.456;
    stat_struct_add_value(g, &v, STAR_TEMP);
    char* text = strdump_stat_var(g);
    EXPECT_STREQ(text, "Stat has 2 levels.; Level 0 has ECRA 21.450000 and 2 values: 21.45 [S] "
                       "[U], 0.00,; Level 1 has ECRA 0.000000 and 1 values: 0.00,");
    quvlib_free(text, nullptr);
    EXPECT_EQ(strdump_stat_var(nullptr), nullptr);
    EXPECT_EQ(stat_struct_prep(SREP_NONE_ANY, 2, depths, fl, ts), nullptr);
    EXPECT_EQ(stat_struct_prep(SREP_INT, 0, depths, fl, ts), nullptr);
    EXPECT_EQ(stat_struct_prep(SREP_DOUBLE, 2, depths, fl, ts), nullptr);
    EXPECT_EQ(build_stat_var(2), nullptr);
    quvlib_free(g->depth_info, nullptr);
    quvlib_free(g->hist_int, nullptr);
    quvlib_free(g->values_int, nullptr);
    quvlib_free(g->ecra_int, nullptr);
    quvlib_free(g, nullptr);
}

} // namespace
