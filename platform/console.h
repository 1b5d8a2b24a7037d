#pragma once
// Console services of the emulated PC: text output within an output window,
// line input, the BIOS keyboard and a calibrated delay. Coordinates are
// 1-based, column first, relative to the output window.

#include <cstdint>
#include <string_view>

#include "platform/bounded_string.h"

struct ConsoleWindowRecord {
    uint8_t x1 = 0, y1 = 0, x2 = 79, y2 = 24;  // 0-based corner columns and rows
};

extern ConsoleWindowRecord ConsoleWindow;
extern uint8_t ConsoleAttr;
extern uint16_t VideoMode;  // 3 (colour) or 7 (mono); + 256 beyond 25 rows
extern bool SnowCheck;
extern bool ConsoleDirectWrites;

void SetConsoleWindow(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void ClearConsoleWindow();
void MoveConsoleCursor(int16_t x, int16_t y);
uint8_t ConsoleCursorX();
uint8_t ConsoleCursorY();

void ConsoleWrite(std::string_view text);
void ConsoleWriteChar(char ch);
void ConsoleWriteInt(int32_t value);  // decimal, no leading blanks
void ConsoleLineEnd();                // CR LF
void ConsoleWriteLine(std::string_view text);

// Echoed line input of up to 126 characters with the console's editing keys.
BoundedString<126> ConsoleReadLine();
// True when the last ConsoleReadLine ended at a Ctrl-Break instead of
// Enter: ^C was shown and the line typed so far discarded.
bool ConsoleReadLineBroken();

// Answers at once when a key waits; otherwise the machine may first wait by
// the idle rule (platform/idle.h): until input comes or something the
// program shows or decides can change, never past it.
bool KeyWaiting();
uint8_t ReadKeyCode();  // waits; an extended key gives 0, then its scan code
void DelayMs(uint16_t milliseconds);
