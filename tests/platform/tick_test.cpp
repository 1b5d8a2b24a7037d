// The clock tick from the monotonic clock, and the date and time from the
// C library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/machine_hooks.h"
#include "platform/posix/clock.h"

namespace {

using posix::TickCounter;
using namespace std::chrono_literals;

struct TicksCase {
    std::chrono::nanoseconds elapsed;
    uint64_t ticks;
};

class TicksIn : public ::testing::TestWithParam<TicksCase> {};

TEST_P(TicksIn, CountsWholeTicksOfTheTimerRate) {
    EXPECT_EQ(TickCounter::TicksIn(GetParam().elapsed), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Cases, TicksIn,
                         ::testing::Values(TicksCase{0ns, 0}, TicksCase{54'925'000ns, 0},  // just short of one
                                           TicksCase{54'926'000ns, 1}, TicksCase{1s, 18}, TicksCase{1h, 65543},
                                           TicksCase{24h, 1'573'042},
                                           TicksCase{std::chrono::hours(24 * 365 * 30), 17'224'817'299}));

TEST(TickCounter, SmallStepsAddUpToTheTicksOfTheWholeTime) {
    TickCounter counter;
    counter.Start(5s);
    uint64_t sum = 0;
    for (auto now = 5s + 1ms; now <= 105s; now += 1ms) sum += counter.Advance(now);
    EXPECT_EQ(sum, TickCounter::TicksIn(100s));  // no fraction lost at any step
}

TEST(TickCounter, ClockStandingStillOrGoingBackGivesNoTicks) {
    TickCounter counter;
    counter.Start(10s);
    EXPECT_EQ(counter.Advance(11s), 18u);
    EXPECT_EQ(counter.Advance(11s), 0u);
    EXPECT_EQ(counter.Advance(10s), 0u);
    EXPECT_EQ(counter.Advance(12s), 18u);
}

TEST(MachineTicks, RunAtTheTimerRateWithinOnePercent) {
    posix::StartTickClock();
    // Measured from one tick edge to another, so the count is not off by a
    // fraction of a tick at either end.
    const auto waitForTick = [] {
        uint32_t got = 0;
        while ((got = machine::ElapsedTicks()) == 0) machine::Sleep(1);
        return got;
    };
    waitForTick();
    const auto start = std::chrono::steady_clock::now();
    uint32_t ticks = 0;
    while (ticks < 50) ticks += waitForTick();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double rate = ticks / elapsed.count();
    EXPECT_NEAR(rate, 1193182.0 / 65536.0, 1193182.0 / 65536.0 * 0.01);
    EXPECT_EQ(machine::ElapsedTicks(), 0u);  // each call gives only what passed since the last
}

TEST(MachineClock, DateAndTimeAreLocalTime) {
    ::setenv("TZ", "KVX-3", 1);  // three hours east of UTC, no summer time
    ::tzset();
    uint16_t year, month, day, weekday, hour, minute, second, hundredths;
    const std::time_t before = std::time(nullptr);
    machine::LocalDate(year, month, day, weekday);
    machine::LocalTime(hour, minute, second, hundredths);
    const std::time_t after = std::time(nullptr);
    ASSERT_LT(after - before, 2) << "the clock moved too far to compare";
    const std::time_t shifted = before + 3 * 3600;
    std::tm expected{};
    ::gmtime_r(&shifted, &expected);
    EXPECT_EQ(year, expected.tm_year + 1900);
    EXPECT_EQ(month, expected.tm_mon + 1);
    EXPECT_EQ(day, expected.tm_mday);
    EXPECT_EQ(weekday, expected.tm_wday);
    EXPECT_EQ(hour, expected.tm_hour);
    EXPECT_LT(hundredths, 100);
}

}  // namespace
