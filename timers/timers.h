#pragma once
// Three interval timers counted in clock ticks (about 18.2 a second) by a
// hook on the BIOS user tick, so the polling main loop can measure idle time
// without reading the clock.

#include <array>
#include <cstdint>

#include "platform/machine.h"

// Time since the last key or modem character.
constexpr uint8_t IDLE_TIMER = 1;
// Time since the screen saver's text was last placed.
constexpr uint8_t SAVER_TIMER = 2;

// Ticks since each timer's last reset; wraps from 65535 to 0.
extern std::array<uint16_t, 3> TimerCounts;
extern FarPointer PreviousTickHandler;
extern ExitStep PreviousExitStep;

// Hooks the tick and registers the exit step that removes the hook; all three
// timers start at 0. Runs once at start-up.
void InstallTimers();
// The INT 1Ch handler: counts the tick on every timer, then passes it on.
void TickHandler();
// Exit step: the tick vector as it was found, then the exit chain goes on.
void RestoreTickVector();

// Timer numbers are 0, 1 or 2. Reset and read are made with interrupts
// disabled so that they never overlap an increment; interrupts are enabled
// afterwards whatever their state was.
void ResetTimer(uint8_t timer);
uint16_t TimerTicks(uint8_t timer);
// Ticks div 18: eighteen ticks count as one second.
uint16_t TimerSeconds(uint8_t timer);
