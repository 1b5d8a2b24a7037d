#include "tools/vmodem/ssh/startups.h"

#include <gtest/gtest.h>

namespace vmodem {
namespace {

// How many of the 100 equally likely random values refuse.
int RefusedInHundred(const StartupLimits& limits, std::size_t inProgress, std::size_t fromAddress) {
    int refused = 0;
    for (unsigned random = 0; random < 100; ++random) refused += RefuseStartup(limits, inProgress, fromAddress, random);
    return refused;
}

TEST(Startups, ChanceOfRefusalClimbsFromRateAtStartToAllAtFull) {
    const StartupLimits limits{10, 30, 64, 0};
    struct Case {
        std::size_t inProgress;
        int percentRefused;
    };
    const Case cases[] = {{0, 0}, {9, 0}, {10, 30}, {37, 65}, {63, 98}, {64, 100}, {500, 100}};
    for (const Case& c : cases) EXPECT_EQ(RefusedInHundred(limits, c.inProgress, 0), c.percentRefused) << c.inProgress;
}

TEST(Startups, OneAddressIsHeldToItsOwnLimitWhateverTheRest) {
    const StartupLimits limits{10, 30, 64, 3};
    EXPECT_EQ(RefusedInHundred(limits, 2, 2), 0);
    EXPECT_EQ(RefusedInHundred(limits, 3, 3), 100);
    EXPECT_EQ(RefusedInHundred(limits, 40, 3), 100);
    // Another address meets the shared limits only.
    EXPECT_EQ(RefusedInHundred(limits, 9, 0), 0);
    const StartupLimits unlimited{10, 30, 64, 0};
    EXPECT_EQ(RefusedInHundred(unlimited, 9, 9), 0);
}

TEST(Startups, OddLimitsStayInRange) {
    struct Case {
        StartupLimits limits;
        std::size_t inProgress;
        int percentRefused;
    };
    const Case cases[] = {
        {{64, 30, 64, 0}, 63, 0},    // start at full: a hard cap
        {{64, 30, 64, 0}, 64, 100},  //
        {{80, 30, 64, 0}, 63, 0},    // start past full is full
        {{0, 0, 4, 0}, 0, 0},        // refusal from the first, with no chance at first
        {{0, 0, 4, 0}, 2, 50},       //
        {{5, 150, 10, 0}, 5, 100},   // a rate over 100 is 100
        {{5, -5, 10, 0}, 5, 0},      // and under 0 is 0
        {{0, 30, 0, 0}, 0, 30},      // no full is a full of one
        {{0, 30, 0, 0}, 1, 100},     //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RefusedInHundred(c.limits, c.inProgress, 0), c.percentRefused)
            << c.limits.start << ":" << c.limits.rate << ":" << c.limits.full << " at " << c.inProgress;
    }
}

}  // namespace
}  // namespace vmodem
