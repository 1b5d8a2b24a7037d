#pragma once
// Shared between the files of the emulated PC's core; nothing outside
// platform/*.cpp includes this.

#include <cstdint>

#include "platform/machine.h"
#include "platform/machine_hooks.h"

namespace core {

// Asks the machine for the ticks that have passed and delivers them to the
// clock-tick hook, unless interrupts are disabled.
void ServiceTicks();
// Ticks delivered since the start (never starts again), those waiting for
// interrupts to be enabled, and whether the tick handler is running.
uint32_t DeliveredTicks();
uint32_t PendingTicks();
bool InTickHandler();

// Far addresses of the emulated memory map.
inline constexpr FarPointer BiosIret{0xFF53, 0xF000};  // the BIOS's dummy handler: one IRET
inline constexpr uint16_t HandlerSegment = 0x2000;     // the program's own handlers

// The memory cleared: low memory zeroed (every vector 0000:0000), no driver's
// code anywhere.
void ClearMemoryMap();
// A driver's code at `address` (its first byte reads as `firstByte`), or no
// longer, for the interrupt it serves.
void MapDriverCode(uint8_t interrupt, FarPointer address, uint8_t firstByte);
void UnmapDriverCode(uint8_t interrupt);

// The emulated low memory (vector table and BIOS data area), by linear address.
uint16_t LoadLowWord(uint32_t linear);
void StoreLowWord(uint32_t linear, uint16_t value);
void StoreLowByte(uint32_t linear, uint8_t value);
// Calls the code at a far address: one of the program's handlers, or the
// BIOS's dummy handler, which does nothing.
void CallAddress(FarPointer address);
// Start-up of the rooms, in this order: the memory map (every vector at
// the BIOS's IRET), the video adapter on the machine's screen, the DOS
// services, the mouse driver when a mouse is present, the save of the
// vectors a program run swaps out, and the console on the screen.
void SetUpMemoryMap();
void StartVideo(machine::ScreenSize screen);
void StartDosServices();
void StartMouse();
void SaveStartVectors();
void StartConsole();

// What answers an interrupt in place of its vector: the BIOS's, DOS's or a
// driver's service. A driver at an address answers only while the vector
// leads there (InstallDriver sets it), and the address reads as its first
// code byte.
using Service = void (*)(Registers&);
void InstallService(uint8_t interrupt, Service service);
void InstallDriver(uint8_t interrupt, FarPointer address, uint8_t firstByte, Service service);
// The vectors saved at start-up and the present ones change places.
void ExchangeSavedVectors();

}  // namespace core
