#pragma once
// The one input routine: keyboard and mouse merged into (character,
// extended code) pairs.

#include <cstdint>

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
