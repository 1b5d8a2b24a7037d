#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/vmodem/calls/modem.h"
#include "tools/vmodem/calls/pacer.h"

namespace vmodem {
namespace {

using namespace std::chrono_literals;

struct HuntCase {
    const char* name;
    std::vector<LineStatus> lines;
    // Index into lines, counted from 0, or nullopt when no line can take the call.
    std::optional<std::size_t> rung;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure, so it
// must stay in the namespace of HuntCase.
void PrintTo(const HuntCase& test, std::ostream* out) { *out << test.name; }

class HuntTable : public ::testing::TestWithParam<HuntCase> {};

TEST_P(HuntTable, RingsTheFirstFreeLine) { EXPECT_EQ(FirstFreeLine(GetParam().lines), GetParam().rung); }

// A line is free only with all three flags false; each constant below sets exactly one of them.
const LineStatus Free{};
const LineStatus CallUp{true, false, false};
const LineStatus OffHook{false, true, false};
const LineStatus Down{false, false, true};

INSTANTIATE_TEST_SUITE_P(Lines, HuntTable,
                         ::testing::Values(HuntCase{"FirstOfMany", {Free, Free}, 0},
                                           HuntCase{"PastACall", {CallUp, Free}, 1},
                                           HuntCase{"PastADownLine", {Down, Free}, 1},
                                           HuntCase{"PastAnOffHookLine", {OffHook, CallUp, Free}, 2},
                                           HuntCase{"AllBusy", {CallUp, Down, OffHook}, std::nullopt},
                                           HuntCase{"NoLines", {}, std::nullopt}),
                         [](const ::testing::TestParamInfo<HuntCase>& info) { return std::string(info.param.name); });

// 2400 bits per second are 240 characters per second, so 2400 in ten seconds. A 7 ms step earns
// only 1.68 characters: the fraction must carry over, as one whole character for each of the 1429
// steps would fall far short of 2390.
TEST(Pacer, HoldsTheRateOfTheSpeed) {
    const Pacer::Clock::time_point start{};
    Pacer pace(2400, start);
    std::size_t sent = 0;
    // Ten seconds in steps of 7 ms, sending all that is allowed.
    for (auto at = start; at < start + 10s; at += 7ms) {
        const std::size_t count = pace.Allowance(at);
        pace.Spend(count);
        sent += count;
    }
    EXPECT_GE(sent, 2390u);
    EXPECT_LE(sent, 2410u);
}

TEST(Pacer, BurstIsSmall) {
    const Pacer::Clock::time_point start{};
    Pacer pace(2400, start);
    EXPECT_LE(pace.Allowance(start + 1h), 5u);  // 20 ms of 240 characters a second, not an hour's worth
}

TEST(Pacer, NextIsWhenTheBucketRefills) {
    const Pacer::Clock::time_point start{};
    Pacer pace(33600, start);
    // Empties the bucket, so Next has to name a later moment. 33600 makes 3360 characters per
    // second, and 20 ms of that is about 67, hence the lower bound of 60 at that moment.
    pace.Spend(pace.Allowance(start));
    EXPECT_EQ(pace.Allowance(start), 0u);
    const auto next = pace.Next();
    EXPECT_GT(next, start);
    EXPECT_LE(next, start + 21ms);
    EXPECT_GE(pace.Allowance(next), 60u);
}

}  // namespace
}  // namespace vmodem
