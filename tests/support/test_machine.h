#pragma once
// The test machine: the emulated PC's services, scripted. Unit tests link it
// in place of platform/posix. Each test runs in its own process, so every
// test starts from a fresh machine.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace test {

// Halt throws this instead of ending the process.
struct ProcessEnded {
    uint16_t code;  // low byte, as the batch file would see it
};
// ReadKeyCode or the idle guard found nothing scripted left to do.
struct MachineIdle {
    std::string what;
};

// Boots the machine and the console: a fresh temporary directory becomes
// the current directory (removed at process exit), video memory is blank in
// attribute 07h, the clock stands at the given date and time.
struct BootOptions {
    uint8_t rows = 25;
    uint8_t columns = 80;
    uint16_t videoMode = 3;
    bool mouse = false;
    bool fossil = true;  // a FOSSIL driver answers 1954h on every port
};
void Boot(const BootOptions& options = {});
std::string TempDir();

// --- clock --------------------------------------------------------------------
void SetDateTime(int year, int month, int day, int hour, int minute, int second);
void Tick(uint32_t count = 1);  // delivered at the next service call
// Called at every read of the date (true) or the time (false), before it is
// answered; lets a test move the clock between two reads of one pass.
void OnClockRead(std::function<void(bool date)> step);
// Called at every keyboard poll that finds the BIOS buffer empty (each
// KeyWaiting without a key, and before ReadKeyCode gives up); lets a test
// script the world around a polling loop (ticks, keys, modem bytes, time).
void OnKeyPoll(std::function<void(uint64_t pollCount)> step);
// Keyboard polls (as above) before MachineIdle is thrown; 200,000 at boot.
void SetIdleLimit(uint64_t polls);

// --- keyboard and mouse -------------------------------------------------------
void PushKey(uint8_t ch, uint8_t scan = 0);
void PushText(std::string_view text);
void PushExtended(uint8_t scan);                                 // character 0 with that scan code (Alt-M = 0x32)
void PushBreak();                                                // Ctrl-Break
void SetMouse(uint16_t column, uint16_t row, uint16_t buttons);  // cell units
int MouseMoves();                                                // how often INT 33h function 4 was called
// A report from a terminal's mouse (cell units), as the real machine feeds
// the driver: after a set position, movement counts from where it last stood.
void MouseReport(uint16_t column, uint16_t row, uint16_t buttons);

// --- FOSSIL -------------------------------------------------------------------
struct FossilCall {
    uint8_t function;
    Registers in;
    Registers out;
};
const std::vector<FossilCall>& FossilCalls();
std::vector<uint8_t> FossilFunctions();  // just the AH values, in order
void ClearFossilCalls();
void QueueModemBytes(std::string_view bytes);  // received by the line
std::string SentBytes();                       // accepted by 0Bh
void RefuseTransmits(int count);               // the next count 0Bh calls answer 0
void SetFossilPresent(bool present);

// --- screen -------------------------------------------------------------------
struct Cell {
    uint8_t ch;
    uint8_t attr;
};
Cell CellAt(int row, int col);                              // 1-based screen coordinates
std::string RowText(int row, int col = 1, int width = -1);  // characters only
void FillScreen(uint8_t ch, uint8_t attr);
bool CursorShown();
int PortReads();  // reads of the CRT status ports

// --- DOS ----------------------------------------------------------------------
void SetHeapBudget(int32_t bytes);
struct ExecCall {
    std::string path;
    std::string tail;
};
const std::vector<ExecCall>& ExecCalls();
// Exit codes the next runs return, in order; then 0. A negative entry makes
// the run fail with DOS error 2.
void ScriptExecResults(std::vector<int> codes);
std::string BeepsAndDelays();  // "B" per beep, "D<ms>" per delay, in order

// Writes a file in the current directory, bytes exactly as given.
void WriteFile(const std::string& name, std::string_view bytes);
std::string ReadFile(const std::string& name);
bool FileThere(const std::string& name);

// --- the end ------------------------------------------------------------------
bool TerminationHeld();       // between HoldTermination and ReleaseTermination
std::string ExitNoteLines();  // what would reach standard error at the end

}  // namespace test

namespace test {
// Called at every INT 14h call, before it is served; lets a test pass time
// while the front end retries a refused byte.
void OnFossilCall(std::function<void(const Registers& in)> step);
// RefuseTransmits(RefuseForever): every 0Bh call answers 0 from now on.
constexpr int RefuseForever = -1;
}  // namespace test
