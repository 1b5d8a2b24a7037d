#include "frontend/ends.h"

#include "frontend/state.h"
#include "frontend/status.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "serial/fossil.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

[[noreturn]] void LocalLogon() { HandOff(EXIT_LOCAL_LOGON); }

[[noreturn]] void HandOff(uint16_t exitCode) {
    // What the exit leaves for the next program is saved whole before a
    // request to end the program is acted on.
    {
        const TerminationHold whole;
        SaveStatus();
    }
    CloseWindow();
    CursorOn();
    // The line stays open with DTR up: the program started next takes the
    // call over.
    Halt(exitCode);
}

[[noreturn]] void StartUpFailed(const char* message) {
    CursorOn();
    ClearConsoleWindow();
    ConsoleWriteLine(message);
    ConsoleWriteLine("Program terminating...");
    Halt(0);
}

void ShutDown() {
    {
        const TerminationHold whole;
        SaveStatus();
    }
    CloseWindow();
    CursorOn();
    FossilSendString(FrontEnd.settings.quitString);
    FossilDone();
}
