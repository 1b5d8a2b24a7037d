/*
 * Keeps a linked stack of text windows whose bottom record, the root, describes the whole screen.
 * Opening a window stores the cursor in the record below, saves the cells about to be covered,
 * draws the frame and narrows the console window to the interior; closing undoes this in reverse.
 * The writing, title and scroll routines work on the top record, so InitWindowLibrary must run
 * before them. A failed check or allocation ends the program through WindowError.
 */
#include "winlib/windows.h"

#include <new>

#include "platform/console.h"
#include "platform/machine.h"
#include "winlib/frames.h"
#include "winlib/input.h"
#include "winlib/menu.h"
#include "winlib/screen.h"

// Null until InitWindowLibrary puts the root here; CloseWindow refuses to remove the root, so it
// stays set from then on.
WindowRecord* TopWindow = nullptr;
// Windows open above the root, which itself counts as 0.
int16_t WindowDepth = 0;
uint8_t StartAttr = 0x07;

namespace {

constexpr uint16_t RecordSize = sizeof(WindowRecord);

constexpr int32_t LargestBlock = 65535;

// The save rectangle reaches two columns to either side and one row below,
// where the shadow may fall. Its size is a 16-bit quantity: a negative
// height or width wraps it round to a block the heap cannot spare.
uint16_t SavedSize(const WindowRecord& window) {
    // A 20 by 5 window takes 24 * 6 * 2 = 288 bytes, two per cell. A height of -2 with width 20
    // gives -48, which becomes 65488.
    return static_cast<uint16_t>((window.width + 4) * (window.height + 1) * 2);
}

// A rectangle of more cells than a 16-bit size can count would not fit the
// block taken for it.
bool SavedSizeWraps(const WindowRecord& window) {
    // Worked out in 32 bits to see the true size: width 252 and height 127 need 256 * 128 * 2 =
    // 65536 bytes, which SavedSize would return as 0.
    const int32_t rows = window.height + 1;
    const int32_t cells = window.width + 4;
    return rows > 0 && cells > 0 && rows * cells * 2 > LargestBlock;
}

void SaveUnder(const WindowRecord& window) {
    SaveBlock(window.row, static_cast<int16_t>(window.col - 2), static_cast<int16_t>(window.height + 1),
              static_cast<int16_t>(window.width + 4), window.saved);
}

void RestoreUnder(const WindowRecord& window) {
    RestoreBlock(window.row, static_cast<int16_t>(window.col - 2), static_cast<int16_t>(window.height + 1),
                 static_cast<int16_t>(window.width + 4), window.saved);
}

// Leaves out the one-cell frame: row 5, col 10, height 6, width 20 gives columns 11 to 28 and rows
// 6 to 9.
void SetInnerConsoleWindow(const WindowRecord& window) {
    SetConsoleWindow(static_cast<int16_t>(window.col + 1), static_cast<int16_t>(window.row + 1),
                     static_cast<int16_t>(window.col + window.width - 2),
                     static_cast<int16_t>(window.row + window.height - 2));
}

// A block beyond 64 KiB can never be had, however much is free.
bool HeapHolds(int32_t size) { return size <= LargestBlock && MaxAvail() >= size; }

}  // namespace

void InitWindowLibrary() {
    FrameRecord = FrameRecordType{};
    StartAttr = ConsoleAttr;
    ShadowAttr = 0;
    ShadowType = 0;
    WindowDepth = 0;
    ConsoleDirectWrites = true;
    SnowCheck = false;
    SelectVideoAdapter();
    // The corners count from zero, so one is added to get sizes. Both must be set before the root
    // record below copies them.
    ScreenRows = static_cast<uint8_t>(ConsoleWindow.y2 + 1);
    ScreenCols = static_cast<uint8_t>(ConsoleWindow.x2 + 1);
    ExplodeWindows = false;
    // The root stands for the whole screen and is never freed.
    TopWindow = new (GetMem(RecordSize))
        WindowRecord{1, ScreenRows, 1, ScreenCols, ConsoleAttr, ConsoleCursorX(), ConsoleCursorY(), nullptr, nullptr};
    ExplodeDelay = 500;
    MenuActive = false;
    MenuArrowExit = false;
    MenuExitDirection = 0;
    MousePresent = DetectMouse();
    MouseSensitivity = 8;
    ClickDelay = 300;
    ShowClock = false;
    ShowMemory = false;
}

void OpenWindow(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t attr, uint16_t frameAttr,
                uint16_t style) {
    // Counted first, so that a failing check reports the new window's depth.
    WindowDepth = static_cast<int16_t>(WindowDepth + 1);
    if (row < 1 || col < 1 || height > ScreenRows || width > ScreenCols) WindowError(1, 1);
    // The cursor belongs to the window being covered and must be read before the console window
    // changes; CloseWindow puts it back from here.
    TopWindow->cursorX = ConsoleCursorX();
    TopWindow->cursorY = ConsoleCursorY();

    if (!HeapHolds(RecordSize)) WindowError(1, 2);
    auto* window = new (GetMem(RecordSize)) WindowRecord{row, height, col, width, attr, 0, 0, TopWindow, nullptr};
    TopWindow = window;

    const uint16_t size = SavedSize(*window);
    if (SavedSizeWraps(*window) || !HeapHolds(size)) WindowError(1, 2);
    window->saved = GetMem(size);

    // Must come before DrawFrame, or the frame itself would be saved as the background.
    SaveUnder(*window);
    DrawFrame(row, col, height, width, attr, frameAttr, style);
    SetInnerConsoleWindow(*window);
    ConsoleAttr = static_cast<uint8_t>(attr);
    MoveConsoleCursor(1, 1);
}

void CloseWindow() {
    WindowRecord* window = TopWindow;
    if (window->previous == nullptr) return;
    RestoreUnder(*window);
    // The size is recomputed from the record, so height and width must stay unchanged while the
    // window is open.
    FreeMem(window->saved, SavedSize(*window));
    WindowDepth = static_cast<int16_t>(WindowDepth - 1);
    TopWindow = window->previous;
    FreeMem(window, RecordSize);

    const WindowRecord& top = *TopWindow;
    if (top.previous == nullptr) {
        // The root has no frame, so its full area is used. It starts at 1, 1, which lets width and
        // height serve as the lower right corner.
        SetConsoleWindow(top.col, top.row, top.width, top.height);
    } else {
        SetInnerConsoleWindow(top);
    }
    ConsoleAttr = static_cast<uint8_t>(top.attr);
    // Comes after the console window is set, because cursor positions are relative to it.
    MoveConsoleCursor(top.cursorX, top.cursorY);
}

// The right column is exclusive. With columns 10 and 30 and a text of 5, the start is 10 + 10 - 2
// = 18. A text longer than the span starts left of leftCol.
void CenterAt(int16_t row, int16_t leftCol, int16_t rightCol, String255 text, uint16_t attr) {
    const auto span = static_cast<uint16_t>(rightCol - leftCol);
    const auto start =
        static_cast<int16_t>(static_cast<uint16_t>(leftCol + span / 2 - static_cast<uint16_t>(text.Length() / 2)));
    WriteAt(row, start, text, attr);
}

void WindowTitle(int16_t position, uint16_t attr, String255 text) {
    const WindowRecord& w = *TopWindow;
    const auto length = static_cast<int16_t>(text.Length());
    const auto bottom = static_cast<int16_t>(w.row + w.height - 1);
    const auto right = static_cast<int16_t>(w.col + w.width);
    const auto leftStart = static_cast<int16_t>(w.col + 2);
    // Leaves two frame cells after the text, matching leftStart: col 10, width 20 and length 5
    // start at 23 and end at 27, with the frame's edge at 29.
    const auto rightStart = static_cast<int16_t>(w.col + w.width - length - 2);
    switch (position) {
        case 1: WriteAt(w.row, leftStart, text, attr); break;
        case 2: CenterAt(w.row, w.col, right, text, attr); break;
        case 3: WriteAt(w.row, rightStart, text, attr); break;
        case 4: WriteAt(bottom, leftStart, text, attr); break;
        case 5: CenterAt(bottom, w.col, right, text, attr); break;
        case 6: WriteAt(bottom, rightStart, text, attr); break;
        default: break;
    }
}

// Offsets count from the frame's top row, so 0 is the frame and 1 the first interior row.
void WindowCenterAttr(int16_t rowOffset, String255 text, uint16_t attr) {
    const WindowRecord& w = *TopWindow;
    CenterAt(static_cast<int16_t>(w.row + rowOffset), w.col, static_cast<int16_t>(w.col + w.width), text, attr);
}

void WindowCenter(int16_t rowOffset, String255 text) { WindowCenterAttr(rowOffset, text, TopWindow->attr); }

void WindowWriteAttr(int16_t rowOffset, int16_t colOffset, String255 text, uint16_t attr) {
    const WindowRecord& w = *TopWindow;
    WriteAt(static_cast<int16_t>(w.row + rowOffset), static_cast<int16_t>(w.col + colOffset), text, attr);
}

void WindowWrite(int16_t rowOffset, int16_t colOffset, String255 text) {
    WindowWriteAttr(rowOffset, colOffset, text, TopWindow->attr);
}

void ScrollWindow(char direction) {
    const WindowRecord& w = *TopWindow;
    // A window without an interior row has nothing to scroll.
    if (w.height < 3 || w.width < 3) return;
    // One row fewer than the interior, since one row scrolls out. At height 3 this is 0: nothing
    // is copied and the single row is just blanked.
    const auto lines = static_cast<int16_t>(w.height - 3);
    const auto cells = static_cast<int16_t>(w.width - 2);
    const int32_t size = cells * lines * 2;
    if (!HeapHolds(size)) WindowError(3, 2);
    void* buffer = size > 0 ? GetMem(static_cast<uint16_t>(size)) : nullptr;

    const auto first = static_cast<int16_t>(w.row + 1);
    const auto second = static_cast<int16_t>(w.row + 2);
    const auto last = static_cast<int16_t>(w.row + w.height - 2);
    // Any other letter scrolls down.
    const bool up = direction == 'U' || direction == 'u';
    const int16_t source = up ? second : first;
    const int16_t target = up ? first : second;
    const int16_t blank = up ? last : first;
    const auto left = static_cast<int16_t>(w.col + 1);
    if (buffer != nullptr) {
        // Source and target overlap, so the rows pass through the buffer. With row 5 and height 6,
        // scrolling up moves rows 7 to 9 onto 6 to 8 and blanks 9.
        SaveBlock(source, left, lines, cells, buffer);
        RestoreBlock(target, left, lines, cells, buffer);
    }
    FillBlock(blank, left, 1, cells, ' ', w.attr);
    if (buffer != nullptr) FreeMem(buffer, static_cast<uint16_t>(size));
}

void WindowError(int16_t location, int16_t code) {
    // Back to the full screen first, so that the cursor move below reaches the bottom screen line
    // and not a row inside the top window.
    SetConsoleWindow(1, 1, ScreenCols, ScreenRows);
    ConsoleAttr = StartAttr;
    CursorOn();
    MoveConsoleCursor(1, ScreenRows);
    ConsoleWrite("VANTA Error = ");
    ConsoleWriteInt(code);
    ConsoleWrite(" Loc. = ");
    ConsoleWriteInt(location);
    ConsoleWrite(" IDX = ");
    ConsoleWriteInt(WindowDepth);
    ConsoleLineEnd();
    Halt(0);
}
