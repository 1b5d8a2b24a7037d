/*
 * Feeds a guard scripted bursts of bytes at made-up times and checks when it reports the modem
 * escape sequence. Start marks the beginning of data mode, Data takes each read with its time, the
 * escape character and the guard time, and Check then says whether the silence after three escape
 * characters has lasted long enough. Times are plain values counted from a fixed start, so nothing
 * sleeps and the limits are exact to the millisecond.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/vmodem/commands/escape_guard.h"

namespace vmodem {
namespace {

using namespace std::chrono_literals;
using Clock = EscapeGuard::Clock;

struct Burst {
    std::chrono::milliseconds at;  // after data mode began
    std::string bytes;
};

struct EscapeCase {
    const char* name;
    std::vector<Burst> bursts;
    // Counted from the start of data mode like Burst::at, so it must not lie before the last
    // burst.
    std::chrono::milliseconds checkAt;
    bool escapes;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of its
// raw bytes.
void PrintTo(const EscapeCase& test, std::ostream* out) { *out << test.name; }

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, NeedsSilenceAroundThreePluses) {
    const EscapeCase& test = GetParam();
    const Clock::time_point start{};
    EscapeGuard guard;
    guard.Start(start);
    // The guard time is 1 s throughout: "+++" at 1500ms escapes at 2500ms, while a check at 2400ms
    // has seen only 900ms of silence.
    for (const Burst& burst : test.bursts) guard.Data(burst.bytes, start + burst.at, '+', 1s);
    EXPECT_EQ(guard.Check(start + test.checkAt), test.escapes);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, EscapeTable,
    ::testing::Values(
        EscapeCase{"SilenceBothSides", {{1500ms, "+++"}}, 2600ms, true},
        EscapeCase{"OneByOneWithinGuard", {{1500ms, "+"}, {1800ms, "+"}, {2100ms, "+"}}, 3200ms, true},
        EscapeCase{"ExactlyTheGuardOfSilenceBefore", {{1000ms, "+++"}}, 2500ms, true},
        EscapeCase{"ExactlyTheGuardOfSilenceAfter", {{1500ms, "+++"}}, 2500ms, true},
        EscapeCase{"TooSoonAfterConnect", {{500ms, "+++"}}, 2000ms, false},
        EscapeCase{"TooSoonAfterData", {{1000ms, "abc"}, {1500ms, "+++"}}, 3000ms, false},
        EscapeCase{"DataBeforeInTheSameRead", {{2000ms, "a+++"}}, 4000ms, false},
        EscapeCase{"SilenceAfterTooShort", {{1500ms, "+++"}}, 2400ms, false},
        EscapeCase{"DataAfter", {{1500ms, "+++"}, {2000ms, "x"}}, 4000ms, false},
        EscapeCase{"DataAfterInTheSameRead", {{1500ms, "+++x"}}, 4000ms, false},
        EscapeCase{"PlusesAndDataInOneReadThenSilence", {{200ms, "++a++++b++"}, {1300ms, "+++"}}, 2400ms, true},
        EscapeCase{"ThreeEndingAReadOfData", {{1500ms, "++ab+c+++"}}, 4000ms, false},
        EscapeCase{"FourPluses", {{1500ms, "++++"}}, 4000ms, false},
        EscapeCase{"GapBetweenPlusesTooLong", {{1500ms, "++"}, {2600ms, "+"}}, 4000ms, false},
        // The pause after a short run is the silence before the next.
        EscapeCase{"ThreeAfterTwoAndAPause", {{1500ms, "++"}, {2600ms, "+++"}}, 3700ms, true},
        EscapeCase{"ThreeAfterOneAndAPause", {{1500ms, "+"}, {2600ms, "+"}, {2700ms, "++"}}, 3800ms, true}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(EscapeGuard, DeadlineOnlyWhilePending) {
    const Clock::time_point start{};
    EscapeGuard guard;
    guard.Start(start);
    EXPECT_FALSE(guard.Deadline());
    // The pending deadline is the last plus at 2 s and the guard time of 1 s: 3 s.
    guard.Data("+++", start + 2s, '+', 1s);
    ASSERT_TRUE(guard.Deadline());
    EXPECT_EQ(*guard.Deadline(), start + 3s);
    // A successful Check uses the escape up, so there is no deadline afterwards and a later Check
    // is false.
    EXPECT_TRUE(guard.Check(start + 3s));
    EXPECT_FALSE(guard.Deadline());
    EXPECT_FALSE(guard.Check(start + 4s));
}

TEST(EscapeGuard, HighEscapeRegisterTurnsItOff) {
    const Clock::time_point start{};
    EscapeGuard guard;
    guard.Start(start);
    // 0xc8 is 200, so these bytes do match the escape character; only its high value can keep the
    // guard from escaping.
    guard.Data("\xc8\xc8\xc8", start + 2s, 200, 1s);
    EXPECT_FALSE(guard.Check(start + 4s));
}

TEST(EscapeGuard, OtherEscapeCharacter) {
    const Clock::time_point start{};
    EscapeGuard guard;
    guard.Start(start);
    guard.Data("+++", start + 2s, '!', 1s);
    EXPECT_FALSE(guard.Check(start + 4s));
    guard.Data("!!!", start + 6s, '!', 1s);
    EXPECT_TRUE(guard.Check(start + 8s));
}

}  // namespace
}  // namespace vmodem
