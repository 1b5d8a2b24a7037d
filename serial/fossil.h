#pragma once
// The modem through a FOSSIL driver on INT 14h: open the port, poll for a
// received byte without waiting, send bytes, release the port for good.
// The driver keeps the line settings; nothing here changes them.

#include <cstdint>

#include "platform/bounded_string.h"
#include "platform/machine.h"

// Driver port index passed in DX (0 = first serial port).
extern uint16_t FossilPort;
// The last FossilInit found the driver signature.
extern bool FossilPresent;
// The one register set every driver call goes through.
extern Registers FossilRegisters;

// A refused byte is offered again for at most this long (BIOS ticks, about
// 5 seconds) before the rest of the string is given up: a line whose output
// stays blocked must not hang the front end.
constexpr uint32_t FossilSendPatienceTicks = 91;

// port is the configured 1-based number; status 0 = driver there, 1 = none.
void FossilInit(int16_t port, uint16_t& status);
bool FossilInputEmpty();
// 0 when nothing is waiting (a received NUL reads the same).
uint8_t FossilReadChar();
// True when the driver took the byte; false after the patience ran out.
bool FossilSendChar(uint8_t ch);
void FossilSendString(const String255& text);
void FossilPurgeInput();
void FossilPurgeOutput();
// Lowers DTR and de-initialises the driver.
void FossilDone();
