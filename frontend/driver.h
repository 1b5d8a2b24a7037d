#pragma once
// The program: start-up and the polling main loop (the ways out are in
// ends.h).

// The program after platform start-up: start-up, main loop, terminate.
[[noreturn]] void FrontEndMain();
// Start-up from the window library to the idle timer.
void StartUp();
// One pass of the main loop: clock, keyboard, modem, events, saver.
void MainLoopPass();

void HandleKey();

extern const char* const CopyrightLine;
