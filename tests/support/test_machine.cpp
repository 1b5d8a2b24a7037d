// The test machine: the machine hooks, scripted by the test.

#include "tests/support/test_machine.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/console.h"
#include "platform/machine_hooks.h"

namespace {

namespace fs = std::filesystem;

// The variables from here on are the whole state of the scripted machine. The test namespace sets
// them and the machine hooks read or record into them.
test::BootOptions options;
fs::path tempDir;

// The clock stands still until a test sets it. Neither ticks nor delays move it.
struct Clock {
    int year = 2026, month = 12, day = 22, hour = 12, minute = 0, second = 0;
} clockNow;
uint32_t ticksToDeliver = 0;

std::function<void(uint64_t)> keyPollStep;
std::function<void(const Registers&)> fossilStep;
std::function<void(bool)> clockStep;
uint64_t keyPolls = 0;
// An absolute count to compare with keyPolls, not a number of polls left.
uint64_t idleLimit = 200000;

std::vector<test::FossilCall> fossilCalls;
std::deque<uint8_t> modemInput;
std::string sentBytes;
// Above zero it counts down with each refused byte, below zero it refuses for good, and at zero
// bytes are accepted.
int refusals = 0;
bool fossilPresent = true;
bool terminationHeld = false;

std::vector<test::ExecCall> execCalls;
std::deque<int> execResults;
std::string beepsAndDelays;

// Runs at process exit, so errors go into a code that is ignored: an exception here would end the
// process abnormally. The current directory is moved away first because some systems will not
// remove a directory in use.
void RemoveTempDir() {
    if (tempDir.empty()) return;
    std::error_code ignored;
    fs::current_path(fs::temp_directory_path(), ignored);
    fs::remove_all(tempDir, ignored);
}

void MakeTempDir() {
    std::random_device seed;
    std::mt19937_64 generator(seed());
    for (;;) {
        fs::path candidate = fs::temp_directory_path() / ("korvex-test-" + std::to_string(generator()));
        std::error_code error;
        // Creating a directory that already exists returns false, so the loop tries another number
        // and the test never gets a directory with files left in it.
        if (fs::create_directory(candidate, error)) {
            tempDir = candidate;
            break;
        }
    }
    fs::current_path(tempDir);
    // Registered after tempDir was constructed, so the handler runs before tempDir is destroyed.
    std::atexit(RemoveTempDir);
}

// Counts first, so the step sees 1 on the first poll. The step runs before the limit is checked
// and can still raise it. With a limit of 200000, poll 200001 throws.
void RunKeyPollStep() {
    ++keyPolls;
    if (keyPollStep) keyPollStep(keyPolls);
    if (keyPolls > idleLimit) throw test::MachineIdle{"the keyboard was polled " + std::to_string(keyPolls) + " times"};
}

int Weekday(int year, int month, int day) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    // Noon keeps a daylight saving shift from moving the time into a neighbouring day. mktime then
    // fills in the weekday with Sunday as 0, so 2026-12-22 gives 2.
    when.tm_hour = 12;
    std::mktime(&when);
    return when.tm_wday;
}

}  // namespace

namespace machine {

ScreenSize Start() { return ScreenSize{options.rows, options.columns}; }

// Hands over the ticks collected so far and clears them, so each tick is delivered once.
uint32_t ElapsedTicks() {
    const uint32_t ticks = ticksToDeliver;
    ticksToDeliver = 0;
    return ticks;
}

// Polls made while keys wait only take in input, which the test scripts
// itself: they are not polls that find the buffer empty.
void PollInput(bool /*mayWait*/) {
    if (KeyBufferEmpty()) RunKeyPollStep();
}

// The step gets one chance to push a key. If the buffer is still empty a real wait would never
// end, so the test is stopped with an exception.
void WaitForInput() {
    RunKeyPollStep();
    if (KeyBufferEmpty()) throw test::MachineIdle{"ReadKeyCode waited with no key scripted"};
}

void Present() {}

void Fossil(Registers& regs) {
    // The step runs before the request is answered, so modem bytes it queues can already be seen
    // by this call.
    if (fossilStep) fossilStep(regs);
    // The second copy only fills the place of the answer, which is stored after the switch.
    test::FossilCall call{regs.AH(), regs, regs};
    switch (regs.AH()) {
        case 0x04:
            // Without a driver the registers go back as they came, and the caller does not find
            // the 1954h answer.
            if (fossilPresent) {
                regs.ax = 0x1954;
                regs.bx = 0x051B;
            }
            break;
        // Looks at the next byte without taking it, so a following 02h call returns the same byte.
        // FFFFh means that none is waiting.
        case 0x0C: regs.ax = modemInput.empty() ? 0xFFFF : modemInput.front(); break;
        case 0x02:
            if (!modemInput.empty()) {
                regs.ax = modemInput.front();
                modemInput.pop_front();
            } else {
                // An empty queue answers 0 at once instead of waiting for a byte.
                regs.ax = 0;
            }
            break;
        case 0x0B:
            // A refused byte is not added to sentBytes, but the call is still recorded below.
            // After RefuseTransmits(2), two calls answer 0 and the third is accepted.
            if (refusals != 0) {
                regs.ax = 0;
                if (refusals > 0) --refusals;
            } else {
                sentBytes.push_back(static_cast<char>(regs.AL()));
                regs.ax = 1;
            }
            break;
        case 0x0A: modemInput.clear(); break;
        default: break;
    }
    call.out = regs;
    fossilCalls.push_back(call);
}

void LocalDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& weekday) {
    // Called before the fields are copied, so a new time set by the step is what this read
    // returns.
    if (clockStep) clockStep(true);
    year = static_cast<uint16_t>(clockNow.year);
    month = static_cast<uint16_t>(clockNow.month);
    day = static_cast<uint16_t>(clockNow.day);
    weekday = static_cast<uint16_t>(Weekday(clockNow.year, clockNow.month, clockNow.day));
}

void LocalTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths) {
    if (clockStep) clockStep(false);
    hour = static_cast<uint16_t>(clockNow.hour);
    minute = static_cast<uint16_t>(clockNow.minute);
    second = static_cast<uint16_t>(clockNow.second);
    hundredths = 0;
}

// No time passes; the delay is only noted. A beep, a delay of 100 and another beep leave "BD100B".
void Sleep(uint16_t milliseconds) { beepsAndDelays += "D" + std::to_string(milliseconds); }

void Beep() { beepsAndDelays += "B"; }

// The call is recorded before its result is known, so failed runs are listed too. A failure sets
// only dosError and a success only exitCode. The other one keeps the caller's value.
bool RunProgram(std::string_view path, std::string_view tail, uint16_t& exitCode, uint16_t& dosError) {
    execCalls.push_back(test::ExecCall{std::string(path), std::string(tail)});
    int result = 0;
    if (!execResults.empty()) {
        result = execResults.front();
        execResults.pop_front();
    }
    if (result < 0) {
        dosError = 2;
        return false;
    }
    exitCode = static_cast<uint16_t>(result);
    return true;
}

void SwapSignals() {}

void HoldSignals(bool hold) { terminationHeld = hold; }

// Throwing keeps the promise not to return, and lets the test catch the exit code and go on.
[[noreturn]] void End(uint8_t code) { throw test::ProcessEnded{code}; }

}  // namespace machine

namespace test {

void Boot(const BootOptions& bootOptions) {
    // Stored first because machine::Start takes the screen size from here. The mouse and driver
    // settings also go in before the console starts, so that it finds them in place.
    options = bootOptions;
    MakeTempDir();
    machine::Mouse().present = options.mouse;
    fossilPresent = options.fossil;
    PlatformStartUp();
    // More than 25 rows is marked by adding 256 to the mode: mode 3 with 50 rows gives 259.
    VideoMode = options.videoMode + (options.rows > 25 ? 256 : 0);
}

std::string TempDir() { return tempDir.string(); }

void SetDateTime(int year, int month, int day, int hour, int minute, int second) {
    clockNow = Clock{year, month, day, hour, minute, second};
}

// Adds to what is still waiting: Tick(2) and then Tick(3) deliver 5 together.
void Tick(uint32_t count) { ticksToDeliver += count; }

void OnKeyPoll(std::function<void(uint64_t)> step) { keyPollStep = std::move(step); }

void OnClockRead(std::function<void(bool)> step) { clockStep = std::move(step); }

// Counts from now on. After 150 polls, a limit of 10 becomes 160, and poll 161 throws.
void SetIdleLimit(uint64_t polls) { idleLimit = keyPolls + polls; }

void PushKey(uint8_t ch, uint8_t scan) { machine::PushKey(ch, scan); }

void PushText(std::string_view text) {
    // Each character is pushed with scan code 0, so a test that needs a real scan code must use
    // PushKey.
    for (const char ch : text) machine::PushKey(static_cast<uint8_t>(ch), 0);
}

void PushExtended(uint8_t scan) { machine::PushKey(0, scan); }

void PushBreak() { machine::RaiseBreak(); }

void SetMouse(uint16_t column, uint16_t row, uint16_t buttons) {
    machine::MouseState& mouse = machine::Mouse();
    // The state is kept in units of 8 per cell, so column 10 becomes 80. This writes the state
    // directly, whereas MouseReport goes through the machine's own report handling.
    mouse.x = static_cast<uint16_t>(column * 8);
    mouse.y = static_cast<uint16_t>(row * 8);
    mouse.buttons = buttons;
}

void MouseReport(uint16_t column, uint16_t row, uint16_t buttons) {
    machine::MouseReport(static_cast<uint16_t>(column * 8), static_cast<uint16_t>(row * 8), buttons);
}

int MouseMoves() { return static_cast<int>(machine::Mouse().moves); }

// Refers to the live list: later calls add to it and ClearFossilCalls empties it.
const std::vector<FossilCall>& FossilCalls() { return fossilCalls; }

std::vector<uint8_t> FossilFunctions() {
    std::vector<uint8_t> functions;
    for (const FossilCall& call : fossilCalls) functions.push_back(call.function);
    return functions;
}

void ClearFossilCalls() { fossilCalls.clear(); }

void QueueModemBytes(std::string_view bytes) {
    for (const char ch : bytes) modemInput.push_back(static_cast<uint8_t>(ch));
}

std::string SentBytes() { return sentBytes; }

void RefuseTransmits(int count) { refusals = count; }

void SetFossilPresent(bool present) { fossilPresent = present; }

bool TerminationHeld() { return terminationHeld; }

std::string ExitNoteLines() { return std::string(machine::ExitNotes()); }

void OnFossilCall(std::function<void(const Registers&)> step) { fossilStep = std::move(step); }

Cell CellAt(int row, int col) {
    const machine::ScreenSize screen = machine::Screen();
    // Each cell is a character byte followed by an attribute byte. Row 2, column 3 on an 80 column
    // screen is at ((1 * 80) + 2) * 2 = 164.
    const uint8_t* cell = machine::Video() + ((row - 1) * screen.columns + (col - 1)) * 2;
    return Cell{cell[0], cell[1]};
}

std::string RowText(int row, int col, int width) {
    const machine::ScreenSize screen = machine::Screen();
    // A negative width means up to the end of the row: from column 71 of 80 that is 10 characters.
    if (width < 0) width = screen.columns - col + 1;
    std::string text;
    for (int c = col; c < col + width; ++c) text.push_back(static_cast<char>(CellAt(row, c).ch));
    return text;
}

void FillScreen(uint8_t ch, uint8_t attr) {
    const machine::ScreenSize screen = machine::Screen();
    uint8_t* video = machine::Video();
    for (int i = 0; i < screen.rows * screen.columns; ++i) {
        video[i * 2] = ch;
        video[i * 2 + 1] = attr;
    }
}

bool CursorShown() { return machine::CursorVisible(); }

int PortReads() { return static_cast<int>(machine::StatusPortReads()); }

void SetHeapBudget(int32_t bytes) { machine::SetHeapBudget(bytes); }

const std::vector<ExecCall>& ExecCalls() { return execCalls; }

// Replaces codes left over from an earlier script instead of adding to them.
void ScriptExecResults(std::vector<int> codes) { execResults.assign(codes.begin(), codes.end()); }

std::string BeepsAndDelays() { return beepsAndDelays; }

// A relative name lands in the temporary directory, which Boot made current. An existing file is
// emptied first.
void WriteFile(const std::string& name, std::string_view bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty text, so use FileThere to tell a missing file
// from an empty one.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileThere(const std::string& name) { return fs::exists(name); }

}  // namespace test
