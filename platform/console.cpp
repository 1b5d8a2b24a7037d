// The console: text output into video memory within the output window, line
// input, the BIOS keyboard (INT 16h) beside its buffer, and Ctrl-Break.

#include "platform/console.h"

#include <deque>
#include <string>

#include "platform/core_internal.h"
#include "platform/machine.h"
#include "platform/machine_hooks.h"

ConsoleWindowRecord ConsoleWindow;
uint8_t ConsoleAttr = 0x07;
uint16_t VideoMode = 3;
bool SnowCheck = false;
bool ConsoleDirectWrites = true;

namespace {

constexpr std::size_t KeyBufferLimit = 512;  // room for a paste
constexpr std::size_t LineInputLimit = 126;

std::deque<uint16_t> keyBuffer;  // scan code in the high byte, character in the low
// In the buffer where a Ctrl-Break came that no hook of ours noted (the
// vectors from before start-up are in, at the shell's prompt): line input
// acts on it in its place among the keys, as DOS does; key reads pass it by.
constexpr uint16_t BreakMark = 0xFFFF;
int pendingScan = -1;
bool breakPending = false;
bool lineBroken = false;
BoundedString<126> previousLine;

uint8_t* CellAddress(uint8_t column, uint8_t row) {
    return machine::Video() + (static_cast<uint32_t>(row) * machine::Screen().columns + column) * 2;
}

void FillRow(uint8_t row, uint8_t fromColumn, uint8_t toColumn, uint8_t attr) {
    for (uint8_t column = fromColumn; column <= toColumn; ++column) {
        uint8_t* cell = CellAddress(column, row);
        cell[0] = ' ';
        cell[1] = attr;
        if (column == 255) break;
    }
}

void ScrollWindowUp() {
    const ConsoleWindowRecord& w = ConsoleWindow;
    const uint32_t bytes = static_cast<uint32_t>(w.x2 - w.x1 + 1) * 2;
    for (uint8_t row = w.y1; row < w.y2; ++row) {
        const uint8_t* from = CellAddress(w.x1, static_cast<uint8_t>(row + 1));
        uint8_t* to = CellAddress(w.x1, row);
        for (uint32_t i = 0; i < bytes; ++i) to[i] = from[i];
    }
    FillRow(w.y2, w.x1, w.x2, ConsoleAttr);
}

void LineFeed() {
    machine::CursorPosition cursor = machine::ScreenCursor();
    if (cursor.row < ConsoleWindow.y2)
        ++cursor.row;
    else
        ScrollWindowUp();
    machine::SetScreenCursor(cursor);
}

void CheckBreak();

void PutChar(uint8_t ch) {
    machine::CursorPosition cursor = machine::ScreenCursor();
    switch (ch) {
        case 7: machine::Beep(); return;
        case 8:
            if (cursor.column > ConsoleWindow.x1) --cursor.column;
            machine::SetScreenCursor(cursor);
            return;
        case 10: LineFeed(); return;
        case 13:
            cursor.column = ConsoleWindow.x1;
            machine::SetScreenCursor(cursor);
            return;
        default: break;
    }
    uint8_t* cell = CellAddress(cursor.column, cursor.row);
    cell[0] = ch;
    cell[1] = ConsoleAttr;
    if (cursor.column < ConsoleWindow.x2) {
        ++cursor.column;
        machine::SetScreenCursor(cursor);
    } else {
        cursor.column = ConsoleWindow.x1;
        machine::SetScreenCursor(cursor);
        LineFeed();
    }
}

void BeginOutput() {
    core::ServiceTicks();
    CheckBreak();
}

// Ctrl-Break is acted on at the next keyboard read or console output: the
// keyboard buffer is emptied, ^C and a line end are written and the process
// ends with 255, without the program's own shut-down steps.
void CheckBreak() {
    if (!breakPending) return;
    breakPending = false;
    keyBuffer.clear();
    pendingScan = -1;
    PutChar('^');
    PutChar('C');
    PutChar(13);
    PutChar(10);
    Halt(255);
}

void EchoErase(BoundedString<126>& line, std::size_t keep) {
    while (line.Length() > keep) {
        PutChar(8);
        PutChar(' ');
        PutChar(8);
        line.SetLength(line.Length() - 1);
    }
}

void EchoAppend(BoundedString<126>& line, char ch) {
    if (line.Length() >= LineInputLimit) return;
    line.Append(ch);
    PutChar(static_cast<uint8_t>(ch));
}

// The console's hook on INT 1Bh, which the BIOS issues for Ctrl-Break.
void BreakHook() { breakPending = true; }

void DropBreakMarks() {
    while (!keyBuffer.empty() && keyBuffer.front() == BreakMark) keyBuffer.pop_front();
}

// Waits until the buffer holds something, a break mark included.
void WaitForBuffer() {
    while (keyBuffer.empty()) {
        machine::PollInput(false);
        if (keyBuffer.empty() && !breakPending) machine::WaitForInput();
        core::ServiceTicks();
        CheckBreak();
    }
}

void KeyboardInterrupt(Registers& regs) {
    constexpr uint16_t ZeroFlag = 0x0040;
    if (regs.AH() == 0x00) {
        const uint8_t ch = ReadKeyCode();
        const uint8_t scan = ch == 0 ? ReadKeyCode() : 0;
        regs.ax = static_cast<uint16_t>((scan << 8) | ch);
    } else if (regs.AH() == 0x01) {
        if (KeyWaiting())
            regs.flags = static_cast<uint16_t>(regs.flags & ~ZeroFlag);
        else
            regs.flags = static_cast<uint16_t>(regs.flags | ZeroFlag);
    }
}

// The next key of line input; false for a Ctrl-Break in its place.
bool ReadLineKey(uint8_t& ch) {
    core::ServiceTicks();
    CheckBreak();
    if (pendingScan < 0) {
        WaitForBuffer();
        if (keyBuffer.front() == BreakMark) {
            keyBuffer.pop_front();
            return false;
        }
    }
    ch = ReadKeyCode();
    return true;
}

}  // namespace

namespace core {

void StartConsole() {
    const auto [rows, columns] = machine::Screen();
    // Only the cells on the screen are blanked: the rest of the adapter's
    // memory is never shown, and left untouched it costs the process nothing.
    uint8_t* video = machine::Video();
    const uint32_t shown = static_cast<uint32_t>(rows) * columns * 2;
    for (uint32_t i = 0; i < shown && i < VideoMemorySize; i += 2) {
        video[i] = ' ';
        video[i + 1] = 0x07;
    }
    VideoMode = rows > 25 ? 3 + 256 : 3;
    ConsoleWindow = ConsoleWindowRecord{0, 0, static_cast<uint8_t>(columns - 1), static_cast<uint8_t>(rows - 1)};
    machine::SetScreenCursor({0, 0});
    ConsoleAttr = static_cast<uint8_t>(CellAddress(0, 0)[1] & 0x7F);
    SnowCheck = false;
    ConsoleDirectWrites = true;
    // Hooked after the start-up vectors were saved, so the swap around a
    // program run from the shell takes it out: Ctrl-Break at the shell's
    // prompt then goes to the handler from before start-up, which ignores
    // it, instead of ending the front end and leaving the line unanswered.
    SetIntVec(0x1B, HandlerAddress(BreakHook));
    InstallService(0x16, KeyboardInterrupt);
}

}  // namespace core

void SetConsoleWindow(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    const machine::ScreenSize screen = machine::Screen();
    if (x1 < 1 || x1 > x2 || x2 > screen.columns || y1 < 1 || y1 > y2 || y2 > screen.rows) return;
    ConsoleWindow = ConsoleWindowRecord{static_cast<uint8_t>(x1 - 1), static_cast<uint8_t>(y1 - 1),
                                        static_cast<uint8_t>(x2 - 1), static_cast<uint8_t>(y2 - 1)};
    machine::SetScreenCursor({ConsoleWindow.x1, ConsoleWindow.y1});
}

void ClearConsoleWindow() {
    for (uint8_t row = ConsoleWindow.y1; row <= ConsoleWindow.y2; ++row) {
        FillRow(row, ConsoleWindow.x1, ConsoleWindow.x2, ConsoleAttr);
        if (row == 255) break;
    }
    machine::SetScreenCursor({ConsoleWindow.x1, ConsoleWindow.y1});
}

void MoveConsoleCursor(int16_t x, int16_t y) {
    const int column = ConsoleWindow.x1 + x - 1;
    const int row = ConsoleWindow.y1 + y - 1;
    if (x < 1 || y < 1 || column > ConsoleWindow.x2 || row > ConsoleWindow.y2) return;
    machine::SetScreenCursor({static_cast<uint8_t>(column), static_cast<uint8_t>(row)});
}

uint8_t ConsoleCursorX() { return static_cast<uint8_t>(machine::ScreenCursor().column - ConsoleWindow.x1 + 1); }

uint8_t ConsoleCursorY() { return static_cast<uint8_t>(machine::ScreenCursor().row - ConsoleWindow.y1 + 1); }

void ConsoleWrite(std::string_view text) {
    BeginOutput();
    for (const char ch : text) PutChar(static_cast<uint8_t>(ch));
}

void ConsoleWriteChar(char ch) {
    BeginOutput();
    PutChar(static_cast<uint8_t>(ch));
}

void ConsoleWriteInt(int32_t value) { ConsoleWrite(std::to_string(value)); }

void ConsoleLineEnd() { ConsoleWrite("\r\n"); }

void ConsoleWriteLine(std::string_view text) {
    ConsoleWrite(text);
    ConsoleLineEnd();
}

BoundedString<126> ConsoleReadLine() {
    BoundedString<126> line;
    lineBroken = false;
    for (;;) {
        uint8_t ch = 0;
        if (!ReadLineKey(ch)) {
            // Ctrl-Break: the line is discarded and the previous one kept.
            ConsoleWrite("^C");
            ConsoleLineEnd();
            lineBroken = true;
            return {};
        }
        if (ch == 0) {
            ReadKeyCode();  // extended keys do not edit
            continue;
        }
        switch (ch) {
            case 13:
                ConsoleLineEnd();
                previousLine = line;
                return line;
            case 8:
            case 0x13:  // Ctrl-S
                if (!line.Empty()) EchoErase(line, line.Length() - 1);
                break;
            case 27:
            case 0x01:  // Ctrl-A
                EchoErase(line, 0);
                break;
            case 0x04:  // Ctrl-D: one character of the previous line back
                if (line.Length() < previousLine.Length()) EchoAppend(line, previousLine[line.Length()]);
                break;
            case 0x06:  // Ctrl-F: the rest of the previous line back
                while (line.Length() < previousLine.Length() && line.Length() < LineInputLimit)
                    EchoAppend(line, previousLine[line.Length()]);
                break;
            default:
                if (ch >= 0x20) EchoAppend(line, static_cast<char>(ch));
                break;
        }
    }
}

// Ctrl-Break leaves a key waiting, as the BIOS does, so that the caller goes
// on to read it; the read acts on the break, not this poll.
// Input goes on arriving while keys wait, as it would by interrupt: a
// key left waiting behind a held mouse button must not keep the button's
// release, or the screen, from being taken in.
bool ConsoleReadLineBroken() { return lineBroken; }

bool KeyWaiting() {
    core::ServiceTicks();
    DropBreakMarks();
    const bool waiting = breakPending || pendingScan >= 0 || !keyBuffer.empty();
    machine::PollInput(!waiting);
    core::ServiceTicks();
    DropBreakMarks();
    return waiting || breakPending || !keyBuffer.empty();
}

uint8_t ReadKeyCode() {
    core::ServiceTicks();
    CheckBreak();
    if (pendingScan >= 0) {
        const uint8_t scan = static_cast<uint8_t>(pendingScan);
        pendingScan = -1;
        return scan;
    }
    for (;;) {
        DropBreakMarks();
        if (!keyBuffer.empty()) break;
        WaitForBuffer();
    }
    const uint16_t key = keyBuffer.front();
    keyBuffer.pop_front();
    const uint8_t ch = static_cast<uint8_t>(key & 0xFF);
    if (ch == 0) pendingScan = key >> 8;
    return ch;
}

void DelayMs(uint16_t milliseconds) {
    core::ServiceTicks();
    machine::Sleep(milliseconds);
    core::ServiceTicks();
}

namespace machine {

void PushKey(uint8_t ch, uint8_t scan) {
    NoteInput();
    if (keyBuffer.size() < KeyBufferLimit) keyBuffer.push_back(static_cast<uint16_t>((scan << 8) | ch));
}

void RaiseBreak() {
    NoteInput();
    ChainInterrupt(GetIntVec(0x1B));
    if (GetIntVec(0x1B) != HandlerAddress(BreakHook) && keyBuffer.size() < KeyBufferLimit)
        keyBuffer.push_back(BreakMark);
}

bool KeyBufferEmpty() { return keyBuffer.empty() && pendingScan < 0; }

}  // namespace machine
