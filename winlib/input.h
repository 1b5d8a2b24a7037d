#pragma once
// The one input routine: keyboard and mouse merged into (character,
// extended code) pairs.

#include <cstdint>

// What GetKey gives: the characters of Enter and Esc (also the left and right
// mouse buttons) and the scan codes of the movement keys (also the mouse).
constexpr uint8_t Enter = 13;
constexpr uint8_t Esc = 27;
constexpr uint8_t KeyHome = 71;
constexpr uint8_t KeyUp = 72;
constexpr uint8_t KeyPgUp = 73;
constexpr uint8_t KeyLeft = 75;
constexpr uint8_t KeyRight = 77;
constexpr uint8_t KeyEnd = 79;
constexpr uint8_t KeyDown = 80;
constexpr uint8_t KeyPgDn = 81;

extern bool MousePresent;
extern int16_t MouseSensitivity;
extern uint16_t ClickDelay;
extern bool ShowClock;
extern bool ShowMemory;
extern uint8_t ClockAttr;
extern uint8_t MemoryAttr;

void GetKey(uint8_t& ch, uint8_t& ext);
bool DetectMouse();
void ReadMouse(uint16_t& buttons, uint16_t& row, uint16_t& column);
void MoveMouse(uint16_t row, uint16_t column);
void DrawClock();
void DrawFreeMemory();
