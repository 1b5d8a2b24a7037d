#pragma once
// The PC's clock tick (1193182 / 65536 Hz, about 18.2065 a second) counted
// from the monotonic clock, and the wall clock from the C library.

#include <chrono>
#include <cstdint>

namespace posix {

// Ticks as whole periods since a start: each Advance gives the ticks that
// have passed since the one before. Counting from the start rather than
// adding up intervals keeps the fraction of a tick exactly, with no drift.
class TickCounter {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr uint64_t TimerHz = 1193182;
    static constexpr uint64_t CountsPerTick = 65536;

    void Start(Duration now);
    uint32_t Advance(Duration now);

    // Whole ticks in an elapsed time.
    static uint64_t TicksIn(Duration elapsed);
    // The time from the start at which tick n falls due.
    static Duration TimeOfTick(uint64_t n);
    // How long from now until the tick that comes `ahead` ticks after the
    // last one delivered (1: the next).
    Duration UntilTick(Duration now, uint64_t ahead) const;

private:
    bool started_ = false;
    Duration start_{};
    uint64_t delivered_ = 0;
    Duration nextDue_{};  // when tick delivered_ + 1 falls due
};

// The monotonic clock (its coarse form) as a duration, read through the C
// library so that libfaketime can move it.
TickCounter::Duration MonotonicNow();
// Until the wall clock (as LocalTime reads it) shows the next second.
TickCounter::Duration UntilNextWallSecond();

// Starts the machine's tick count from now.
void StartTickClock();
// How long until the machine's next tick, or `ahead` ticks after the last
// one delivered.
TickCounter::Duration TimeToNextTick(uint64_t ahead = 1);

}  // namespace posix
