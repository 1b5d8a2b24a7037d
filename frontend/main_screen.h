#pragma once
// The main window with its titles, clock, status row and counter box, and
// the screen saver that covers it after the idle delay.

#include <cstdint>

// The main window's row, from its top, for "Waiting for Caller..." and the
// modem's other news.
constexpr int16_t StatusRow = 2;

// Opens the line (ending the program when there is no driver), draws the
// main window, sends the initialisation string and opens the log.
void OpenMainScreen();
void UpdateFrameClock();
void ShowCounters();
void PollScreenSaver();
void BlankScreen();
void UnblankScreen();
