#pragma once
// The PC's clock ticks (1193182 / 65536 Hz, about 18.2 a second): the BIOS
// tick count at 0040:006Ch and the one way to read it.

#include <cstdint>

// The count runs from 0 to this, less one, and then starts again at 0 with
// the rollover flag (0040:0070h) set, as a PC's does at midnight.
constexpr uint32_t BiosTicksPerDay = 0x1800B0;

// The count as it stands. Both halves are read as one: when a tick carried
// between the two reads, they are read again.
uint32_t BiosTickCount();
// The ticks from start (a count read earlier) to now, across a rollover
// between the two; for spans shorter than a day.
uint32_t BiosTicksSince(uint32_t start);
