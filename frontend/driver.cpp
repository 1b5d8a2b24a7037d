#include "frontend/driver.h"

#include "frontend/ends.h"
#include "frontend/state.h"

#include "frontend/local_menu.h"
#include "frontend/main_screen.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "serial/fossil.h"
#include "timers/timers.h"
#include "winlib/input.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

const char* const CopyrightLine = "Copyright (c) 2026 KORVEX developers. All rights reserved.";

namespace {
constexpr uint8_t AltL = 0x26;
constexpr uint8_t AltX = 0x2D;
constexpr uint8_t AltM = 0x32;
}  // namespace

void StartUp() {
    InitWindowLibrary();
    InstallTimers();
    CursorOff();
    // The status file holds one date per event, so the events come first.
    LoadEvents();
    ReadConfiguration();
    SetUpLocalMenu();
    OpenMainScreen();
    FrontEnd.saverActive = false;
    ResetTimer(IDLE_TIMER);
}

void MainLoopPass() {
    UpdateFrameClock();
    if (KeyWaiting()) HandleKey();
    // A received NUL cannot be told from an empty buffer and is dropped.
    FrontEnd.lastChar = FossilReadChar();
    if (FrontEnd.lastChar != 0) HandleModemChar();
    CheckRingSpell();
    CheckEvents();
    if (FrontEnd.saverEnabled) PollScreenSaver();
}

[[noreturn]] void FrontEndMain() {
    StartUp();
    do {
        MainLoopPass();
    } while (!FrontEnd.quitRequested);
    ShutDown();
    ConsoleWriteLine("Thanks for using KORVEX V1.0...");
    ConsoleWriteLine(CopyrightLine);
    Halt(0);
}

void HandleKey() {
    // The key that wakes the screen is handled like any other.
    if (FrontEnd.saverActive) UnblankScreen();
    uint8_t ch = 0;
    uint8_t ext = 0;
    GetKey(ch, ext);
    switch (ext) {
        case AltL: return LocalLogon();  // ends the process
        case AltX: FrontEnd.quitRequested = true; break;
        case AltM: RunLocalMenu(); break;
        default: break;
    }
    ResetTimer(IDLE_TIMER);
}
