// The clock tick from the monotonic clock, and the date and time from the
// C library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <time.h>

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

// Where a tick edge lies on the monotonic clock, as seen by polling the
// tick count: after the last read that found no tick, before the end of the
// read that found it.
struct TickEdge {
    TickCounter::Duration earliest, latest;
};

// How closely a tick edge can be placed: a few milliseconds of the test's
// own, and two steps of the clock the machine counts ticks from (a coarse
// clock steps by milliseconds).
TickCounter::Duration EdgeWindow() {
    struct timespec step {};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &step);
    return 3ms + 2 * (std::chrono::seconds(step.tv_sec) + std::chrono::nanoseconds(step.tv_nsec));
}

// Polls until a tick comes, adding what came to `ticks`. An edge placed no
// closer than `within` (the poll was held up: a loaded machine) is passed
// over for the next one, up to `attempts` edges; nullopt when none was close.
std::optional<TickEdge> NextCloseEdge(uint64_t& ticks, TickCounter::Duration within, int attempts) {
    for (int edge = 0; edge < attempts; ++edge) {
        // A tick found by the first read may have come at any time before.
        std::optional<TickCounter::Duration> lastEmpty;
        for (;;) {
            const TickCounter::Duration before = posix::MonotonicNow();
            const uint32_t got = machine::ElapsedTicks();
            const TickCounter::Duration after = posix::MonotonicNow();
            if (got != 0) {
                ticks += got;
                if (lastEmpty && after - *lastEmpty <= within) return TickEdge{*lastEmpty, after};
                break;
            }
            lastEmpty = before;
            machine::Sleep(1);
        }
    }
    return std::nullopt;
}

TEST(MachineTicks, RunAtTheTimerRateWithinOnePercent) {
    // The ticks are measured against the monotonic clock they are counted
    // from, between two tick edges each placed to within a few milliseconds,
    // so that how late the test thread runs changes only which edges are
    // used. A hundred ticks keep the span the placement allows well under 1 %.
    constexpr double nominal = 1193182.0 / 65536.0;
    const TickCounter::Duration within = EdgeWindow();
    constexpr int attempts = 200;
    posix::StartTickClock();
    uint64_t ignored = 0;
    const std::optional<TickEdge> first = NextCloseEdge(ignored, within, attempts);
    ASSERT_TRUE(first) << "no tick edge placed closely enough in " << attempts << " ticks";
    uint64_t ticks = 0;
    std::optional<TickEdge> last;
    while (ticks < 100) {
        last = NextCloseEdge(ticks, within, attempts);
        ASSERT_TRUE(last) << "no tick edge placed closely enough in " << attempts << " ticks";
    }
    // Exactly `ticks` periods lie between the two edges; the rate is within
    // the bounds their placement allows, which span well under 1 %.
    const std::chrono::duration<double> longest = last->latest - first->earliest;
    const std::chrono::duration<double> shortest = last->earliest - first->latest;
    const double slowest = static_cast<double>(ticks) / longest.count();
    const double fastest = static_cast<double>(ticks) / shortest.count();
    EXPECT_GT(slowest, nominal * 0.99) << "ticks " << ticks << " in at most " << longest.count() << " s";
    EXPECT_LT(fastest, nominal * 1.01) << "ticks " << ticks << " in at least " << shortest.count() << " s";
}

TEST(MachineTicks, EachReadGivesOnlyTheTicksSinceTheLastOne) {
    // Just after an edge the next one is a tick period away: a second read
    // made well within it finds nothing. One held up past it is tried again.
    posix::StartTickClock();
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t ticks = 0;
        const std::optional<TickEdge> edge = NextCloseEdge(ticks, EdgeWindow(), 200);
        ASSERT_TRUE(edge);
        const uint32_t again = machine::ElapsedTicks();
        if (posix::MonotonicNow() - edge->earliest < 40ms) {
            EXPECT_EQ(again, 0u);
            return;
        }
    }
    FAIL() << "every second read came a tick period after the first";
}

TEST(MachineClock, DateAndTimeAreLocalTime) {
    ::setenv("TZ", "KVX-3", 1);  // three hours east of UTC, no summer time
    ::tzset();
    // The date and the time are two reads of a moving clock: they are
    // compared only when the clock's second is the same before and after
    // them, so that no boundary (of the minute, the hour, the day) lies
    // between them.
    const auto realtimeSecond = [] {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t year, month, day, weekday, hour, minute, second, hundredths;
        const std::time_t before = realtimeSecond();
        machine::LocalDate(year, month, day, weekday);
        machine::LocalTime(hour, minute, second, hundredths);
        if (realtimeSecond() != before) continue;
        const std::time_t shifted = before + 3 * 3600;
        std::tm expected{};
        ::gmtime_r(&shifted, &expected);
        EXPECT_EQ(year, expected.tm_year + 1900);
        EXPECT_EQ(month, expected.tm_mon + 1);
        EXPECT_EQ(day, expected.tm_mday);
        EXPECT_EQ(weekday, expected.tm_wday);
        EXPECT_EQ(hour, expected.tm_hour);
        EXPECT_EQ(minute, expected.tm_min);
        EXPECT_EQ(second, expected.tm_sec > 59 ? 59 : expected.tm_sec);
        EXPECT_LT(hundredths, 100);
        return;
    }
    FAIL() << "the clock's second changed during every pair of reads";
}

}  // namespace
