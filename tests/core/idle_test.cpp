// The idle rule: the earliest of the things that can change what a polling
// program shows or decides ends the machine's wait, and the program's
// timers can turn over only every TimerSecondTicks ticks from their first
// read after input.

#include "platform/idle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/machine.h"
#include "platform/machine_hooks.h"
#include "platform/ticks.h"
#include "tests/support/test_machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = machine::IdleDeadlines::Clock;

struct WakeCase {
    const char* name;
    Clock::duration wallSecond;
    std::optional<Clock::duration> timers, decoder, frame, line;
    Clock::duration wake;
};

TEST(IdleWake, TheEarliestDeadlineEndsTheWait) {
    const Clock::time_point now{1000s};
    const WakeCase cases[] = {
        {"only the wall clock", 700ms, {}, {}, {}, {}, 700ms},
        {"a timer's second first", 700ms, 40ms, {}, {}, {}, 40ms},
        {"a lone Esc's pause first", 700ms, 40ms, 20ms, {}, {}, 20ms},
        {"a frame held back first", 700ms, {}, {}, 16ms, {}, 16ms},
        {"a hung line's retry first", 300ms, 400ms, {}, {}, 100ms, 100ms},
        {"a deadline already past", 700ms, {}, -5ms, {}, {}, -5ms},
        {"the wall second first", 5ms, 40ms, 20ms, 16ms, 100ms, 5ms},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        machine::IdleDeadlines deadlines;
        deadlines.now = now;
        deadlines.untilNextWallSecond = c.wallSecond;
        if (c.timers) deadlines.timerTurnover = now + *c.timers;
        if (c.decoder) deadlines.machine[0] = now + *c.decoder;
        if (c.frame) deadlines.machine[1] = now + *c.frame;
        if (c.line) deadlines.machine[2] = now + *c.line;
        EXPECT_EQ(machine::IdleWake(deadlines) - now, c.wake);
    }
}

// A timer read is a CLI outside the tick handler.
void ReadATimer() {
    DisableInterrupts();
    EnableInterrupts();
}

void Deliver(uint32_t ticks) {
    test::Tick(ticks);
    EnableInterrupts();
}

TEST(TimersTurnover, NoTimerReadNeedsNoTick) {
    test::Boot();
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), 0u);
    Deliver(5);
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), 0u);
}

TEST(TimersTurnover, SecondsCountFromTheFirstReadAfterInput) {
    test::Boot();
    Deliver(7);
    machine::NoteInput();
    ReadATimer();  // the phase: tick 7
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), TimerSecondTicks);
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), 0u) << "asked once per read";
    Deliver(5);
    ReadATimer();  // a later read moves nothing
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), TimerSecondTicks - 5);
    Deliver(TimerSecondTicks - 5);
    ReadATimer();
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), TimerSecondTicks);
    // Input starts the count again from the next read.
    Deliver(3);
    machine::NoteInput();
    Deliver(4);
    ReadATimer();
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), TimerSecondTicks);
}

TEST(TimersTurnover, TicksWaitingForTheEnableAreCountedAsPassed) {
    test::Boot();
    machine::NoteInput();
    ReadATimer();
    DisableInterrupts();
    test::Tick(4);
    EnableInterrupts();  // delivers the four
    DisableInterrupts();
    test::Tick(TimerSecondTicks);  // a whole second waiting behind the CLI
    Registers regs;
    Intr(0x21, regs);  // a service call: the ticks stay pending
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), 1u) << "overdue: the next tick";
    EnableInterrupts();
}

TEST(TimersTurnover, ThePhaseHoldsAcrossTheBiosCountsMidnight) {
    test::Boot();
    Deliver(BiosTicksPerDay - 3);
    machine::NoteInput();
    ReadATimer();
    Deliver(10);
    ReadATimer();
    EXPECT_EQ(machine::TicksUntilTimersMayChange(), TimerSecondTicks - 10);
}

}  // namespace
