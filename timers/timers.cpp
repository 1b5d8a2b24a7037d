/*
 * Counts clock ticks on three 16-bit counters that callers reset and read by number. InstallTimers
 * puts TickHandler before the tick handler it finds, and RestoreTickVector before the exit step it
 * finds. Both saved values must last until exit, to pass ticks on and to undo the hook.
 */
#include "timers/timers.h"

#include "platform/idle.h"

std::array<uint16_t, 3> TimerCounts{};
FarPointer PreviousTickHandler{};
ExitStep PreviousExitStep = nullptr;

namespace {
constexpr uint8_t TickInterrupt = 0x1C;
constexpr uint16_t TicksPerSecond = 18;
// The machine's idle wait wakes when these seconds can turn over.
static_assert(TicksPerSecond == TimerSecondTicks);
}  // namespace

void TickHandler() {
    DisableInterrupts();
    TimerCounts[0] = static_cast<uint16_t>(TimerCounts[0] + 1u);
    TimerCounts[1] = static_cast<uint16_t>(TimerCounts[1] + 1u);
    TimerCounts[2] = static_cast<uint16_t>(TimerCounts[2] + 1u);
    // The previous handler's return ends the interrupt.
    ChainInterrupt(PreviousTickHandler);
}

void RestoreTickVector() {
    SetIntVec(TickInterrupt, PreviousTickHandler);
    ExitProc = PreviousExitStep;
}

void InstallTimers() {
    PreviousExitStep = ExitProc;
    ExitProc = RestoreTickVector;
    // Must be read before the vector is replaced, or TickHandler would chain to itself.
    PreviousTickHandler = GetIntVec(TickInterrupt);
    SetIntVec(TickInterrupt, HandlerAddress(TickHandler));
    ResetTimer(0);
    ResetTimer(1);
    ResetTimer(2);
}

void ResetTimer(uint8_t timer) {
    DisableInterrupts();
    TimerCounts[timer] = 0;
    EnableInterrupts();
}

uint16_t TimerTicks(uint8_t timer) {
    DisableInterrupts();
    const uint16_t ticks = TimerCounts[timer];
    EnableInterrupts();
    return ticks;
}

// 35 ticks give 1 and 36 give 2; the highest result is 3640, from 65535 ticks.
uint16_t TimerSeconds(uint8_t timer) { return static_cast<uint16_t>(TimerTicks(timer) / TicksPerSecond); }
