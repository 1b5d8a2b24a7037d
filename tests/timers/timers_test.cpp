/*
 * Checks the tick counters on a simulated machine, where time passes only when a test hands over
 * ticks. A test boots the machine, installs the timers, delivers ticks and then compares counters
 * or the vector at 0x1C. Boot has to come before installation, because installation works on the
 * machine's vector table and exit chain. The later tests end the simulated process with Halt,
 * which surfaces as a thrown test::ProcessEnded, and look at what is left behind.
 */
#include "timers/timers.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_machine.h"

namespace {

// Any service call delivers the ticks the test machine holds.
void DeliverTicks(uint32_t count) {
    test::Tick(count);
    PortIn(0x3DA);
}

class TimersTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        InstallTimers();
    }
};

struct SecondsCase {
    uint32_t ticks;
    uint16_t expectedTicks;
    uint16_t expectedSeconds;
};

class TimerSecondsTest : public TimersTest, public ::testing::WithParamInterface<SecondsCase> {};

TEST_P(TimerSecondsTest, EighteenTicksMakeASecondAndTheCounterWraps) {
    // The count starts from zero here, so the ticks delivered next are the whole count. 65535
    // ticks give 65535 / 18 = 3640 whole seconds, and one tick more wraps the 16-bit counter,
    // which takes the seconds back to 0 as well.
    ResetTimer(IDLE_TIMER);
    DeliverTicks(GetParam().ticks);
    EXPECT_EQ(TimerTicks(IDLE_TIMER), GetParam().expectedTicks);
    EXPECT_EQ(TimerSeconds(IDLE_TIMER), GetParam().expectedSeconds);
}

INSTANTIATE_TEST_SUITE_P(Ticks, TimerSecondsTest,
                         ::testing::Values(SecondsCase{0, 0, 0}, SecondsCase{17, 17, 0}, SecondsCase{18, 18, 1},
                                           SecondsCase{36, 36, 2}, SecondsCase{65535, 65535, 3640},
                                           SecondsCase{65536, 0, 0}, SecondsCase{65537, 1, 0}),
                         [](const auto& info) { return "After" + std::to_string(info.param.ticks) + "Ticks"; });

TEST_F(TimersTest, ResettingOneTimerLeavesTheOthersCounting) {
    DeliverTicks(40);
    ResetTimer(SAVER_TIMER);
    DeliverTicks(2);
    EXPECT_EQ(TimerTicks(0), 42);
    EXPECT_EQ(TimerTicks(IDLE_TIMER), 42);
    EXPECT_EQ(TimerTicks(SAVER_TIMER), 2);
}

TEST(TimersInstall, AllTimersStartAtZero) {
    test::Boot();
    // Non-zero values are planted first, so the zeros read below can only come from InstallTimers.
    TimerCounts = {5, 6, 7};
    InstallTimers();
    EXPECT_EQ(TimerTicks(0), 0);
    EXPECT_EQ(TimerTicks(1), 0);
    EXPECT_EQ(TimerTicks(2), 0);
}

// A read or reset is made with the tick held back, and interrupts are on
// afterwards even when the caller had them off: the held ticks arrive then.
TEST_F(TimersTest, ReadTakesItsCopyWithTicksHeldBackThenEnablesInterrupts) {
    DeliverTicks(3);
    DisableInterrupts();
    // The two ticks after the reset reach every counter: 40 + 2 = 42 in the untouched ones, 2 in
    // the one just cleared.
    DeliverTicks(4);
    EXPECT_EQ(TimerTicks(IDLE_TIMER), 3);
    // Reading the array directly shows the 3 + 4 ticks without going through TimerTicks again.
    EXPECT_EQ(TimerCounts[IDLE_TIMER], 7);
}

TEST_F(TimersTest, ResetEnablesInterruptsWhateverTheirStateBefore) {
    DisableInterrupts();
    DeliverTicks(4);
    // The reset clears the counter while the 4 ticks are still held, and they arrive afterwards.
    // Had they come in first, this counter would read 0 instead of 4.
    ResetTimer(SAVER_TIMER);
    EXPECT_EQ(TimerCounts[SAVER_TIMER], 4);
    EXPECT_EQ(TimerCounts[IDLE_TIMER], 4);
}

TEST_F(TimersTest, TickVectorPointsAtTheHandlerWhileInstalled) {
    EXPECT_EQ(GetIntVec(0x1C), HandlerAddress(TickHandler));
}

// Each tick is counted first and then passed on to the handler found at
// installation.
int previousCalls = 0;
uint16_t countSeenByPrevious = 0;
void PreviousHandler() {
    ++previousCalls;
    // Copies the counter as it stands at the moment of the chained call. After three ticks it must
    // hold 3; a handler that chained before counting would leave 2 here.
    countSeenByPrevious = TimerCounts[1];
}

TEST(TimersChain, EveryTickReachesThePreviousHandlerAfterCounting) {
    test::Boot();
    // The vector must be set before InstallTimers, which remembers the handler it finds there.
    SetIntVec(0x1C, HandlerAddress(PreviousHandler));
    InstallTimers();
    DeliverTicks(3);
    EXPECT_EQ(previousCalls, 3);
    EXPECT_EQ(countSeenByPrevious, 3);
}

TEST(TimersExit, TickVectorIsRestoredWhenTheProcessEnds) {
    test::Boot();
    const FarPointer before = GetIntVec(0x1C);
    InstallTimers();
    // Without this check the final comparison would also hold if installation had never touched
    // the vector.
    ASSERT_NE(GetIntVec(0x1C), before);
    try {
        Halt(20);
    } catch (const test::ProcessEnded& ended) {
        EXPECT_EQ(ended.code, 20);
    }
    EXPECT_EQ(GetIntVec(0x1C), before);
}

bool earlierStepRan = false;
void EarlierExitStep() { earlierStepRan = true; }

TEST(TimersExit, ExitStepRegisteredEarlierStillRuns) {
    test::Boot();
    const FarPointer before = GetIntVec(0x1C);
    // Registered before installation, so InstallTimers finds an exit step already in ExitProc. One
    // Halt must then do both jobs: run that step and restore the vector.
    ExitProc = EarlierExitStep;
    InstallTimers();
    EXPECT_THROW(Halt(255), test::ProcessEnded);
    EXPECT_TRUE(earlierStepRan);
    EXPECT_EQ(GetIntVec(0x1C), before);
}

TEST(TimersExit, TicksAfterTheEndAreNoLongerCounted) {
    test::Boot();
    InstallTimers();
    EXPECT_THROW(Halt(0), test::ProcessEnded);
    DeliverTicks(5);
    EXPECT_EQ(TimerCounts[0], 0);
}

}  // namespace
