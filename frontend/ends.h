#pragma once
// The ways a run ends: a hand-off to the program started next, the orderly
// terminate and a failed start-up.

#include <cstdint>

[[noreturn]] void LocalLogon();
// Saves the status, closes the top window, shows the cursor and ends with
// exitCode. The line is left as it is for the program started next.
[[noreturn]] void HandOff(uint16_t exitCode);
// Terminate: saves, closes, sends the quit string and releases the line.
void ShutDown();
// A failed start-up: the cursor shown, the console cleared, the message and
// "Program terminating...", then the end with 0. Nothing is saved.
[[noreturn]] void StartUpFailed(const char* message);
