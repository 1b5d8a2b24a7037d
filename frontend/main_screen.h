#pragma once
// The main window with its titles, clock, status row and counter box, and
// the screen saver that covers it after the idle delay.

// Opens the line (ending the program when there is no driver), draws the
// main window, sends the initialisation string and opens the log.
void OpenMainScreen();
void UpdateFrameClock();
void ShowCounters();
void PollScreenSaver();
void BlankScreen();
void UnblankScreen();
