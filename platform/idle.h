#pragma once
// The idle rule: when a program that polls (KeyWaiting finding no key, the
// FOSSIL look-ahead finding no byte) may be left waiting, and until when.
//
// While it polls with nothing arriving, what the program shows or decides
// can change only by
//   - input: a key, a break, a mouse report, a byte on the line. The wait
//     watches the terminal and the line and ends as soon as either has
//     something;
//   - the wall clock: the time shown, the date an event is judged by. These
//     turn over at the wall clock's whole second;
//   - its interval timers (timers/), which it reads in whole seconds of
//     TimerSecondTicks ticks counted from their last reset, and resets on
//     input. Reading or resetting one is the only CLI outside the tick
//     handler that counts here (a retrace wait's CLI is taken for one too,
//     which costs a wake at most); from the first such CLI after input,
//     their seconds turn over every TimerSecondTicks ticks;
//   - the machine's own deadlines: a key sequence that completes by a pause
//     (a lone Esc), a frame held back by the frame pacing, a hung-up line
//     looked at again.
// So the wait ends at the earliest of these (IdleWake), and never later:
// a poll that returns "nothing" is then exactly what an unbroken busy loop
// would have seen.

#include <chrono>
#include <cstdint>
#include <optional>

// The length of a timer second in ticks, as timers/ counts it.
constexpr uint32_t TimerSecondTicks = 18;

namespace machine {

// When a polling program's wait ends, from what the machine knows at now.
struct IdleDeadlines {
    using Clock = std::chrono::steady_clock;
    Clock::time_point now;
    Clock::duration untilNextWallSecond{};
    // When the tick falls due at which a timer may turn over (none: no
    // timer was read since the last wait; see TicksUntilTimersMayChange).
    std::optional<Clock::time_point> timerTurnover;
    // The machine's own: a key sequence's pause, a frame, a line retry.
    std::optional<Clock::time_point> machine[3];
};
IdleDeadlines::Clock::time_point IdleWake(const IdleDeadlines& deadlines);

// A key, a break or a line byte reached the program: the timers are reset
// by the front end, and their seconds count from the next read.
void NoteInput();

// For the machine's idle wait: how many ticks from the last one delivered
// until the next at which a timer the program reads can turn over a whole
// second; 0 when no timer was read since the last call (no tick need wake
// the wait).
uint32_t TicksUntilTimersMayChange();

}  // namespace machine

namespace core {
// A CLI outside the tick handler: a timer being read or reset.
void NoteTimerRead();
}  // namespace core
