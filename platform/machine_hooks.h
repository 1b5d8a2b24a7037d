#pragma once
// What the shared emulated PC (platform/*.cpp) asks of the machine under it.
// platform/posix implements these on Linux; tests/support implements them as
// the scripted test machine. Nothing above platform/ includes this header.

#include <cstdint>
#include <string_view>

#include "platform/idle.h"
#include "platform/machine.h"

namespace machine {

// --- called by the shared core, implemented per machine ---------------------

// Brings the machine up (terminal, signals, clock). Called once by
// PlatformStartUp before the console starts. Returns the screen size the
// console uses.
struct ScreenSize {
    uint8_t rows = 25;
    uint8_t columns = 80;
};
ScreenSize Start();

// Clock ticks (1193182 / 65536 Hz) that have passed since the last call.
uint32_t ElapsedTicks();

// Keyboard: move whatever input has arrived into the BIOS buffer (core
// PushKey / RaiseBreak / mouse updates). With mayWait, nothing having
// arrived, the real machine waits by the idle rule (platform/idle.h): until
// input comes or something the program shows or decides can change, so that
// a polling loop does not hold a core.
void PollInput(bool mayWait);
// Waits until PollInput would deliver a key (ReadKeyCode on an empty buffer).
void WaitForInput();

// A chance to show video memory; the real machine limits the frame rate.
void Present();

void Fossil(Registers& regs);  // INT 14h
void LocalDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& weekday);
void LocalTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths);
void Sleep(uint16_t milliseconds);
void Beep();

// Runs a program; returns false with a DOS error code when it could not run.
bool RunProgram(std::string_view path, std::string_view tail, uint16_t& exitCode, uint16_t& dosError);
void SwapSignals();

// Termination signals wait while held (see HoldTermination).
void HoldSignals(bool hold);

// Last steps of a termination, after the exit steps ran: restore the
// terminal and the line, then end the process (the test machine throws).
[[noreturn]] void End(uint8_t code);

// --- provided by the shared core, called by the machines ---------------------

void PushKey(uint8_t ch, uint8_t scan);  // into the BIOS keyboard buffer
void RaiseBreak();                       // Ctrl-Break pressed
struct MouseState {
    bool present = false;
    uint16_t x = 0, y = 0;  // driver units, 8 a cell
    uint16_t buttons = 0;   // bit 0 left, bit 1 right
    uint32_t moves = 0;     // INT 33h function 4 calls
};
MouseState& Mouse();
// A report of the terminal's pointer (driver units) and buttons; the driver
// makes its position and button state of it (see INT 33h).
void MouseReport(uint16_t x, uint16_t y, uint16_t buttons);
bool CursorVisible();  // from INT 10h function 01h
struct CursorPosition {
    uint8_t column = 0, row = 0;  // 0-based screen cell
};
CursorPosition ScreenCursor();
// Program runs leave the child's cursor as the console cursor.
void SetScreenCursor(CursorPosition position);
uint8_t* Video();  // the 64 KiB adapter memory
ScreenSize Screen();
void SetHeapBudget(int32_t bytes);
bool KeyBufferEmpty();
uint32_t StatusPortReads();
// The exit notes given so far, one line each, for the machine to write out
// after it has restored the terminal.
std::string_view ExitNotes();

}  // namespace machine
