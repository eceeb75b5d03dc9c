/* duties_test.cpp -- the main loop's periodic duties on the test configuration. */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lifecycle.h"
#include "testutil.h"

class Duties : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TAVIKPATH", TAVIK_FIXTURE_CONF, 1);
        ASSERT_EQ(quvlib_init(nullptr, nullptr, 1, 1, 0, 0, 1, 1, 300), 0);
    }
    void SetUp() override {
        stop = 0;
        throttle_flush = 0;
    }
};

TEST_F(Duties, ServiceLifetimeEndsTheCycleAndTheDaemon) {
    const int hours = get_config_int(QOPT_TTL, QD_VERSION, -1);
    ASSERT_GE(hours, 2);
    const time_t now = time(nullptr);

    /* Within the lifetime: the cycle goes on (c = 0 also asks for a flush). */
    EXPECT_EQ(main_loop_duties(nullptr, nullptr, 0, now - hours * 3600 + 60), 0);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(throttle_flush, 1);

    /* Past it: stop is set and no later duty runs. */
    throttle_flush = 0;
    EXPECT_EQ(main_loop_duties(nullptr, nullptr, 60, now - hours * 3600 - 1), 1);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(throttle_flush, 0);
}

TEST_F(Duties, ThrottleFlushEverySixtyCycles) {
    const time_t now = time(nullptr);
    for (int c : {1, 59, 61, 119}) {
        main_loop_duties(nullptr, nullptr, c, now);
        EXPECT_EQ(throttle_flush, 0) << c;
    }
    for (int c : {0, 60, 120, 80000 - 20}) {
        throttle_flush = 0;
        main_loop_duties(nullptr, nullptr, c, now);
        EXPECT_EQ(throttle_flush, 1) << c;
    }
}
