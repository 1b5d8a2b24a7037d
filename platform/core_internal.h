#pragma once
// Shared between the files of the emulated PC's core; nothing outside
// platform/*.cpp includes this.

#include <cstdint>

#include "platform/machine.h"

namespace core {

// Asks the machine for the ticks that have passed and delivers them to the
// clock-tick hook, unless interrupts are disabled.
void ServiceTicks();
// Ticks delivered since the start (never starts again), those waiting for
// interrupts to be enabled, and whether the tick handler is running.
uint32_t DeliveredTicks();
uint32_t PendingTicks();
bool InTickHandler();

// The emulated low memory (vector table and BIOS data area), by linear address.
uint16_t LoadLowWord(uint32_t linear);
void StoreLowWord(uint32_t linear, uint16_t value);
void StoreLowByte(uint32_t linear, uint8_t value);
// Calls the code at a far address: one of the program's handlers, or the
// BIOS's dummy handler, which does nothing.
void CallAddress(FarPointer address);
// The console on the screen the machine started with (machine::Screen).
void StartConsole();
// The vectors saved at start-up and the present ones change places.
void ExchangeSavedVectors();

}  // namespace core
