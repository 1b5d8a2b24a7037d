// The core's part of the idle rule: when the program's timers can next
// turn over a whole second.

#include "platform/idle.h"

#include <algorithm>

#include "platform/core_internal.h"

namespace {

bool timersTouched = false;
bool inputSincePhase = true;
uint32_t timerPhase = 0;  // the delivered tick the timers' seconds count from

}  // namespace

namespace core {

void NoteTimerRead() {
    timersTouched = true;
    if (inputSincePhase) {
        inputSincePhase = false;
        timerPhase = DeliveredTicks();
    }
}

}  // namespace core

namespace machine {

IdleDeadlines::Clock::time_point IdleWake(const IdleDeadlines& deadlines) {
    IdleDeadlines::Clock::time_point wake = deadlines.now + deadlines.untilNextWallSecond;
    if (deadlines.timerTurnover) wake = std::min(wake, *deadlines.timerTurnover);
    for (const auto& own : deadlines.machine) {
        if (own) wake = std::min(wake, *own);
    }
    return wake;
}

void NoteInput() { inputSincePhase = true; }

uint32_t TicksUntilTimersMayChange() {
    if (!timersTouched) return 0;
    timersTouched = false;
    // Counted from the machine's last delivery, which includes the ticks
    // still waiting for interrupts to be enabled.
    const uint32_t into = (core::DeliveredTicks() - timerPhase) % TimerSecondTicks;
    const uint32_t ahead = TimerSecondTicks - into;
    const uint32_t pending = core::PendingTicks();
    return ahead > pending ? ahead - pending : 1;
}

}  // namespace machine
