#include "frontend/main_screen.h"

#include "frontend/config_check.h"
#include "frontend/ends.h"
#include "frontend/state.h"
#include "frontend/status.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "serial/fossil.h"
#include "timers/timers.h"
#include "winlib/screen.h"
#include "winlib/strings.h"
#include "winlib/windows.h"

namespace {

// The counter box in code page 437 single-line box characters.
constexpr const char* BoxTop = "\xDA\xC4\xC4 BBS \xC4\xC4\xC2\xC4\xC4 FAX \xC4\xC4\xC2\xC4\xC4 EVT \xC4\xC4\xBF";
constexpr const char* BoxMiddle = "\xB3         \xB3         \xB3         \xB3";
constexpr const char* BoxBottom =
    "\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC1\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC1"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9";

constexpr int16_t SaverTextLength = 17;

// The time the frame's clock shows: it is formatted and drawn again only
// when the time has moved on. Whatever covered it and went again (a menu,
// the saver) puts back what was drawn last.
uint32_t clockShown = 0xFFFFFFFF;

}  // namespace

void OpenMainScreen() {
    uint16_t status = 0;
    // Port 0 would reach the driver as port number FFFFh: the note names
    // the setting instead.
    if (FrontEnd.settings.port == 0) {
        ExitNote(NoPortNote());
        StartUpFailed("FOSSIL Driver not found!");
    }
    FossilInit(FrontEnd.settings.port, status);
    if (status != 0) StartUpFailed("FOSSIL Driver not found!");
    ClearConsoleWindow();
    clockShown = 0xFFFFFFFF;
    const ScreenGeometry& geometry = FrontEnd.geometry;
    OpenWindow(static_cast<int16_t>(geometry.halfRows - 5), static_cast<int16_t>(geometry.halfColumns - 20), 9, 41,
               MakeAttr(14, 1), MakeAttr(15, 1), 2);
    WindowTitle(2, MakeAttr(14, 1), "[ KORVEX V1.0 ]");
    WindowTitle(4, MakeAttr(14, 1), "[ Alt-M > Menu ]");
    WindowCenter(4, BoxTop);
    WindowCenter(5, BoxMiddle);
    WindowCenter(6, BoxBottom);
    WindowCenterAttr(StatusRow, "Initializing Modem...", MakeAttr(15, 1));
    FossilSendString(FrontEnd.settings.initString);
    OpenActivityLog();
    ShowCounters();
    WindowCenterAttr(StatusRow, "Waiting for Caller...", MakeAttr(15, 1));
}

void ShowCounters() {
    const CallCounters& counters = FrontEnd.counters;
    WindowWriteAttr(5, 9, FormatNumber(counters.bbsCalls, 3, 0), MakeAttr(15, 1));
    WindowWriteAttr(5, 19, FormatNumber(counters.faxCalls, 3, 0), MakeAttr(15, 1));
    WindowWriteAttr(5, 29, FormatNumber(counters.eventsRun, 3, 0), MakeAttr(15, 1));
}

void UpdateFrameClock() {
    if (FrontEnd.saverActive) return;
    uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
    GetTime(hour, minute, second, hundredths);
    const uint32_t now = (static_cast<uint32_t>(hour) << 16) | (minute << 8) | second;
    if (now == clockShown) return;
    clockShown = now;
    WindowTitle(6, MakeAttr(14, 1), "[ " + FormatTime(hour, minute, second, true) + " ]");
}

void PollScreenSaver() {
    // Signed delay against unsigned seconds, in 32 bits: a negative delay
    // blanks at once.
    if (!FrontEnd.saverActive &&
        static_cast<int32_t>(FrontEnd.settings.saverDelay) < static_cast<int32_t>(TimerSeconds(IDLE_TIMER))) {
        BlankScreen();
    }
    if (FrontEnd.saverActive && TimerSeconds(SAVER_TIMER) > 9) {
        // Nothing placed yet (0, 0): the move is ignored and the blanks go
        // where the cursor is, on a blank screen anyway.
        MoveConsoleCursor(FrontEnd.saverColumn, FrontEnd.saverRow);
        ConsoleWrite(RepeatChar(SaverTextLength, ' '));
        FrontEnd.saverColumn = static_cast<uint8_t>(1 + Random(60));
        FrontEnd.saverRow = static_cast<uint8_t>(1 + Random(23));
        MoveConsoleCursor(FrontEnd.saverColumn, FrontEnd.saverRow);
        ConsoleWrite("KORVEX > " + TimeString(true));
        ResetTimer(SAVER_TIMER);
    }
}

void BlankScreen() {
    FrontEnd.saverActive = true;
    OpenWindow(1, 1, 25, 80, MakeAttr(7, 0), 0, 0);
    ResetTimer(SAVER_TIMER);
}

void UnblankScreen() {
    CloseWindow();
    FrontEnd.saverActive = false;
}
