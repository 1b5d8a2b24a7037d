#pragma once
// Pick list over heap-held lines, and the text-file viewer built on it.

#include <array>
#include <cstdint>

#include "platform/bounded_string.h"

constexpr int16_t MaxLines = 2000;
// Entry i points at a heap block: a length byte, then that many characters.
using LineTable = std::array<uint8_t*, MaxLines + 1>;

int16_t PickList(LineTable& lines, uint16_t count, uint16_t start, uint16_t barAttr);
int16_t ViewFile(String255 fileName, String255 title, int16_t titlePosition, int16_t row, int16_t col, int16_t height,
                 int16_t width, uint16_t attr, uint16_t frameAttr, uint16_t style, uint16_t barAttr);
void AddLine(int16_t& count, LineTable& lines, String255 text);
void FreeLines(int16_t count, LineTable& lines);
