#pragma once
// The program: start-up, the polling main loop and the ways out.

#include <cstdint>

// The program after platform start-up: start-up, main loop, terminate.
[[noreturn]] void FrontEndMain();
// Start-up from the window library to the idle timer.
void StartUp();
// One pass of the main loop: clock, keyboard, modem, events, saver.
void MainLoopPass();

void HandleKey();
[[noreturn]] void LocalLogon();
// Saves the status, closes the top window, shows the cursor and ends with
// exitCode. The line is left as it is for the program started next.
[[noreturn]] void HandOff(uint16_t exitCode);
// Terminate: saves, closes, sends the quit string and releases the line.
void ShutDown();
// A failed start-up: the cursor shown, the console cleared, the message and
// "Program terminating...", then the end with 0. Nothing is saved.
[[noreturn]] void StartUpFailed(const char* message);

extern const char* const CopyrightLine;
