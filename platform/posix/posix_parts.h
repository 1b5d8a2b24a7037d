#pragma once
// How the pieces of the Linux machine reach each other. The terminal side
// (terminal, renderer, keyboard, signals) and the line and DOS side (FOSSIL
// tty, clock, program runs) each implement their half.

#include <chrono>

namespace posix {

// --- terminal side -------------------------------------------------------------
// The terminal's input descriptor; -1 when standard input is not a terminal.
int TerminalInputFd();
// Shows video memory on the terminal now, whatever the frame rate says.
void PresentNow();
// Async-signal-safe: puts the terminal back as it was found.
void EmergencyTerminalRestore() noexcept;

// --- line and DOS side ---------------------------------------------------------
// The open FOSSIL line's descriptor; -1 when no port is open. The keyboard
// poll waits on it too, so a modem byte ends an idle wait at once.
int FossilLineFd();
// Before an exit that did not de-initialise the driver (every hand-off):
// drain the output within a deadline, release exclusive use and remove the
// lock file, leaving DTR up for the program started next.
void FossilHandOff();
// Async-signal-safe: removes the lock file of the open line.
void EmergencyLineRelease() noexcept;

}  // namespace posix
