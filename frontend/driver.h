#pragma once
// The program: start-up, the polling main loop and the ways out.

#include <array>
#include <cstdint>

#include "frontend/config.h"
#include "frontend/events.h"
#include "frontend/modem.h"
#include "frontend/status.h"
#include "platform/dos.h"
#include "winlib/menu.h"

constexpr uint16_t EXIT_LOCAL_LOGON = 10;
constexpr uint16_t EXIT_BBS_CALL = 20;
constexpr uint16_t EXIT_FAX_CALL = 30;

struct FrontEndState {
    ConfigSettings settings;
    bool saverEnabled = false;
    ScreenGeometry geometry;
    CallCounters counters;
    std::array<EventEntry, MaxEvents + 1> events;  // 1 to eventCount in use
    int16_t eventCount = 0;
    ModemLine modemLine;
    uint8_t lastChar = 0;
    int16_t ringCount = 0;
    bool quitRequested = false;
    bool saverActive = false;
    uint8_t saverColumn = 0;
    uint8_t saverRow = 0;
    TextFile logFile;
    TextFile statusFile;
    MenuRecord localMenu;
};

// The front end's one state, for the whole run.
extern FrontEndState FrontEnd;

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
