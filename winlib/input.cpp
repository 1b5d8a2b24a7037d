/*
 * Polls the keyboard and, while MousePresent is set, the mouse until one of them gives something
 * to return, repainting the optional clock and free-memory figures on each pass. A mouse event
 * wins over a waiting key. Nothing here sets MousePresent: DetectMouse only reports, and its
 * caller has to store the answer.
 */
#include "winlib/input.h"

#include "platform/console.h"
#include "platform/machine.h"
#include "winlib/screen.h"
#include "winlib/strings.h"

bool MousePresent = false;
int16_t MouseSensitivity = 8;
// Milliseconds that GetKey pauses after a mouse click, so that one short press is not read again
// as a second Enter or Esc.
uint16_t ClickDelay = 300;
bool ShowClock = false;
bool ShowMemory = false;
// Never switched on by this system; plain grey until a caller chooses.
uint8_t ClockAttr = 0x07;
uint8_t MemoryAttr = 0x07;

namespace {

constexpr uint8_t MouseInterrupt = 0x33;
constexpr uint8_t InterruptReturn = 0xCF;
constexpr uint16_t UnitsPerCell = 8;

// The pointer goes back here at every call, so each movement event needs a
// fresh move past the threshold.
constexpr int16_t HomeRow = 13;
constexpr int16_t HomeColumn = 40;

}  // namespace

bool DetectMouse() {
    // The vector of interrupt 33h lies at 0000:00CC, since 33h * 4 = CCh, offset word first. A
    // null vector or a handler that starts with an interrupt return counts as no driver, and Intr
    // is then not called.
    const uint16_t offset = PeekWord({0x00CC, 0x0000});
    const uint16_t segment = PeekWord({0x00CE, 0x0000});
    if (offset == 0 && segment == 0) return false;
    if (PeekByte({offset, segment}) == InterruptReturn) return false;
    Registers regs;
    regs.ax = 0;
    Intr(MouseInterrupt, regs);
    return regs.ax != 0;
}

void ReadMouse(uint16_t& buttons, uint16_t& row, uint16_t& column) {
    Registers regs;
    regs.ax = 3;
    Intr(MouseInterrupt, regs);
    // The mask keeps the left and right buttons. Positions become 0-based cells: 320 / 8 = column
    // 40.
    buttons = regs.bx & 3;
    row = regs.dx / UnitsPerCell;
    column = regs.cx / UnitsPerCell;
}

void MoveMouse(uint16_t row, uint16_t column) {
    Registers regs;
    regs.ax = 4;
    regs.cx = static_cast<uint16_t>(column * UnitsPerCell);
    regs.dx = static_cast<uint16_t>(row * UnitsPerCell);
    Intr(MouseInterrupt, regs);
}

void DrawClock() { WriteAt(1, static_cast<int16_t>(ScreenCols - 9), TimeString(true), ClockAttr); }

void DrawFreeMemory() {
    const auto size = static_cast<double>(MaxAvail());
    WriteAt(ScreenRows, static_cast<int16_t>(ScreenCols - 8), FormatNumber(size, 7, 0), MemoryAttr);
}

void GetKey(uint8_t& ch, uint8_t& ext) {
    ch = 0;
    ext = 0;
    bool mouseEvent = false;
    if (MousePresent) MoveMouse(HomeRow, HomeColumn);
    for (;;) {
        if (ShowClock) DrawClock();
        if (ShowMemory) DrawFreeMemory();
        if (MousePresent) {
            uint16_t buttons = 0, row = 0, column = 0;
            ReadMouse(buttons, row, column);
            if (buttons == 1) {
                ch = Enter;
                mouseEvent = true;
            } else if (buttons == 2) {
                ch = Esc;
                mouseEvent = true;
            }
            // Signed distances from home, negative for up or left. Vertical movement is tested
            // first: row 15 gives KeyDown (15 - 13 = 2), row 14 gives nothing.
            const auto down = static_cast<int16_t>(static_cast<int16_t>(row) - HomeRow);
            const auto across = static_cast<int16_t>(static_cast<int16_t>(column) - HomeColumn);
            if (down > 1) {
                ext = KeyDown;
                mouseEvent = true;
            } else if (-down > 1) {
                ext = KeyUp;
                mouseEvent = true;
            } else if (across > MouseSensitivity) {
                ext = KeyRight;
                mouseEvent = true;
            } else if (-across > MouseSensitivity) {
                ext = KeyLeft;
                mouseEvent = true;
            }
        }
        if (KeyWaiting() || mouseEvent) break;
    }
    if (!mouseEvent) {
        ch = ReadKeyCode();
        // A first code of 0 announces an extended key, whose scan code is the next read.
        if (ch == 0) ext = ReadKeyCode();
        return;
    }
    // A key typed meanwhile stays for the next call.
    if (ch == Enter || ch == Esc) DelayMs(ClickDelay);
}
