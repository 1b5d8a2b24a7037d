#pragma once
// Screen cells and direct video output: every frame, title and list line is
// stored straight into video memory. Screen coordinates, 1-based.

#include <cstdint>

#include "platform/bounded_string.h"

struct ScreenCell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
};

extern uint8_t ScreenRows;
extern uint8_t ScreenCols;
extern uint16_t VideoSegment;     // B800h, or B000h in mode 7
extern uint16_t VideoStatusPort;  // 03DAh, or 03BAh in mode 7

// Chooses VideoSegment and VideoStatusPort from the console's VideoMode.
void SelectVideoAdapter();

uint8_t MakeAttr(int16_t foreground, int16_t background);
void WriteAt(int16_t row, int16_t col, String255 text, uint16_t attr);
void FillBlock(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t ch, uint16_t attr);
void PaintAttr(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t attr);
void SaveBlock(int16_t row, int16_t col, int16_t height, int16_t width, void* buffer);
void RestoreBlock(int16_t row, int16_t col, int16_t height, int16_t width, const void* buffer);
uint16_t PutCell(ScreenCell cell, uint16_t offset);
void WaitRetrace();
void CursorOn();
void CursorOff();
