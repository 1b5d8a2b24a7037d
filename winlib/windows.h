#pragma once
// The window stack: framed windows opened over each other, each saving the
// cells it covers; the console output window follows the top window.

#include <cstdint>

#include "platform/bounded_string.h"

struct WindowRecord {
    int16_t row, height, col, width;
    uint16_t attr;
    int16_t cursorX, cursorY;
    WindowRecord* previous;
    void* saved;
};

extern WindowRecord* TopWindow;
extern int16_t WindowDepth;
extern uint8_t StartAttr;

void InitWindowLibrary();
void OpenWindow(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t attr, uint16_t frameAttr,
                uint16_t style);
void CloseWindow();
void WindowTitle(int16_t position, uint16_t attr, String255 text);
void WindowCenter(int16_t rowOffset, String255 text);
void WindowCenterAttr(int16_t rowOffset, String255 text, uint16_t attr);
void WindowWrite(int16_t rowOffset, int16_t colOffset, String255 text);
void WindowWriteAttr(int16_t rowOffset, int16_t colOffset, String255 text, uint16_t attr);
void CenterAt(int16_t row, int16_t leftCol, int16_t rightCol, String255 text, uint16_t attr);
void ScrollWindow(char direction);
[[noreturn]] void WindowError(int16_t location, int16_t code);
