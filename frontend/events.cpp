#include "frontend/events.h"

#include "frontend/config.h"
#include "frontend/ends.h"
#include "frontend/main_screen.h"
#include "frontend/settings_file.h"
#include "frontend/state.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "winlib/files.h"
#include "winlib/strings.h"

EventEntry ParseEventLine(const String255& line) {
    EventEntry entry;
    const std::size_t comma = line.Pos(",");
    String255 rest = line;
    if (comma != 0) {
        entry.name = line.Copy(1, comma - 1);
        rest = line.Copy(comma + 1, 255);
    }
    entry.hour = NumberValue(rest.Copy(1, 2));
    entry.minute = NumberValue(rest.Copy(4, 2));
    const std::size_t codeComma = rest.Pos(",");
    if (codeComma != 0) entry.exitCode = NumberValue(rest.Copy(codeComma + 1, 255));
    return entry;
}

void LoadEvents() {
    if (!FileExists("KORVEX.EVT")) return;
    FrontEnd.eventCount = 0;
    TextFile file;
    OpenSettingsFile(file, "KORVEX.EVT");
    // Every line read makes an entry, a blank one too; an empty file gives
    // one blank line.
    String255 line;
    bool more = true;
    while (more && FrontEnd.eventCount < MaxEvents) {
        more = ReadSettingsLine(file, line);
        ++FrontEnd.eventCount;
        FrontEnd.events[FrontEnd.eventCount] = ParseEventLine(line);
    }
    CloseText(file);
    IoResult();
}

namespace {

// today is the date the entry was judged due on: stored as its last run,
// it keeps the entry from firing again that date.
// A request to end the program waits until the run is recorded whole.
[[noreturn]] void FireEvent(EventEntry& entry, const String255& today) {
    if (FrontEnd.saverActive) UnblankScreen();
    HoldTermination();
    BeginLogLine();
    TextFile& log = FrontEnd.logFile;
    WriteText(log, " " + entry.name + " Errorlevel = ");
    WriteTextInt(log, entry.exitCode);
    FinishLogLine();
    IncrementCounter(FrontEnd.counters.eventsRun);
    entry.lastRun = today;
    HandOff(static_cast<uint16_t>(entry.exitCode));
}

}  // namespace

void CheckEvents() {
    uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
    GetTime(hour, minute, second, hundredths);
    // Read once a pass, and only when some entry's time has come.
    String255 today;
    for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) {
        EventEntry& entry = FrontEnd.events[i];
        // Compared as unsigned, so a negative hour or minute is never reached.
        if (hour < static_cast<uint16_t>(entry.hour) || minute < static_cast<uint16_t>(entry.minute)) continue;
        if (today.Empty()) today = DateString();
        if (today != entry.lastRun) FireEvent(entry, today);
    }
}
