#pragma once
// Shared between the files of the emulated PC's core; nothing outside
// platform/*.cpp includes this.

#include <cstdint>

namespace core {

// Asks the machine for the ticks that have passed and delivers them to the
// clock-tick hook, unless interrupts are disabled.
void ServiceTicks();
// The console on the screen the machine started with (machine::Screen).
void StartConsole();
// The vectors saved at start-up and the present ones change places.
void ExchangeSavedVectors();

}  // namespace core
